// The cost of one get command through the library, usb_cam_get_img_cnt, against the same
// session written straight on libusb on the same virtual camera: open, read the configuration
// (and select 3 if needed), ask about the kernel driver, claim interface 0, 88-byte request out,
// 88-byte reply in, release, close. The emulated bus dominates, so the ratio library / raw is the
// library's own overhead (lock, slot lookup, block building, logging tests); 1.0 is none. Every
// answer is checked.
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/cmd_block.h"
#include "counter_reporter.h"
#include "sim_env.h"
#include "bench_camera.h"
#include "sim/transport/umockdev/umockdev_bus.h"
#include "usb_cam.h"

namespace {

using namespace usb_cam;

constexpr int32_t kImages = 4242;

struct Env {
    usb_cam::LifelikeCamera cam{bench_camera(1, kImages)};  // declared first: outlives the bus
    SimEnv sim;
};

Env* g_env = nullptr;

// One session around one get exchange; the answer's value, or -1 when any step failed.
int raw_get_img_cnt(libusb_device* dev) {
    libusb_device_handle* const h = raw_session_open(dev);
    if (h == nullptr) {
        return -1;
    }
    const CmdBlock req = CmdBlock::make(CMD_DIR_GET, CMD_GET_IMG_CNT, 0);
    unsigned char block[CMD_BLOCK_SIZE];
    req.encode(block);
    int moved = 0;
    int result = -1;
    if (libusb_bulk_transfer(h, EP_OUT, block, CMD_BLOCK_SIZE, &moved, REQUEST_TIMEOUT_MS) == 0 &&
        moved > 0 &&
        libusb_bulk_transfer(h, EP_IN, block, CMD_BLOCK_SIZE, &moved, REPLY_TIMEOUT_MS) == 0 &&
        moved > 0) {
        result = get_le32s(block + CMD_OFF_VALUE);
    }
    raw_session_close(h);
    return result;
}

void BM_LibraryGet(benchmark::State& state) {
    for (auto _ : state) {
        int value = 0;
        if (usb_cam_get_img_cnt(1, &value) != 0 || value != kImages) {
            state.SkipWithError("wrong answer through the library");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryGet)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_RawLibusbGet(benchmark::State& state) {
    for (auto _ : state) {
        if (raw_get_img_cnt(g_env->sim.dev) != kImages) {
            state.SkipWithError("wrong answer through raw libusb");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawLibusbGet)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// Library and raw calls in turn, so that a drift in the machine's load falls on both alike: the
// ratio of their summed times is the steadiest figure of the library's overhead.
void BM_Paired(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    clock::duration lib{};
    clock::duration raw{};
    for (auto _ : state) {
        int value = 0;
        const auto t0 = clock::now();
        const int rc = usb_cam_get_img_cnt(1, &value);
        const auto t1 = clock::now();
        const int answer = raw_get_img_cnt(g_env->sim.dev);
        const auto t2 = clock::now();
        if (rc != 0 || value != kImages || answer != kImages) {
            state.SkipWithError("wrong answer");
            break;
        }
        lib += t1 - t0;
        raw += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["lib_us"] = std::chrono::duration<double, std::micro>(lib).count() / n;
    state.counters["raw_us"] = std::chrono::duration<double, std::micro>(raw).count() / n;
    state.counters["lib_over_raw"] =
        raw.count() > 0 ? static_cast<double>(lib.count()) / static_cast<double>(raw.count()) : 0;
}
BENCHMARK(BM_Paired)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(4.0);

bool set_up(Env& e) {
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
        argc, argv, *env, set_up, tear_down, "the virtual camera",
        [](const CounterReporter& reporter) {
            const double lib = reporter.get("BM_LibraryGet", "items_per_second");
            const double raw = reporter.get("BM_RawLibusbGet", "items_per_second");
            if (lib > 0 && raw > 0) {
                std::printf(
                    "separate runs: library %.1f us, raw libusb %.1f us a round trip, "
                    "library time / raw time = %.3f\n",
                    1e6 / lib, 1e6 / raw, raw / lib);
            }
            const double paired = reporter.get("BM_Paired", "lib_over_raw");
            if (paired > 0) {
                std::printf(
                    "in turn: library %.1f us, raw libusb %.1f us, library time / raw time = "
                    "%.3f (1.0: no overhead)\n",
                    reporter.get("BM_Paired", "lib_us"), reporter.get("BM_Paired", "raw_us"),
                    paired);
            }
        });
}
