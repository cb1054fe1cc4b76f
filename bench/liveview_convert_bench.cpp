// Throughput of the live-view conversion on one 640 x 480 frame: the shipped conversion (and
// each of its paths), the literal formula it must reproduce, and libyuv's NV21ToRGB24 as an
// outside yardstick. libyuv uses other coefficients (limited-range BT.601), so only its speed
// is compared, never its bytes. Items are pixels: items_per_second is pixels per second.
// BM_OnePassBmp runs each path as the export does, straight into a BMP. After the run the time
// ratios to libyuv and to the reference are printed (lower is better).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "protocol/yuv_bgr.h"
#include "support/yuv_reference.h"

#ifdef USB_CAM_BENCH_LIBYUV
#include <libyuv.h>
#endif

namespace {

constexpr int W = 640, H = 480;

// A frame with smooth gradients and some noise, so clamping happens at both ends as in a real
// scene and no branch predictor learns a constant.
struct Frame {
    std::vector<unsigned char> src;
    std::vector<unsigned char> dst;
    Frame() : src(W * H + W * (H / 2)), dst(3 * W * H) {
        std::mt19937 rng(640480);
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                src[y * W + x] = static_cast<unsigned char>((x + y) / 4 + rng() % 32);
            }
        }
        unsigned char* chroma = src.data() + W * H;
        for (int j = 0; j < H / 2; ++j) {
            for (int k = 0; k < W / 2; ++k) {
                chroma[j * W + 2 * k] = static_cast<unsigned char>(k * 255 / (W / 2));
                chroma[j * W + 2 * k + 1] = static_cast<unsigned char>(255 - j * 255 / (H / 2));
            }
        }
    }
};

Frame& frame() {
    static Frame f;
    return f;
}

template <typename Convert>
void run(benchmark::State& state, Convert convert) {
    Frame& f = frame();
    for (auto _ : state) {
        convert(f.src.data(), f.dst.data());
        benchmark::DoNotOptimize(f.dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * W * H);
}

void BM_Shipped(benchmark::State& state) {
    run(state,
        [](const unsigned char* src, unsigned char* dst) { usb_cam::yuv_to_bgr(src, W, H, dst); });
}
BENCHMARK(BM_Shipped);

void BM_Path(benchmark::State& state, usb_cam::YuvPath path) {
    if (!usb_cam::yuv_path_available(path)) {
        state.SkipWithError("path not available on this processor");
        return;
    }
    run(state, [path](const unsigned char* src, unsigned char* dst) {
        usb_cam::yuv_to_bgr_path(path, src, W, H, dst);
    });
}
BENCHMARK_CAPTURE(BM_Path, scalar, usb_cam::YuvPath::scalar);
BENCHMARK_CAPTURE(BM_Path, sse2, usb_cam::YuvPath::sse2);
BENCHMARK_CAPTURE(BM_Path, ssse3, usb_cam::YuvPath::ssse3);
BENCHMARK_CAPTURE(BM_Path, avx2, usb_cam::YuvPath::avx2);
BENCHMARK_CAPTURE(BM_Path, avx512bw, usb_cam::YuvPath::avx512bw);

// The conversion and the BMP in one pass, as the export runs it into the caller's buffer.
std::vector<unsigned char>& bmp_out() {
    static std::vector<unsigned char> b(54 + 3 * W * H);
    return b;
}

void BM_OnePassBmp(benchmark::State& state, usb_cam::YuvPath path) {
    if (!usb_cam::yuv_path_available(path)) {
        state.SkipWithError("path not available on this processor");
        return;
    }
    run(state, [path](const unsigned char* src, unsigned char*) {
        usb_cam::yuv_to_bmp_path(path, src, W, H, bmp_out().data(), bmp_out().size());
    });
}
BENCHMARK_CAPTURE(BM_OnePassBmp, scalar, usb_cam::YuvPath::scalar);
BENCHMARK_CAPTURE(BM_OnePassBmp, sse2, usb_cam::YuvPath::sse2);
BENCHMARK_CAPTURE(BM_OnePassBmp, ssse3, usb_cam::YuvPath::ssse3);
BENCHMARK_CAPTURE(BM_OnePassBmp, avx2, usb_cam::YuvPath::avx2);
BENCHMARK_CAPTURE(BM_OnePassBmp, avx512bw, usb_cam::YuvPath::avx512bw);

void BM_Reference(benchmark::State& state) {
    run(state, [](const unsigned char* src, unsigned char* dst) {
        usb_cam::reference_yuv_to_bgr(src, W, H, dst);
    });
}
BENCHMARK(BM_Reference);

#ifdef USB_CAM_BENCH_LIBYUV
void BM_Libyuv(benchmark::State& state) {
    run(state, [](const unsigned char* src, unsigned char* dst) {
        libyuv::NV21ToRGB24(src, W, src + W * H, W, dst, 3 * W, W, H);
    });
}
BENCHMARK(BM_Libyuv);
#endif

// Keeps pixels per second per benchmark (the median when repetitions are asked for).
class RateReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> rate;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            const auto it = r.counters.find("items_per_second");
            if (r.error_occurred || it == r.counters.end()) {
                continue;
            }
            const std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Aggregate ? r.aggregate_name == "median"
                                                : median_.count(name) == 0) {
                rate[name] = it->second.value;
            }
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                median_[name] = true;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

  private:
    std::map<std::string, bool> median_;
};

void print_ratio(const RateReporter& rep, const char* num, const char* den) {
    const auto a = rep.rate.find(num);
    const auto b = rep.rate.find(den);
    if (a != rep.rate.end() && b != rep.rate.end() && b->second > 0) {
        // Rates are per second, so the time ratio is the rate of the yardstick over ours.
        std::printf("time %-26s / %-14s = %6.3f (lower is better)\n", num, den,
                    b->second / a->second);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A benchmark of a wrong conversion measures nothing: check the shipped bytes first.
    Frame& f = frame();
    std::vector<unsigned char> want(f.dst.size());
    usb_cam::reference_yuv_to_bgr(f.src.data(), W, H, want.data());
    usb_cam::yuv_to_bgr(f.src.data(), W, H, f.dst.data());
    if (f.dst != want) {
        std::fprintf(stderr, "shipped conversion differs from the reference\n");
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const auto& [name, r] : reporter.rate) {
        std::printf("%-20s %10.1f Mpixel/s\n", name.c_str(), r / 1e6);
    }
    print_ratio(reporter, "BM_Shipped", "BM_Libyuv");
    print_ratio(reporter, "BM_Shipped", "BM_Reference");
    for (const char* path : {"scalar", "sse2", "ssse3", "avx2", "avx512bw"}) {
        print_ratio(reporter, ("BM_OnePassBmp/" + std::string(path)).c_str(), "BM_Libyuv");
    }
    return 0;
}
