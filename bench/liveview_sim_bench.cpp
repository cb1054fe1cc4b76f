// The whole live-view export against a virtual camera: one 640x480 frame fetched, converted and
// wrapped as a BMP per call. Also counts the C++ heap allocations a call makes (the library's own
// code must make none; libusb's transfer bookkeeping is C and not counted here, nor is what the
// camera does on the emulator's thread).
#include <benchmark/benchmark.h>

#include "alloc_counter.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "bench_camera.h"
#include "sim/transport/umockdev/umockdev_bus.h"
#include "usb_cam.h"

namespace {

void BM_LiveviewFrame(benchmark::State& state) {
    usb_cam::LifelikeOptions options = bench_camera();
    options.liveview_width = 640;
    options.liveview_height = 480;
    usb_cam::LifelikeCamera cam(options);
    {
        sim::Bus bus;
        bus.add(cam);
        if (usb_cam_func_init() != 0 || usb_cam_scan_devices(nullptr) != 1) {
            state.SkipWithError("no virtual camera");
            usb_cam_func_exit();
            return;
        }
        std::vector<unsigned char> bmp(921654);
        int len = 0;
        usb_cam_get_liveview_frame(1, bmp.data(), &len);  // warm up
        long news = 0;
        for (auto _ : state) {
            const long before = g_news;
            usb_cam_get_liveview_frame(1, bmp.data(), &len);
            news += g_news - before;
            benchmark::DoNotOptimize(bmp.data());
        }
        if (len != 921654) {
            state.SkipWithError("frame did not arrive");
        }
        state.counters["allocs_per_call"] =
            benchmark::Counter(static_cast<double>(news) / static_cast<double>(state.iterations()));
        state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                            benchmark::Counter::kIsRate);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 921654);
        usb_cam_func_exit();
    }
}
BENCHMARK(BM_LiveviewFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
