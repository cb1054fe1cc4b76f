// A breach the layering check must find: a virtual camera reaching up into the library core.
#include "core/session.h"

int sessions() {
    return 0;
}
