// A breach the layering check must find: libusb called outside the backend.
#include <libusb.h>
int count_devices(libusb_context* ctx, libusb_device*** list) {
    return static_cast<int>(libusb_get_device_list(ctx, list));
}
