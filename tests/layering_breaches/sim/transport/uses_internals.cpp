// A breach the layering check must find: the test rig reaching past the library's public
// surface into its internals.
#include "core/library.h"

int slots() {
    return usb_cam::SLOT_COUNT;
}
