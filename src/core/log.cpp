#include "core/log.h"

#include <cstdarg>

namespace usb_cam {

void dbg_print(Library& library, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    library.log(level, format, args);
    va_end(args);
}

}  // namespace usb_cam
