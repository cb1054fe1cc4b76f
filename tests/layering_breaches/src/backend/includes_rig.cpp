// A breach the layering check must find: the library reaching into the test rig.
#include "sim/camera/foreign_device.h"

int plugged() {
    return 0;
}
