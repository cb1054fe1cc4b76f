// usb_cam.dll loaded and unloaded 20 times by one host process, with four threads calling it in
// every cycle, the first of their calls racing to be the first to take the library's lock.
//
// Faults it hunts: static state (the lock above all) that is not built anew on each load or not
// torn down on unload (a crash, a hang or stale state in a later cycle); anything reaching libusb
// while the DLL is loaded or unloaded, i.e. under the loader lock (the stand-in counts every
// call); a module that stays mapped after FreeLibrary; USB resources leaked per cycle.
#include <windows.h>

#include <atomic>
#include <string>

#include "api.h"
#include "harness.h"
#include "sim/transport/standin/standin.h"

namespace {

constexpr int kCycles = 20;
constexpr int kThreads = 4;

int libusb_calls() {
    usb_standin_stats stats{};
    usb_standin_get_stats(&stats);
    return stats.calls;
}

// Runs body(t) on kThreads threads released together; returns how many calls failed.
template <typename F>
int on_threads(F body) {
    std::atomic<int> failed{0};
    wintest::on_threads_together(kThreads, [&](int t) { failed += body(t); });
    return failed;
}

}  // namespace

int main() {
    usb_standin_reset();
    usb_standin_add_camera(1);
    usb_standin_add_camera(2);

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const std::string at = "cycle " + std::to_string(cycle);
        const int before_load = libusb_calls();
        wintest::UsbCamDll dll;
        if (!CHECK_EQ_AT(dll.loaded(), true, at)) {
            break;
        }
        CHECK_EQ_AT(libusb_calls(), before_load, at + ": loading reached libusb");
        wintest::Api api;
        if (!CHECK_EQ_AT(api.resolve(dll).empty(), true, at)) {
            break;
        }

        // A fresh load knows no context: these scans only take and drop the lock.
        CHECK_EQ_AT(on_threads([&](int) { return api.usb_cam_scan_devices(nullptr) == 0 ? 0 : 1; }),
                    0, at + ": scans before init");
        CHECK_EQ_AT(api.usb_cam_func_init(), 0, at);
        CHECK_EQ_AT(api.usb_cam_scan_devices(nullptr), 2, at);
        const int failed = on_threads([&](int t) {
            int n = 0;
            for (int i = 0; i < 5; ++i) {
                n += api.usb_cam_set_capture(1 + (t + i) % 2) != 0;
            }
            return n;
        });
        CHECK_EQ_AT(failed, 0, at + ": calls from four threads");
        api.usb_cam_func_exit();

        const int before_unload = libusb_calls();
        dll.unload();
        CHECK_EQ_AT(GetModuleHandleA("usb_cam.dll") == nullptr, true, at + ": still mapped");
        CHECK_EQ_AT(libusb_calls(), before_unload, at + ": unloading reached libusb");

        usb_standin_stats stats{};
        usb_standin_get_stats(&stats);
        CHECK_EQ_AT(stats.contexts + stats.devices + stats.handles + stats.configs, 0,
                    at + ": USB resources left");
        CHECK_EQ_AT(stats.misuse, 0, at);
        CHECK_EQ_AT(stats.max_handles, 1, at);
    }
    return wintest::finish("reload");
}
