// The debug log: message text alone, each line guarded by its threshold, written to the library
// object's sink (standard output unless a host chose otherwise). The texts are in log_texts.h.
#pragma once

#include "core/library.h"

namespace usb_cam {

// Thresholds: 1 errors, 2 progress and results, 3 detail.
constexpr int LOG_ERROR = 1;
constexpr int LOG_INFO = 2;
constexpr int LOG_DETAIL = 3;

#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
void dbg_print(Library& library, int level, const char* format, ...);

}  // namespace usb_cam

// Prints to library's log when its level is at least `level`; the level is read without the lock.
#define USB_CAM_LOG(library, level, ...)                         \
    do {                                                         \
        ::usb_cam::Library& log_to_ = (library);                 \
        if (log_to_.log_level() >= (level)) {                    \
            ::usb_cam::dbg_print(log_to_, (level), __VA_ARGS__); \
        }                                                        \
    } while (0)
