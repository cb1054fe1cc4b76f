// Exports: the upgrade check and the file push.
#include "api/boundary.h"
#include "core/library.h"
#include "firmware/file_push.h"
#include "firmware/fw_header.h"
#include "firmware/upgrade_check.h"
#include "usb_cam.h"

using namespace usb_cam;

static_assert(FW_HEADER_SIZE == USB_CAM_FW_HEADER_SIZE, "the header's firmware header size");

extern "C" {

USB_CAM_API int USB_CAM_CALL usb_cam_check_upgrade(int slot, const char* dir, const char* name) {
    return guarded(0, [&] { return static_cast<int>(check_upgrade(slot, dir, name)); });
}

// 0 whenever the camera was opened, however the transfer ended (kept for existing host
// programs: the outcome is in the log, and in the push's result inside the library).
USB_CAM_API int USB_CAM_CALL usb_cam_system_upgrade(int slot, const char* dir, const char* name) {
    if (name == nullptr) {
        return -1;  // nothing to send: the camera is not touched
    }
    return guarded(-1, [&] {
        const PushResult r = push_file(lib(), slot, dir, name);
        return r.stop == PushStop::NoCamera ? -1 : 0;
    });
}

}  // extern "C"
