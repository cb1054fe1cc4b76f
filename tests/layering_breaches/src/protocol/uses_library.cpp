// A breach the layering check must find: the camera's formats reaching into the library.
#include "core/library.h"

int slots() {
    return usb_cam::SLOT_COUNT;
}
