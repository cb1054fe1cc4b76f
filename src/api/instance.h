// The process's one library object. Only the C boundary (and the tests' accessor) reaches it
// here; every layer below takes the object it is given as a Library&.
#pragma once

#include "core/library.h"

namespace usb_cam {

// Built on first use and alive until the library is unloaded, whatever order static objects are
// built in.
Library& lib();

}  // namespace usb_cam
