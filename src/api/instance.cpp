// The process's one library object.
#include "api/instance.h"

namespace usb_cam {

Library& lib() {
    static Library library;
    return library;
}

}  // namespace usb_cam
