// The whole live-view export against a virtual camera: one 640x480 frame fetched, converted and
// wrapped as a BMP per call. Also counts the C++ heap allocations a call makes (the library's own
// code must make none; libusb's transfer bookkeeping is C and not counted here, nor is what the
// camera does on the emulator's thread).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "sim/camera/camera.h"
#include "sim/transport/umockdev/umockdev_bus.h"
#include "usb_cam.h"

namespace {
// Counted per thread: the virtual camera answers on the emulator's own thread and allocates there.
thread_local long g_news = 0;
}  // namespace

// The replacements below pair malloc with free by design; GCC cannot see that across inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
    ++g_news;
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

void BM_LiveviewFrame(benchmark::State& state) {
    sim::VirtualCamera cam;
    cam.set_slot_number(1);
    cam.set_liveview_pattern(640, 480);
    cam.set_recording(false);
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
