// Exports for host programs beside the camera calls: the version, the log callback, the last
// error.
#include <cstring>

#include "api/boundary.h"
#include "core/last_error.h"
#include "core/library.h"
#include "usb_cam.h"

using namespace usb_cam;

extern "C" {

// Serves host programs the calls that concern the library as a whole: its version, the log
// callback, the last error, and the set-up of virtual cameras. The calls that change something
// check their arguments, leave a text for the last error when they refuse, and hand the rest to
// the one library object. The two that read the last error go through guarded instead of entry, so
// a host can ask for text and code in either order.
USB_CAM_API int USB_CAM_CALL usb_cam_get_version(void) {
    return entry(USB_CAM_VERSION_NUMBER, [] { return USB_CAM_VERSION_NUMBER; });
}

USB_CAM_API int USB_CAM_CALL usb_cam_set_log_callback(usb_cam_log_fn fn, void* user) {
    return entry(USB_CAM_OK, [&] {
        lib().set_log_callback(fn, user);
        return USB_CAM_OK;
    });
}

// The one export that does not clear the text: it reads it.
USB_CAM_API int USB_CAM_CALL usb_cam_last_error(char* text, int capacity) {
    return guarded(0, [&] {
        const int length = last_error_length();
        if (text != nullptr && capacity > 0) {
            // One byte is kept for the terminator: with length 40 and capacity 16, n is 15 and
            // text[15] gets the zero. The answer is still 40, so a caller can tell its text was
            // cut short; a null text just asks for the length.
            const int n = length < capacity - 1 ? length : capacity - 1;
            std::memcpy(text, last_error_text(), static_cast<size_t>(n));
            text[n] = '\0';
        }
        return length;
    });
}

// Reads the kind of the same failure: it does not clear it either.
USB_CAM_API int USB_CAM_CALL usb_cam_last_error_code(void) {
    return guarded(0, [] { return last_error_code(); });
}

USB_CAM_API int USB_CAM_CALL usb_cam_use_virtual_cameras(int count, const char* dir) {
    return entry(
        USB_CAM_E_ARGUMENT,
        [&] {
            if (count < 0 || count > SLOT_COUNT) {
                set_last_error(ErrorKind::Argument, "%d virtual cameras: the count is 0 to %d",
                               count, SLOT_COUNT);
                return USB_CAM_E_ARGUMENT;
            }
            // A null dir is allowed and skips the folder check.
            if (dir != nullptr && !usable_folder(dir)) {
                set_host_error(ErrorKind::Argument, "%s: not a readable folder", dir);
                return USB_CAM_E_ARGUMENT;
            }
            return lib().choose_virtual_cameras(count, dir);
        },
        USB_CAM_E_BUSY);
}

USB_CAM_API int USB_CAM_CALL usb_cam_set_virtual_link_rate(int mb_per_s) {
    return entry(
        USB_CAM_E_ARGUMENT,
        [&] {
            if (mb_per_s < 0 || mb_per_s > VIRTUAL_LINK_MBPS_MAX) {
                set_last_error(ErrorKind::Argument, "a link of %d MB/s: the rate is 0 to %d",
                               mb_per_s, VIRTUAL_LINK_MBPS_MAX);
                return USB_CAM_E_ARGUMENT;
            }
            return lib().choose_virtual_link_rate(mb_per_s);
        },
        USB_CAM_E_BUSY);
}

USB_CAM_API int USB_CAM_CALL usb_cam_virtual_fault(int slot, int fault, int after) {
    return entry(
        USB_CAM_E_ARGUMENT,
        [&] {
            // Held until the lambda returns, so the check for virtual cameras and the fault
            // request run under one lock.
            auto lock = lib().take_lock();
            if (!lib().serves_virtual_cameras()) {
                set_last_error(ErrorKind::Argument, "no virtual cameras are running");
                return USB_CAM_E_ARGUMENT;
            }
            const int rc = lib().virtual_fault(slot, fault, after);
            if (rc == USB_CAM_E_NO_CAMERA) {
                set_last_error(ErrorKind::NoCamera, "slot %d: no virtual camera", slot);
            } else if (rc != USB_CAM_OK) {
                set_last_error(ErrorKind::Argument, "fault %d: unknown", fault);
            }
            return rc;
        },
        USB_CAM_E_BUSY);
}

}  // extern "C"
