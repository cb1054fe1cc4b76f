// Throughput of a 20 MiB file push to one virtual camera: the library's usb_cam_system_upgrade
// against a stop-and-wait loop written straight on libusb that puts the same transfers on the
// wire (open, claim, header block, 128-byte name block, 1 ms pause, 16 KiB chunks each followed
// by an 88-byte acknowledgement, release, close). Both read the file from disk chunk by chunk.
// The emulated bus dominates the cost, so only the ratio library / raw says something about the
// library; it should stay at 0.95 or above. Every push is checked: the camera must have stored
// the whole file.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

constexpr size_t kFileSize = 20u << 20;
constexpr char kName[] = "fw.bin";

struct Env {
    usb_cam::LifelikeCamera cam{bench_camera()};  // declared first: outlives the bus
    SimEnv sim;
    std::string dir;
    std::string path;
    std::vector<uint8_t> file;
};

Env* g_env = nullptr;

// Checks what the camera stored of the last push and forgets it; false if it is not the file.
bool stored_whole_file(Env& e) {
    const std::vector<sim::FilePush> pushes = e.cam.pushes();
    e.cam.clear_pushes();
    return pushes.size() == 1 && pushes[0].complete && pushes[0].data == e.file &&
           pushes[0].name == kName;
}

// The raw loop: the same protocol with no library in between.
bool raw_push(Env& e, std::vector<unsigned char>& chunk) {
    libusb_device_handle* h = nullptr;
    if (libusb_open(e.sim.dev, &h) != 0) {
        return false;
    }
    int config = 0;
    libusb_get_configuration(h, &config);
    if (config != CAM_CONFIGURATION && libusb_set_configuration(h, CAM_CONFIGURATION) != 0) {
        libusb_close(h);
        return false;
    }
    if (libusb_kernel_driver_active(h, CAM_INTERFACE) == 1) {
        libusb_detach_kernel_driver(h, CAM_INTERFACE);
    }
    if (libusb_claim_interface(h, CAM_INTERFACE) != 0) {
        libusb_close(h);
        return false;
    }
    bool ok = false;
    std::FILE* f = std::fopen(e.path.c_str(), "rb");
    if (f != nullptr) {
        std::fseek(f, 0, SEEK_END);
        const long size = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
        const int count = static_cast<int>((size + DATA_CHUNK - 1) / DATA_CHUNK);
        const CmdBlock header =
            CmdBlock::make(CMD_DIR_SET, CMD_SEND_FILE, count, static_cast<int32_t>(size));
        unsigned char block[CMD_BLOCK_SIZE];
        header.encode(block);
        unsigned char name[128] = {};
        std::memcpy(name, kName, sizeof(kName));
        int moved = 0;
        ok = libusb_bulk_transfer(h, EP_OUT, block, CMD_BLOCK_SIZE, &moved, REQUEST_TIMEOUT_MS) ==
                 0 &&
             libusb_bulk_transfer(h, EP_OUT, name, sizeof(name), &moved, REQUEST_TIMEOUT_MS) == 0;
        usleep(1000);
        for (int left = count; ok && left > 0; --left) {
            const int n = static_cast<int>(std::fread(chunk.data(), 1, DATA_CHUNK, f));
            unsigned char ack[CMD_BLOCK_SIZE];
            put_le32(ack + CMD_OFF_VALUE, static_cast<uint32_t>(-1));
            ok =
                n > 0 &&
                libusb_bulk_transfer(h, EP_OUT, chunk.data(), n, &moved, REQUEST_TIMEOUT_MS) == 0 &&
                libusb_bulk_transfer(h, EP_IN, ack, CMD_BLOCK_SIZE, &moved, REPLY_TIMEOUT_MS) ==
                    0 &&
                get_le32s(ack + CMD_OFF_VALUE) == n;
        }
        std::fclose(f);
    }
    libusb_release_interface(h, CAM_INTERFACE);
    libusb_close(h);
    return ok;
}

// Times one push an iteration; each must leave the whole file stored on the camera.
template <typename Push>
void time_pushes(benchmark::State& state, Push push) {
    Env& e = *g_env;
    for (auto _ : state) {
        const bool sent = push(e);
        state.PauseTiming();
        const bool ok = sent && stored_whole_file(e);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the camera did not store the whole file");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

void BM_LibraryPush(benchmark::State& state) {
    std::string dir = g_env->dir;
    std::string name = kName;
    time_pushes(state,
                [&](Env&) { return usb_cam_system_upgrade(1, dir.data(), name.data()) == 0; });
}
BENCHMARK(BM_LibraryPush)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_RawLibusbPush(benchmark::State& state) {
    std::vector<unsigned char> chunk(DATA_CHUNK);
    time_pushes(state, [&](Env& e) { return raw_push(e, chunk); });
}
BENCHMARK(BM_RawLibusbPush)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// One library push and one raw push in turn, so that a drift in the machine's load falls on
// both alike: the steadiest figure of the ratio.
void BM_Paired(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    Env& e = *g_env;
    std::string dir = e.dir;
    std::string name = kName;
    std::vector<unsigned char> chunk(DATA_CHUNK);
    clock::duration lib{};
    clock::duration raw{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        const int rc = usb_cam_system_upgrade(1, dir.data(), name.data());
        const auto t1 = clock::now();
        const bool lib_ok = rc == 0 && stored_whole_file(e);
        const auto t2 = clock::now();
        const bool raw_ok = raw_push(e, chunk);
        const auto t3 = clock::now();
        if (!lib_ok || !raw_ok || !stored_whole_file(e)) {
            state.SkipWithError("the camera did not store the whole file");
            break;
        }
        lib += t1 - t0;
        raw += t3 - t2;
    }
    const double bytes = static_cast<double>(state.iterations()) * kFileSize;
    const auto seconds = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
    if (lib.count() > 0 && raw.count() > 0) {
        state.counters["lib_MBps"] = bytes / seconds(lib) / 1e6;
        state.counters["raw_MBps"] = bytes / seconds(raw) / 1e6;
        state.counters["lib_over_raw"] = seconds(raw) / seconds(lib);
    }
}
BENCHMARK(BM_Paired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

bool set_up(Env& e) {
    char templ[] = "/tmp/usbcam-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        return false;
    }
    e.dir = templ;
    e.path = e.dir + "/" + kName;
    e.file.resize(kFileSize);
    for (size_t i = 0; i < kFileSize; ++i) {
        e.file[i] = static_cast<uint8_t>(i * 131 + (i >> 16));
    }
    std::FILE* f = std::fopen(e.path.c_str(), "wb");
    if (f == nullptr || std::fwrite(e.file.data(), 1, e.file.size(), f) != e.file.size()) {
        return false;
    }
    std::fclose(f);

    return e.sim.start(e.cam);
}

void tear_down(Env& e) {
    e.sim.stop();
    std::error_code ec;
    std::filesystem::remove_all(e.dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
    auto env = std::make_unique<Env>();
    g_env = env.get();
    return run_benchmarks(
        argc, argv, *env, set_up, tear_down, "the virtual camera and the 20 MiB file",
        [](const CounterReporter& reporter) {
            const double lib = reporter.get("BM_LibraryPush", "bytes_per_second");
            const double raw = reporter.get("BM_RawLibusbPush", "bytes_per_second");
            if (lib > 0 && raw > 0) {
                std::printf(
                    "separate runs: library %.1f MB/s, raw libusb %.1f MB/s, library / raw = "
                    "%.3f\n",
                    lib / 1e6, raw / 1e6, lib / raw);
            }
            const double paired = reporter.get("BM_Paired", "lib_over_raw");
            if (paired > 0) {
                std::printf(
                    "in turn: library %.1f MB/s, raw libusb %.1f MB/s, library / raw = %.3f "
                    "(target >= 0.95)\n",
                    reporter.get("BM_Paired", "lib_MBps"), reporter.get("BM_Paired", "raw_MBps"),
                    paired);
            }
        });
}
