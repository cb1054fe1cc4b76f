// Exports: the concurrency mode and the synchronized trigger.
#include "api/boundary.h"
#include "core/library.h"
#include "trigger/capture_slots.h"
#include "usb_cam.h"

using namespace usb_cam;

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
            if (slots == nullptr || results == nullptr || count < 1 || count > SLOT_COUNT) {
                set_last_error(ErrorKind::Argument,
                               "the trigger needs slots, results and a count of 1 to %d",
                               SLOT_COUNT);
                return USB_CAM_E_ARGUMENT;
            }
            bool named[SLOT_COUNT + 1] = {};
            for (int i = 0; i < count; ++i) {
                if (!slot_in_range(slots[i])) {
                    set_last_error(ErrorKind::Argument, "slot %d: no such slot (slots are 1 to %d)",
                                   slots[i], SLOT_COUNT);
                    return USB_CAM_E_ARGUMENT;
                }
                if (named[slots[i]]) {
                    set_last_error(ErrorKind::Argument, "slot %d: named twice", slots[i]);
                    return USB_CAM_E_ARGUMENT;
                }
                named[slots[i]] = true;
            }
            Fired fired[SLOT_COUNT];
            for (int i = 0; i < count; ++i) {
                results[i] = ONE_COMMAND_NO_CAMERA;
                if (sent_us != nullptr) {
                    sent_us[i] = -1;
                }
            }
            const int rc = guarded(-1, [&] {
                capture_slots(lib(), slots, count, fired);
                return 0;
            });
            if (rc != 0) {
                return 0;  // the lock failed: no camera was reached
            }
            int64_t first = -1;
            for (int i = 0; i < count; ++i) {
                if (fired[i].sent_at_us >= 0 && (first < 0 || fired[i].sent_at_us < first)) {
                    first = fired[i].sent_at_us;
                }
            }
            int answered = 0;
            for (int i = 0; i < count; ++i) {
                results[i] = one_command_result(fired[i].status);
                answered += results[i] == 0 ? 1 : 0;
                if (sent_us != nullptr && fired[i].sent_at_us >= 0) {
                    sent_us[i] = fired[i].sent_at_us - first;
                }
            }
            return answered;
        },
        USB_CAM_E_BUSY);
}

}  // extern "C"
