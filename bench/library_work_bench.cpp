// What the library itself costs, net of the transfers: the whole live-view export (frame check,
// one-pass conversion into the caller's BMP) and the directory listing, over a virtual camera
// plugged straight into the library's Backend seam (peer_backend.h), the time spent inside the
// transfers taken off.
//
// BM_ExportNetOfTransfer runs, in turn on every iteration, the export on a 640 x 480 frame,
// libyuv's NV21ToRGB24 on the same planes, and the memory floor of the work (reading the frame
// once and writing the BMP twice, as a conversion into a buffer and a copy out must). Printed
// after the run as time ratios: lower is better, below 1 is faster than the yardstick.
// BM_DownloadNetOfTransfer takes a 20 MiB image through usb_cam_get_img_data: its net time next
// to one memcpy of the image, the one copy the contract asks for.
// BM_Listing/n lists n entries through usb_cam_get_img_dir_info; BM_DirSort/n sorts them alone.
// Both report their time per n log2 n, which stays flat when the cost grows as n log n.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/test_access.h"
#include "counter_reporter.h"
#include "protocol/dir_sort.h"
#include "protocol/yuv_bgr.h"
#include "bench_camera.h"
#include "peer_backend.h"
#include "virtual/camera_builders.h"
#include "usb_cam.h"

#ifdef USB_CAM_BENCH_LIBYUV
#include <libyuv.h>
#endif

namespace {

using namespace usb_cam;
using clock_type = std::chrono::steady_clock;

constexpr int W = 640, H = 480;
constexpr int BMP_LEN = 54 + 3 * W * H;

struct Env {
    usb_cam::LifelikeCamera cam{bench_camera()};
    std::unique_ptr<PeerBackend> backend;
    std::unique_ptr<LibraryTestAccess::UseBackend> use;
};

Env* g_env = nullptr;

double seconds(clock_type::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Reads every byte of `p` once; the sum keeps the reads from being optimised away.
unsigned long read_once(const unsigned char* p, size_t n) {
    unsigned long sum = 0;
    for (size_t i = 0; i + 8 <= n; i += 8) {
        unsigned long w;
        std::memcpy(&w, p + i, 8);
        sum += w;
    }
    return sum;
}

void BM_ExportNetOfTransfer(benchmark::State& state) {
    Env& e = *g_env;
    e.cam.set_liveview_frame(sim::build_liveview_pattern(W, H, 3));
    const std::vector<uint8_t> frame = sim::build_liveview_pattern(W, H, 3);
    const unsigned char* planes = frame.data() + 16;
    std::vector<unsigned char> bmp(BMP_LEN), other(BMP_LEN), floor_a(BMP_LEN), floor_b(BMP_LEN);
    int len = 0;
    usb_cam_get_liveview_frame(1, bmp.data(), &len);  // warm up
    e.backend->take_transfer_seconds();
    e.backend->take_transfer_allocations();
    double net = 0, yuv = 0, floor = 0;
    long news = 0;
    for (auto _ : state) {
        const long before = g_news;
        const auto t0 = clock_type::now();
        usb_cam_get_liveview_frame(1, bmp.data(), &len);
        const auto t1 = clock_type::now();
        news += g_news - before - e.backend->take_transfer_allocations();
        net += seconds(t1 - t0) - e.backend->take_transfer_seconds();
#ifdef USB_CAM_BENCH_LIBYUV
        const auto t2 = clock_type::now();
        libyuv::NV21ToRGB24(planes, W, planes + W * H, W, other.data(), 3 * W, W, H);
        benchmark::DoNotOptimize(other.data());
        const auto t3 = clock_type::now();
        yuv += seconds(t3 - t2);
#endif
        const auto t4 = clock_type::now();
        benchmark::DoNotOptimize(read_once(planes, static_cast<size_t>(W) * H * 3 / 2));
        std::memset(floor_a.data(), 1, BMP_LEN);
        std::memset(floor_b.data(), 2, BMP_LEN);
        benchmark::DoNotOptimize(floor_a.data());
        benchmark::DoNotOptimize(floor_b.data());
        benchmark::ClobberMemory();
        floor += seconds(clock_type::now() - t4);
    }
    if (len != BMP_LEN) {
        state.SkipWithError("no frame");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["net_us"] = 1e6 * net / n;
    state.counters["libyuv_us"] = 1e6 * yuv / n;
    state.counters["floor_us"] = 1e6 * floor / n;
    state.counters["net_over_libyuv"] = yuv > 0 ? net / yuv : 0;
    state.counters["net_over_floor"] = net / floor;
    state.counters["allocs_per_call"] = static_cast<double>(news) / n;
}
BENCHMARK(BM_ExportNetOfTransfer)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_DownloadNetOfTransfer(benchmark::State& state) {
    Env& e = *g_env;
    const size_t size = 20u << 20;
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i) {
        image[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    }
    std::vector<unsigned char> data(size), copy(size);
    double net = 0, copy_s = 0;
    long news = 0;
    for (auto _ : state) {
        e.cam.push_package("100IMAGE/PIC_0001.JPG", image);
        e.backend->take_transfer_seconds();
        e.backend->take_transfer_allocations();
        int got = 0;
        char name[64];
        const long before = g_news;
        const auto t0 = clock_type::now();
        const int rc = usb_cam_get_img_data(1, data.data(), &got, name);
        const auto t1 = clock_type::now();
        news += g_news - before - e.backend->take_transfer_allocations();
        net += seconds(t1 - t0) - e.backend->take_transfer_seconds();
        std::memcpy(copy.data(), image.data(), size);
        benchmark::DoNotOptimize(copy.data());
        copy_s += seconds(clock_type::now() - t1);
        if (rc != static_cast<int>(size) || std::memcmp(data.data(), image.data(), size) != 0) {
            state.SkipWithError("wrong download");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["net_ms"] = 1e3 * net / n;
    state.counters["memcpy_ms"] = 1e3 * copy_s / n;
    state.counters["net_over_memcpy"] = net / copy_s;
    state.counters["allocs_per_call"] = static_cast<double>(news) / n;
}
BENCHMARK(BM_DownloadNetOfTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Entries with few folders across the sign bit, in no order.
std::vector<uint32_t> listing(int n) {
    std::vector<uint32_t> v(static_cast<size_t>(n));
    uint32_t mix = 777;
    for (uint32_t& e : v) {
        mix = mix * 1103515245u + 12345u;
        e = ((mix >> 16) % 300) * 0xDAu << 16 | (mix & 0xFFFF);
    }
    return v;
}

double n_log_n(int n) {
    return n > 1 ? n * std::log2(static_cast<double>(n)) : 1.0;
}

void BM_Listing(benchmark::State& state) {
    Env& e = *g_env;
    const int n = static_cast<int>(state.range(0));
    e.cam.set_dir_entries(listing(n));
    std::vector<int> items(static_cast<size_t>(n));
    e.backend->take_transfer_seconds();
    double net = 0;
    for (auto _ : state) {
        int count = 0;
        const auto t0 = clock_type::now();
        const int rc = usb_cam_get_img_dir_info(1, &count, items.data());
        net += seconds(clock_type::now() - t0) - e.backend->take_transfer_seconds();
        if (rc != 0 || count != n) {
            state.SkipWithError("listing failed");
            return;
        }
    }
    const double per = net / static_cast<double>(state.iterations());
    state.counters["net_ms"] = 1e3 * per;
    state.counters["ns_per_entry"] = 1e9 * per / n;
    state.counters["ns_per_nlogn"] = 1e9 * per / n_log_n(n);
}
BENCHMARK(BM_Listing)
    ->Arg(1)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(DIR_MAX_ENTRIES)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DirSort(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<uint32_t> v = listing(n);
    std::vector<int32_t> items(static_cast<size_t>(n)), scratch(static_cast<size_t>(n));
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(items.data(), v.data(), sizeof(int32_t) * v.size());
        state.ResumeTiming();
        dir_items_sort(items.data(), n, scratch.data());
        benchmark::DoNotOptimize(items.data());
    }
    state.counters["ns_per_nlogn"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * n_log_n(n),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DirSort)
    ->Arg(1)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(DIR_MAX_ENTRIES)
    ->Unit(benchmark::kMicrosecond);

bool set_up(Env& e) {
    e.backend = std::make_unique<PeerBackend>(e.cam, &g_news);
    e.use = std::make_unique<LibraryTestAccess::UseBackend>(*e.backend);
    return usb_cam_func_init() == 0 && usb_cam_scan_devices(nullptr) == 1;
}

void tear_down(Env& e) {
    usb_cam_func_exit();
    e.use.reset();
}

}  // namespace

int main(int argc, char** argv) {
    auto env = std::make_unique<Env>();
    g_env = env.get();
    return run_benchmarks(
        argc, argv, *env, set_up, tear_down, "the virtual camera on the backend seam",
        [](const CounterReporter& r) {
            std::printf("conversion path: %s\n", yuv_path_name(yuv_fastest_path()));
            std::printf(
                "export net of transfer: %.1f us; libyuv NV21ToRGB24 %.1f us; memory floor "
                "%.1f us\n",
                r.get("BM_ExportNetOfTransfer", "net_us"),
                r.get("BM_ExportNetOfTransfer", "libyuv_us"),
                r.get("BM_ExportNetOfTransfer", "floor_us"));
            std::printf("time ratio export / libyuv = %.3f (lower is better)\n",
                        r.get("BM_ExportNetOfTransfer", "net_over_libyuv"));
            std::printf("time ratio export / memory floor = %.3f (lower is better)\n",
                        r.get("BM_ExportNetOfTransfer", "net_over_floor"));
            std::printf("heap allocations per export call, the camera's left out: %.2f\n",
                        r.get("BM_ExportNetOfTransfer", "allocs_per_call"));
            std::printf(
                "20 MiB download net of transfer %.2f ms, one memcpy %.2f ms: time ratio "
                "%.3f (1 is the one copy the contract asks for); %.2f allocations a call\n",
                r.get("BM_DownloadNetOfTransfer", "net_ms"),
                r.get("BM_DownloadNetOfTransfer", "memcpy_ms"),
                r.get("BM_DownloadNetOfTransfer", "net_over_memcpy"),
                r.get("BM_DownloadNetOfTransfer", "allocs_per_call"));
        });
}
