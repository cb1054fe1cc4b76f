// The result codes of a host's USB stack for an emulated device, and their names: libusb's codes
// and libusb's own names, so an error text reads the same whichever transport served the call.
#pragma once

namespace usb_cam {

// libusb's result codes.
constexpr int USB_SUCCESS = 0;
constexpr int USB_ERROR_IO = -1;
constexpr int USB_ERROR_INVALID_PARAM = -2;
constexpr int USB_ERROR_ACCESS = -3;
constexpr int USB_ERROR_NO_DEVICE = -4;
constexpr int USB_ERROR_NOT_FOUND = -5;
constexpr int USB_ERROR_BUSY = -6;
constexpr int USB_ERROR_TIMEOUT = -7;
constexpr int USB_ERROR_PIPE = -9;
constexpr int USB_ERROR_NOT_SUPPORTED = -12;
constexpr int USB_ERROR_OTHER = -99;

inline const char* usb_error_name(int code) {
    switch (code) {
        case 0:
            return "LIBUSB_SUCCESS";
        case -1:
            return "LIBUSB_ERROR_IO";
        case -2:
            return "LIBUSB_ERROR_INVALID_PARAM";
        case -3:
            return "LIBUSB_ERROR_ACCESS";
        case -4:
            return "LIBUSB_ERROR_NO_DEVICE";
        case -5:
            return "LIBUSB_ERROR_NOT_FOUND";
        case -6:
            return "LIBUSB_ERROR_BUSY";
        case -7:
            return "LIBUSB_ERROR_TIMEOUT";
        case -8:
            return "LIBUSB_ERROR_OVERFLOW";
        case -9:
            return "LIBUSB_ERROR_PIPE";
        case -10:
            return "LIBUSB_ERROR_INTERRUPTED";
        case -11:
            return "LIBUSB_ERROR_NO_MEM";
        case -12:
            return "LIBUSB_ERROR_NOT_SUPPORTED";
        case -99:
            return "LIBUSB_ERROR_OTHER";
        default:
            return "**UNKNOWN**";
    }
}

}  // namespace usb_cam
