// A breach the layering check must find: usbcam-sim reaching into the library's backend.
#include "backend/virtual/virtual_backend.h"

int cameras() {
    return 0;
}
