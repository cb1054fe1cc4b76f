// usb_cam.dll loaded by full path from a folder that is not the program's, as LabVIEW, .NET
// plug-ins and many host programs load it; the program's own folder holds no libusb-1.0.dll.
//   win_locate <folder> found      libusb-1.0.dll lies beside usb_cam.dll: init loads that one
//   win_locate <folder> missing    none anywhere: init fails with -2 and says where it looked
//   win_locate <folder> foreign    a libusb-1.0.dll that is no libusb: init fails, naming it
//   win_locate <folder> virtual    virtual cameras, no libusb anywhere: they run all the same
#include <windows.h>

#include <string>

#include "api.h"
#include "harness.h"

namespace {

std::string loaded_libusb() {
    HMODULE m = GetModuleHandleA("libusb-1.0.dll");
    if (m == nullptr) {
        return "";
    }
    char path[MAX_PATH] = {};
    GetModuleFileNameA(m, path, sizeof path);
    return path;
}

std::string last_error(const wintest::Api& api) {
    char text[512] = {};
    api.usb_cam_last_error(text, sizeof text);
    return text;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf("usage: win_locate <folder> found|missing|foreign|virtual\n");
        return 2;
    }
    // The folder as Windows names it, whichever slashes ctest gave.
    char full[MAX_PATH] = {};
    GetFullPathNameA(argv[1], sizeof full, full, nullptr);
    const std::string folder = full;
    const std::string mode = argv[2];
    const std::string beside = folder + "\\libusb-1.0.dll";

    wintest::UsbCamDll dll(folder + "\\usb_cam.dll");
    wintest::Api api;
    if (!CHECK(dll.loaded()) || !CHECK(api.resolve(dll).empty())) {
        return wintest::finish("locate");
    }
    CHECK_EQ(loaded_libusb(), std::string());  // nothing of libusb at load time
    api.usb_cam_set_debug_level(0);
    if (mode == "virtual") {
        CHECK_EQ(api.usb_cam_use_virtual_cameras(3, nullptr), USB_CAM_OK);
    }
    const int init = api.usb_cam_func_init();
    const std::string why = last_error(api);
    const int kind = api.usb_cam_last_error_code();
    int slots[5] = {};
    if (mode == "found") {
        CHECK_EQ(init, 0);
        CHECK_EQ(why, std::string());
        if (!CHECK(lstrcmpiA(loaded_libusb().c_str(), beside.c_str()) == 0)) {
            std::printf("  loaded: %s\n", loaded_libusb().c_str());
        }
        CHECK_EQ(api.usb_cam_scan_devices(slots), 0);  // an empty bus
    } else if (mode == "virtual") {
        CHECK_EQ(init, 0);
        CHECK_EQ(api.usb_cam_scan_devices(slots), 3);
        CHECK_EQ(slots[2], 3);
        CHECK_EQ(loaded_libusb(), std::string());
    } else {
        // Init's documented result when the USB context cannot be created, and the reason.
        CHECK_EQ(init, -2);
        CHECK_EQ(kind, USB_CAM_E_NO_CAMERA);
        CHECK_EQ(loaded_libusb(), std::string());
        if (mode == "missing") {
            CHECK(contains(why, "libusb-1.0.dll not found: looked for " + beside + " (error 126)"));
            CHECK(contains(why, "and libusb-1.0.dll on the DLL search path (error 126)"));
        } else {
            CHECK(contains(why, beside + " has no libusb_init"));
        }
        std::printf("locate: init said: %s\n", why.c_str());
        CHECK_EQ(api.usb_cam_scan_devices(slots), 0);  // not initialised: nothing to scan
        // A second init tries again (and fails the same way), rather than remembering.
        CHECK_EQ(api.usb_cam_func_init(), -2);
    }
    api.usb_cam_func_exit();
    dll.unload();
    CHECK_EQ(loaded_libusb(), std::string());
    return wintest::finish("locate");
}
