// A breach the layering check must find: usbcam reaching past the public header into the
// library's internals.
#include "core/exchange.h"

int chunk() {
    return 0;
}
