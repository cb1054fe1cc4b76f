// Exports: the concurrency mode and the synchronized trigger, now or at an instant.
#include "api/boundary.h"
#include "core/library.h"
#include "core/platform.h"
#include "trigger/capture_slots.h"
#include "usb_cam.h"

using namespace usb_cam;

namespace {

// The trigger's arguments, as both triggers take them: slots and results, a count of 1 to 5,
// every slot in range and named once. False, with the last error set, for any other.
bool trigger_arguments(const int* slots, int count, const int* results) {
    if (slots == nullptr || results == nullptr || count < 1 || count > SLOT_COUNT) {
        set_last_error(ErrorKind::Argument,
                       "the trigger needs slots, results and a count of 1 to %d", SLOT_COUNT);
        return false;
    }
    bool named[SLOT_COUNT + 1] = {};
    for (int i = 0; i < count; ++i) {
        if (!slot_in_range(slots[i])) {
            set_last_error(ErrorKind::Argument, "slot %d: no such slot (slots are 1 to %d)",
                           slots[i], SLOT_COUNT);
            return false;
        }
        if (named[slots[i]]) {
            set_last_error(ErrorKind::Argument, "slot %d: named twice", slots[i]);
            return false;
        }
        named[slots[i]] = true;
    }
    return true;
}

// Fires the checked slots (at `at`, when given) and gives each camera's result and offset: from
// the instant's moment, or without one from the first request's completion (-1 for a camera
// whose request did not go out). Returns the number of cameras that answered.
int fire(const int* slots, int count, int* results, usb_cam_int64* offsets, Instant* at) {
    Fired fired[SLOT_COUNT];
    for (int i = 0; i < count; ++i) {
        results[i] = ONE_COMMAND_NO_CAMERA;
        if (offsets != nullptr) {
            offsets[i] = -1;
        }
    }
    const int rc = guarded(-1, [&] {
        capture_slots(lib(), slots, count, fired, at);
        return 0;
    });
    if (rc != 0) {
        return 0;  // the lock failed: no camera was reached
    }
    int64_t origin = -1;
    if (at != nullptr) {
        origin = at->steady_us;
    } else {
        for (int i = 0; i < count; ++i) {
            if (fired[i].sent_at_us >= 0 && (origin < 0 || fired[i].sent_at_us < origin)) {
                origin = fired[i].sent_at_us;
            }
        }
    }
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        results[i] = one_command_result(fired[i].status);
        answered += results[i] == 0 ? 1 : 0;
        if (offsets != nullptr && fired[i].sent_at_us >= 0) {
            offsets[i] = fired[i].sent_at_us - origin;
        }
    }
    return answered;
}

}  // namespace

extern "C" {

USB_CAM_API int USB_CAM_CALL usb_cam_set_concurrency(int mode) {
    return entry(
        USB_CAM_E_BUSY,
        [&] {
            if (mode != USB_CAM_SERIAL && mode != USB_CAM_PER_CAMERA) {
                set_last_error(ErrorKind::Argument,
                               "concurrency %d: the modes are %d (serial) and %d (per camera)",
                               mode, USB_CAM_SERIAL, USB_CAM_PER_CAMERA);
                return USB_CAM_E_ARGUMENT;
            }
            return lib().choose_concurrency(mode);
        },
        USB_CAM_E_BUSY);
}

USB_CAM_API int USB_CAM_CALL usb_cam_capture_slots(const int* slots, int count, int* results,
                                                   usb_cam_int64* sent_us) {
    return entry(
        USB_CAM_E_ARGUMENT,
        [&] {
            if (!trigger_arguments(slots, count, results)) {
                return USB_CAM_E_ARGUMENT;
            }
            return fire(slots, count, results, sent_us, nullptr);
        },
        USB_CAM_E_BUSY);
}

USB_CAM_API int USB_CAM_CALL usb_cam_capture_slots_at(const int* slots, int count, int* results,
                                                      usb_cam_int64* offset_us,
                                                      usb_cam_int64 fire_at_us) {
    return entry(
        USB_CAM_E_ARGUMENT,
        [&] {
            if (!trigger_arguments(slots, count, results)) {
                return USB_CAM_E_ARGUMENT;
            }
            if (fire_at_us < 0) {
                set_last_error(ErrorKind::Argument,
                               "fire instant %lld: before the epoch (microseconds since "
                               "1970-01-01 UTC)",
                               static_cast<long long>(fire_at_us));
                return USB_CAM_E_ARGUMENT;
            }
            const int64_t ahead = fire_at_us - wall_now_us();
            if (ahead > MAX_ARMED_US) {
                set_last_error(ErrorKind::Argument,
                               "fire instant %lld: %.3f s ahead, more than the %lld s the "
                               "cameras may be held armed",
                               static_cast<long long>(fire_at_us), ahead / 1e6,
                               static_cast<long long>(MAX_ARMED_US / 1000000));
                return USB_CAM_E_ARGUMENT;
            }
            Instant at;
            at.wall_us = fire_at_us;
            return fire(slots, count, results, offset_us, &at);
        },
        USB_CAM_E_BUSY);
}

}  // extern "C"
