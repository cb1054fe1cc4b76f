// The C boundary. Every export is a shim in this folder: it runs its body through guarded(), so
// no C++ exception (a lock that fails, an allocation that throws) ever leaves the library, and
// turns the internal Status into the results its declaration in include/usb_cam.h documents.
#pragma once

#include "core/status.h"

namespace usb_cam {

// Runs an export's body with no C++ exception leaving it: a failing lock (or anything else
// thrown) becomes the export's failure result.
template <typename R, typename F>
R guarded(R on_failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return on_failure;
    }
}

// The same for exports that return nothing.
template <typename F>
void guarded_void(F&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

// The results of the one-command exports: 0 answered; -1 not sent; -2 no answer; -99 no camera
// could be opened for the slot.
constexpr int ONE_COMMAND_NO_CAMERA = -99;
inline int one_command_result(Status s) {
    switch (s) {
        case Status::Ok:
            return 0;
        case Status::NotSent:
            return -1;
        case Status::NoReply:
            return -2;
        default:
            return ONE_COMMAND_NO_CAMERA;
    }
}

}  // namespace usb_cam
