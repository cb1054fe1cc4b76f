// Every export of include/usb_cam.h, looked up by its plain name in a loaded usb_cam.dll.
// usb_cam_exports.inc is generated from the header at build time (cmake/gen_defs.cmake), so an
// export added to the header is looked up here with no edit.
#pragma once

#include <string>
#include <vector>

#include "harness.h"
#include "usb_cam.h"

namespace wintest {

#if !defined(_WIN64)
// The bytes a 32-bit __stdcall function's arguments take on the stack. It only accepts a
// __stdcall pointer, so it also proves the header declares every export __stdcall.
template <typename R, typename... A>
constexpr int stdcall_bytes(R(__stdcall*)(A...)) {
    return (0 + ... + static_cast<int>((sizeof(A) + 3) / 4 * 4));
}

// The decoration the DLL's .def was generated with must be what the compiler makes of the
// declaration, or the alias `name = name@N` would name a different function. (x64 has no
// decoration and one calling convention: nothing to compare.)
#define USB_CAM_EXPORT(name, bytes)                                                  \
    static_assert(stdcall_bytes(static_cast<decltype(&::name)>(nullptr)) == (bytes), \
                  #name ": the generated .def and the compiler disagree on its stack bytes");
#include "usb_cam_exports.inc"
#undef USB_CAM_EXPORT
#endif

struct Api {
#define USB_CAM_EXPORT(name, bytes) decltype(&::name) name = nullptr;
#include "usb_cam_exports.inc"
#undef USB_CAM_EXPORT

    // Looks every export up; the names the DLL does not have.
    std::vector<std::string> resolve(const UsbCamDll& dll) {
        std::vector<std::string> missing;
#define USB_CAM_EXPORT(name, bytes)           \
    name = dll.get<decltype(&::name)>(#name); \
    if (name == nullptr) {                    \
        missing.push_back(#name);             \
    }
#include "usb_cam_exports.inc"
#undef USB_CAM_EXPORT
        return missing;
    }
};

// The names of all exports, in header order.
inline std::vector<std::string> export_names() {
    return {
#define USB_CAM_EXPORT(name, bytes) #name,
#include "usb_cam_exports.inc"
#undef USB_CAM_EXPORT
    };
}

}  // namespace wintest
