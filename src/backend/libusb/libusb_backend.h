// The backend over libusb 1.0: the only part of the library that includes libusb.h.
#pragma once

#include "backend/backend.h"

namespace usb_cam {

// The process's libusb backend. It lives until the library is unloaded.
Backend& backend_over_libusb();

}  // namespace usb_cam
