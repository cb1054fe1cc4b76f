// The host system's sleep.
#include "core/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace usb_cam {

void sleep_ms(unsigned ms) {
#ifdef _WIN32
    Sleep(ms);
#else
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
#endif
}

}  // namespace usb_cam
