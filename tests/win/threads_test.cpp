// Several host threads calling usb_cam.dll at once, one of them rescanning now and then, in
// serial mode and in per-camera mode (there another fires both cameras through
// usb_cam_capture_slots, and arms them for an instant a few ms ahead through
// usb_cam_capture_slots_at).
//
// Faults it hunts: the library-wide lock not serialising the conversations in the Windows build
// (two camera handles open at the same time in serial mode, more than one a camera in per-camera
// mode, a reply read by the wrong thread), a rescan freeing the device list under a call that
// still uses one of its devices (the stand-in counts that as misuse), and commands lost,
// repeated or sent to the wrong camera.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "api.h"
#include "protocol/cmd_block.h"
#include "harness.h"
#include "sim/transport/standin/standin.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 40;
constexpr int kSlots[2] = {1, 3};

// The values the camera of kSlots[k] was sent with CMD_SET_MSH_CNT, sorted.
std::vector<int> msh_values(int camera) {
    std::vector<int> values;
    const int n = usb_standin_received_count(camera);
    for (int i = 0; i < n; ++i) {
        int command = 0;
        int value = 0;
        usb_standin_received(camera, i, &command, &value, nullptr);
        if (command == usb_cam::CMD_SET_MSH_CNT) {
            values.push_back(value);
        }
    }
    std::sort(values.begin(), values.end());
    return values;
}

void run(int mode) {
    const std::string at = mode == USB_CAM_SERIAL ? "serial mode" : "per-camera mode";
    usb_standin_reset();
    const int cameras[2] = {usb_standin_add_camera(kSlots[0]), usb_standin_add_camera(kSlots[1])};

    wintest::UsbCamDll dll;
    wintest::Api api;
    if (!CHECK(dll.loaded()) || !CHECK(api.resolve(dll).empty())) {
        return;
    }
    CHECK_EQ_AT(api.usb_cam_set_concurrency(mode), USB_CAM_OK, at);
    CHECK_EQ(api.usb_cam_func_init(), 0);
    CHECK_EQ(api.usb_cam_scan_devices(nullptr), 2);

    std::atomic<int> failed_calls{0};
    std::atomic<int> failed_scans{0};
    std::atomic<int> triggers{0};
    wintest::on_threads_together(kThreads, [&](int t) {
        for (int i = 0; i < kRounds; ++i) {
            const int slot = kSlots[i % 2];
            if (api.usb_cam_set_msh_cnt(slot, t * 1000 + i) != 0) {
                ++failed_calls;
            }
            int value = 0;
            if (api.usb_cam_get_img_cnt(slot, &value) != 0) {
                ++failed_calls;
            }
            if (t == 0 && i % 10 == 5 && api.usb_cam_scan_devices(nullptr) != 2) {
                ++failed_scans;
            }
            if (mode == USB_CAM_PER_CAMERA && t == 1 && i % 10 == 3) {
                int results[2] = {-7, -7};
                usb_cam_int64 sent[2] = {-7, -7};
                if (api.usb_cam_capture_slots(kSlots, 2, results, sent) != 2 || results[0] != 0 ||
                    results[1] != 0 || sent[0] != 0 || sent[1] < 0) {
                    ++failed_calls;
                }
                ++triggers;
            }
            if (mode == USB_CAM_PER_CAMERA && t == 1 && i % 10 == 7) {
                // Both fire after the instant, each offset from it and within the call.
                int results[2] = {-7, -7};
                usb_cam_int64 offset[2] = {-7, -7};
                const long long fire_at = wintest::wall_now_us() + 5000;
                const int answered =
                    api.usb_cam_capture_slots_at(kSlots, 2, results, offset, fire_at);
                const long long returned = wintest::wall_now_us();
                if (answered != 2 || results[0] != 0 || results[1] != 0 || returned < fire_at ||
                    offset[0] < 0 || offset[1] < 0 || offset[0] > returned - fire_at ||
                    offset[1] > returned - fire_at) {
                    ++failed_calls;
                }
                ++triggers;
            }
        }
    });
    CHECK_EQ_AT(failed_calls.load(), 0, at);
    CHECK_EQ_AT(failed_scans.load(), 0, at);

    // Each camera got exactly the values meant for its slot, each once.
    for (int k = 0; k < 2; ++k) {
        std::vector<int> expected;
        for (int t = 0; t < kThreads; ++t) {
            for (int i = k; i < kRounds; i += 2) {
                expected.push_back(t * 1000 + i);
            }
        }
        std::sort(expected.begin(), expected.end());
        CHECK_EQ_AT(
            msh_values(cameras[k]) == expected, true,
            at + ": slot " + std::to_string(kSlots[k]) + " received its own values, once each");
        int captures = 0;
        const int n = usb_standin_received_count(cameras[k]);
        for (int i = 0; i < n; ++i) {
            int command = 0;
            int value = 0;
            usb_standin_received(cameras[k], i, &command, &value, nullptr);
            captures += command == usb_cam::CMD_SET_CAPTURE ? 1 : 0;
        }
        CHECK_EQ_AT(captures, triggers.load(), at + ": one capture a trigger");
    }

    api.usb_cam_func_exit();
    usb_standin_stats stats{};
    usb_standin_get_stats(&stats);
    // Serial: never two conversations at once. Per camera: at most one a camera (the trigger
    // holds both cameras open together).
    CHECK_EQ_AT(stats.max_handles, mode == USB_CAM_SERIAL ? 1 : 2, at);
    CHECK_EQ_AT(stats.misuse, 0, at);
    CHECK_EQ_AT(stats.handles, 0, at);
    CHECK_EQ_AT(stats.devices, 0, at);
    CHECK_EQ_AT(stats.contexts, 0, at);
    api.usb_cam_set_concurrency(USB_CAM_SERIAL);
}

}  // namespace

int main() {
    run(USB_CAM_SERIAL);
    run(USB_CAM_PER_CAMERA);
    return wintest::finish("threads");
}
