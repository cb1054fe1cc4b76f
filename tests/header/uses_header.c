/* A host program's use of include/usb_cam.h, compiled under each C and C++ standard with every
 * warning an error: the header must be clean in all of them. */
#include "usb_cam.h"

/* The callbacks' counts are 64 bits wide in every standard. */
typedef char usb_cam_int64_is_64_bits[sizeof(usb_cam_int64) == 8 ? 1 : -1];

static int USB_CAM_CALL on_progress(void* user, usb_cam_int64 done, usb_cam_int64 total) {
    (void)user;
    return done > total;
}

static void USB_CAM_CALL on_log(void* user, int level, const char* text) {
    (void)user;
    (void)level;
    (void)text;
}

int main(void) {
    usb_cam_progress_fn progress = on_progress;
    usb_cam_log_fn log = on_log;
    usb_cam_int64_is_64_bits checked;
    (void)checked;
    (void)log;
    return progress((void*)0, 1, 2) + usb_cam_last_error_code() * 0;
}
