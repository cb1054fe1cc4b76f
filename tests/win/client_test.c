/*
 * A host program built the ordinary way, in C: the functions called as include/usb_cam.h declares
 * them (__stdcall) and resolved through the import library libusb_cam.dll.a, not GetProcAddress.
 *
 * Faults it hunts: a header that does not compile as C for the host, an import library whose
 * symbols do not match the header's declarations (the link fails), one that imports decorated
 * names the DLL does not export (Windows refuses to start the program), and exports that do
 * not work when reached this way.
 */
#include <stdio.h>
#include <string.h>

#include "sim/transport/standin/standin.h"
#include "usb_cam.h"

static int failures = 0;

#define CHECK_INT(expr, expected)                                                             \
    do {                                                                                      \
        const int got_ = (expr);                                                              \
        if (got_ != (expected)) {                                                             \
            printf("%s:%d: FAILED %s == %d: got %d\n", __FILE__, __LINE__, #expr, (expected), \
                   got_);                                                                     \
            ++failures;                                                                       \
        }                                                                                     \
    } while (0)

int main(void) {
    int slots[5] = {0, 0, 0, 0, 0};
    char model[USB_CAM_NAME_SIZE] = "unchanged";
    unsigned char reply[64] = {0};
    int first = 0;

    usb_standin_reset();
    /* Two cameras that store no valid slot number: the scan numbers them 1 and 2. */
    first = usb_standin_add_camera(0);
    usb_standin_add_camera(77);

    CHECK_INT(usb_cam_set_debug_level(0), 0);
    CHECK_INT(usb_cam_func_init(), 0);
    CHECK_INT(usb_cam_scan_devices(slots), 2);
    CHECK_INT(slots[0], 1);
    CHECK_INT(slots[1], 2);

    CHECK_INT(usb_cam_get_model(1, model), 0);
    CHECK_INT(usb_standin_last_reply(first, NULL, reply), 0);
    CHECK_INT(model[0] != '\0', 1);
    CHECK_INT(strcmp(model, (const char*)reply), 0);
    CHECK_INT(usb_cam_set_capture(2), 0);
    CHECK_INT(usb_cam_set_capture(3), -99); /* no camera in slot 3 */
    usb_cam_func_exit();

    printf("client: %s (%d failed checks)\n", failures == 0 ? "passed" : "FAILED", failures);
    return failures == 0 ? 0 : 1;
}
