// A 20 MiB image through usb_cam_get_img_data against the same bytes fetched straight on libusb
// from the same virtual camera (open, configuration, claim, request block, reply block, the
// package in 16 KiB reads, release, close), in turn on every iteration so that a drift of the
// machine falls on both alike. The library's only required extra work is the one copy of the
// image into the caller's buffer the contract asks for: its overhead is printed next to the
// time of one memcpy of the image, and its heap allocations per call are counted (the camera
// answers on the emulator's thread and is not counted). Every download is checked.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "protocol/cmd_block.h"
#include "counter_reporter.h"
#include "bench_camera.h"
#include "sim_env.h"
#include "usb_cam.h"

namespace {

using namespace usb_cam;
using clock_type = std::chrono::steady_clock;

constexpr size_t kImage = 20u << 20;
constexpr char kName[] = "100IMAGE/PIC_0001.JPG";
constexpr int kHeader = 156;

struct Env {
    usb_cam::LifelikeCamera cam{bench_camera()};  // declared first: outlives the bus
    SimEnv sim;
    std::vector<uint8_t> image;
    std::vector<unsigned char> raw_buf = std::vector<unsigned char>(DATA_CAPACITY);
};

Env* g_env = nullptr;

// The package fetched straight on libusb into `buf`; its length, or -1.
int raw_fetch(libusb_device* dev, unsigned char* buf) {
    libusb_device_handle* const h = raw_session_open(dev);
    if (h == nullptr) {
        return -1;
    }
    unsigned char block[CMD_BLOCK_SIZE];
    CmdBlock::make(CMD_DIR_GET, CMD_GET_IMG_PACKAGE, 0, DATA_CAPACITY).encode(block);
    int moved = 0;
    int total = -1;
    if (libusb_bulk_transfer(h, EP_OUT, block, CMD_BLOCK_SIZE, &moved, REQUEST_TIMEOUT_MS) == 0 &&
        libusb_bulk_transfer(h, EP_IN, block, CMD_BLOCK_SIZE, &moved, REPLY_TIMEOUT_MS) == 0) {
        total = get_le32s(block + CMD_OFF_LENGTH);
        int received = 0;
        while (total > 0 && received < total) {
            const int ask = std::min(total - received, DATA_CHUNK);
            if (libusb_bulk_transfer(h, EP_IN, buf + received, ask, &moved, REPLY_TIMEOUT_MS) !=
                    0 ||
                moved <= 0) {
                total = -1;
                break;
            }
            received += moved;
        }
    }
    raw_session_close(h);
    return total;
}

void BM_PairedDownload(benchmark::State& state) {
    Env& e = *g_env;
    std::vector<unsigned char> data(kImage);
    std::vector<unsigned char> copy(kImage);
    double lib = 0, raw = 0, memcpy_s = 0;
    long news = 0;
    for (auto _ : state) {
        e.cam.push_package(kName, e.image);
        int size = 0;
        char name[64];
        const long before = g_news;
        const auto t0 = clock_type::now();
        const int rc = usb_cam_get_img_data(1, data.data(), &size, name);
        const auto t1 = clock_type::now();
        news += g_news - before;
        e.cam.push_package(kName, e.image);
        const auto t2 = clock_type::now();
        const int got = raw_fetch(e.sim.dev, e.raw_buf.data());
        const auto t3 = clock_type::now();
        std::memcpy(copy.data(), e.raw_buf.data() + kHeader, kImage);
        benchmark::DoNotOptimize(copy.data());
        const auto t4 = clock_type::now();
        if (rc != static_cast<int>(kImage) || size != static_cast<int>(kImage) ||
            std::memcmp(data.data(), e.image.data(), kImage) != 0 ||
            got != static_cast<int>(kImage) + kHeader) {
            state.SkipWithError("wrong download");
            return;
        }
        lib += std::chrono::duration<double>(t1 - t0).count();
        raw += std::chrono::duration<double>(t3 - t2).count();
        memcpy_s += std::chrono::duration<double>(t4 - t3).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["lib_ms"] = 1e3 * lib / n;
    state.counters["raw_ms"] = 1e3 * raw / n;
    state.counters["memcpy_ms"] = 1e3 * memcpy_s / n;
    state.counters["overhead_over_memcpy"] = (lib - raw) / memcpy_s;
    state.counters["lib_over_raw"] = lib / raw;
    state.counters["allocs_per_call"] = static_cast<double>(news) / n;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImage);
}
BENCHMARK(BM_PairedDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

bool set_up(Env& e) {
    e.image.resize(kImage);
    for (size_t i = 0; i < kImage; ++i) {
        e.image[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    }
    return e.sim.start(e.cam);
}

void tear_down(Env& e) {
    e.sim.stop();
}

}  // namespace

int main(int argc, char** argv) {
    auto env = std::make_unique<Env>();
    g_env = env.get();
    return run_benchmarks(
        argc, argv, *env, set_up, tear_down, "the virtual camera", [](const CounterReporter& r) {
            std::printf(
                "20 MiB: library %.2f ms, raw libusb %.2f ms, one memcpy of the image %.2f ms\n",
                r.get("BM_PairedDownload", "lib_ms"), r.get("BM_PairedDownload", "raw_ms"),
                r.get("BM_PairedDownload", "memcpy_ms"));
            std::printf(
                "time ratio library / raw = %.3f; overhead / one memcpy = %.2f (lower is "
                "better; 1 is the copy the contract asks for)\n",
                r.get("BM_PairedDownload", "lib_over_raw"),
                r.get("BM_PairedDownload", "overhead_over_memcpy"));
            std::printf("heap allocations per call: %.2f\n",
                        r.get("BM_PairedDownload", "allocs_per_call"));
        });
}
