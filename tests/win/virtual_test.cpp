// A host program under Windows against the DLL's own virtual cameras: usb_cam.dll loaded by name,
// every call through its __stdcall pointer, USB_CAM_VIRTUAL_CAMERAS=3 in the environment and a
// libusb-1.0.dll beside it that sees no camera. Scan, capture, downloads to files, live view, the
// firmware check and a push, as a host program would run them on its desk.
//
// Faults it hunts: virtual cameras that do not come up from the environment in the DLL, a path
// that only works with '/' separators, answers that differ from the Linux library's, a push that
// is not acknowledged or does not change the camera's version.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "harness.h"
#include "sim/transport/standin/standin.h"

namespace {

const char kOutDir[] = "virtual_out";

// A firmware file for the virtual cameras' model, newer than any of them.
void write_firmware(const std::string& path) {
    std::vector<unsigned char> f(USB_CAM_FW_HEADER_SIZE + 40000, 0x3C);
    std::memset(f.data(), 0, USB_CAM_FW_HEADER_SIZE);
    f[16] = 1;  // function number
    std::memcpy(&f[20], "UCAM-S200", 9);
    std::memcpy(&f[84], "3.0.0", 5);
    if (FILE* out = std::fopen(path.c_str(), "wb")) {
        std::fwrite(f.data(), 1, f.size(), out);
        std::fclose(out);
    }
}

}  // namespace

int main() {
    usb_standin_reset();  // the USB bus holds no camera at all
    CreateDirectoryA(kOutDir, nullptr);
    wintest::UsbCamDll dll;
    if (!CHECK(dll.loaded())) {
        return wintest::finish("virtual");
    }
    wintest::Api api;
    CHECK(api.resolve(dll).empty());

    CHECK_EQ(api.usb_cam_func_init(), 0);
    int slots[5] = {};
    CHECK_EQ(api.usb_cam_scan_devices(slots), 3);
    for (int i = 0; i < 3; ++i) {
        CHECK_EQ(slots[i], i + 1);
    }
    usb_standin_stats stats{};
    usb_standin_get_stats(&stats);
    CHECK_EQ(stats.contexts, 0);  // libusb was never started: the cameras are the DLL's own

    for (int slot = 1; slot <= 3; ++slot) {
        const std::string where = " [slot " + std::to_string(slot) + "]";
        char model[USB_CAM_NAME_SIZE] = {};
        CHECK_EQ_AT(api.usb_cam_get_model(slot, model), 0, where);
        CHECK_EQ_AT(std::string(model), "UCAM-S200", where);
        int before = 0, after = 0;
        CHECK_EQ_AT(api.usb_cam_get_img_cnt(slot, &before), 0, where);
        CHECK_EQ_AT(api.usb_cam_set_capture(slot), 0, where);
        CHECK_EQ_AT(api.usb_cam_get_img_cnt(slot, &after), 0, where);
        CHECK_EQ_AT(after, before + 1, where + ": capture adds an image");

        // A download into a folder of its own, with Windows separators.
        const std::string dir = std::string(kOutDir) + "\\cam" + std::to_string(slot);
        CreateDirectoryA(dir.c_str(), nullptr);
        char name[USB_CAM_NAME_SIZE] = {};
        CHECK_EQ_AT(api.usb_cam_get_img_file(slot, dir.c_str(), name) > 0, true, where);
        const std::string image = wintest::read_file(dir + "\\100IMAGE\\" + name);
        CHECK_EQ_AT(image.size() > 100 && static_cast<unsigned char>(image[0]) == 0xFF &&
                        static_cast<unsigned char>(image[1]) == 0xD8,
                    true, where + ": a JPEG file was written");

        std::vector<unsigned char> bmp(USB_CAM_BMP_CAPACITY);
        int length = 0;
        CHECK_EQ_AT(api.usb_cam_get_liveview_frame(slot, bmp.data(), &length), 0, where);
        CHECK_EQ_AT(length > 54 && bmp[0] == 'B' && bmp[1] == 'M', true, where + ": a BMP");
    }

    // The firmware check, then a push through the extended call; the camera runs the new version.
    const std::string fw = std::string(kOutDir) + "\\fw.bin";
    write_firmware(fw);
    CHECK_EQ(api.usb_cam_check_upgrade(2, kOutDir, "fw.bin"), 1);
    CHECK_EQ(api.usb_cam_push_file(2, kOutDir, "fw.bin", nullptr, nullptr), USB_CAM_OK);
    char version[USB_CAM_NAME_SIZE] = {};
    CHECK_EQ(api.usb_cam_get_dev_ver(2, version), 0);
    CHECK_EQ(std::string(version), "3.0.0");
    CHECK_EQ(api.usb_cam_check_upgrade(2, kOutDir, "fw.bin"), 0);  // the same version now

    // A fault on cue: the camera unplugged at once is no camera for the next call.
    CHECK_EQ(api.usb_cam_virtual_fault(3, USB_CAM_VIRTUAL_UNPLUG, 0), USB_CAM_OK);
    CHECK_EQ(api.usb_cam_set_capture(3), -99);
    api.usb_cam_func_exit();
    return wintest::finish("virtual");
}
