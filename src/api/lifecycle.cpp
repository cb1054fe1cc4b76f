// Exports: init, exit, the log level.
#include "api/boundary.h"
#include "protocol/cmd_block.h"
#include "core/library.h"
#include "usb_cam.h"

using namespace usb_cam;

// Starts and stops the one library object and sets its log level, each call passing through the
// boundary wrappers. The build stops if the public header's transfer capacity differs from the
// internal one.
static_assert(DATA_CAPACITY == USB_CAM_DATA_CAPACITY, "the header's transfer capacity");

extern "C" {

USB_CAM_API int USB_CAM_CALL usb_cam_func_init(void) {
    return entry(-1, [] { return lib().init(); });
}

USB_CAM_API void USB_CAM_CALL usb_cam_func_exit(void) {
    entry_void([] { lib().exit(); });
}

USB_CAM_API int USB_CAM_CALL usb_cam_set_debug_level(int level) {
    return entry(level, [level] {
        lib().set_log_level(level);
        return level;
    });
}

}  // extern "C"
