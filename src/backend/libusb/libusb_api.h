// The libusb functions the backend calls, reached through one table. On Linux the table holds
// the functions the library links against; on Windows usb_cam.dll imports no libusb at load time
// and fills the table at init from the libusb-1.0.dll it finds: first in its own folder (a host
// may load usb_cam.dll by full path from anywhere), then on the DLL search path. Virtual cameras
// never reach this table, so they need no libusb at all.
//
// To call another libusb function, add one line to USB_CAM_LIBUSB_FUNCTIONS: the table gains a
// member of the function's own type (calling convention included) and the Windows loader looks
// it up by its plain name. (The stand-in libusb of the Wine suites must export it too:
// cmake/libusb-1.0.def.)
#pragma once

#include <libusb.h>

#include <string>

namespace usb_cam {

// X(name) for every libusb function the backend calls.
#define USB_CAM_LIBUSB_FUNCTIONS(X)           \
    X(libusb_init)                            \
    X(libusb_exit)                            \
    X(libusb_set_option)                      \
    X(libusb_error_name)                      \
    X(libusb_get_device_list)                 \
    X(libusb_free_device_list)                \
    X(libusb_get_device_descriptor)           \
    X(libusb_get_device_address)              \
    X(libusb_get_config_descriptor)           \
    X(libusb_free_config_descriptor)          \
    X(libusb_open)                            \
    X(libusb_close)                           \
    X(libusb_get_configuration)               \
    X(libusb_set_configuration)               \
    X(libusb_kernel_driver_active)            \
    X(libusb_detach_kernel_driver)            \
    X(libusb_claim_interface)                 \
    X(libusb_release_interface)               \
    X(libusb_bulk_transfer)                   \
    X(libusb_alloc_transfer)                  \
    X(libusb_free_transfer)                   \
    X(libusb_submit_transfer)                 \
    X(libusb_handle_events_timeout_completed) \
    X(libusb_get_bus_number)                  \
    X(libusb_get_port_numbers)                \
    X(libusb_get_device_speed)                \
    X(libusb_get_version)

struct LibusbApi {
#define USB_CAM_LIBUSB_MEMBER(name) decltype(&::name) name = nullptr;
    USB_CAM_LIBUSB_FUNCTIONS(USB_CAM_LIBUSB_MEMBER)
#undef USB_CAM_LIBUSB_MEMBER
    void* module = nullptr;  // the loaded libusb-1.0.dll (Windows)
};

// Fills *api with every function of the list. False when libusb is not there or lacks one of
// them: *why then says where it looked and what it found, and *api is left empty.
bool load_libusb(LibusbApi* api, std::string* why);
// Empties *api, letting go of the libusb-1.0.dll load_libusb loaded. After libusb_exit only.
void unload_libusb(LibusbApi* api);

}  // namespace usb_cam
