// Exports for host programs beside the camera calls: the version, the log callback, the last
// error.
#include <cstring>

#include "api/boundary.h"
#include "core/last_error.h"
#include "core/library.h"
#include "usb_cam.h"

using namespace usb_cam;

extern "C" {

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
            const int n = length < capacity - 1 ? length : capacity - 1;
            std::memcpy(text, last_error_text(), static_cast<size_t>(n));
            text[n] = '\0';
        }
        return length;
    });
}

}  // extern "C"
