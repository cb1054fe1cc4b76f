// usbcam's command-line front (tools/usbcam), as usbcam.exe runs it, with two cameras plugged into
// the stand-in libusb-1.0.dll before the library starts: slot 1 holding two images, slot 2 none.
// ctest runs its subcommands under Wine (tests/win/CMakeLists.txt) and checks what they print and
// write: a scan, a pull into a Windows path, a live-view frame, a firmware check.
#include "cli.h"
#include "sim/transport/standin/standin.h"

int main(int argc, char** argv) {
    usbcam::Frontend frontend;
    frontend.before_init = [] {
        usb_standin_reset();
        const int first = usb_standin_add_camera(1);
        usb_standin_add_camera(2);
        static const unsigned char image[] = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 0xFF, 0xD9};
        usb_standin_push_package(first, "100IMAGE/PIC_0001.JPG", image, sizeof image);
        usb_standin_push_package(first, "100IMAGE/PIC_0002.JPG", image, sizeof image);
        usb_standin_set_number(first, 145, 2);  // its image count: pull reads it first
    };
    return usbcam::run(argc, argv, frontend);
}
