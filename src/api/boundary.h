// The C boundary. Every export is a shim in this folder: it enters through entry(), which clears
// the thread's last error and runs the body so that no C++ exception (a lock that fails, a call
// from inside a callback, an allocation that throws) ever leaves the library, and turns the
// internal Status into the results its declaration in include/usb_cam.h documents.
#pragma once

#include "api/instance.h"
#include "core/last_error.h"
#include "core/library.h"
#include "core/status.h"

namespace usb_cam {

// Runs a body with no C++ exception leaving it: a failing lock (or anything else thrown) becomes
// the given failure result. Exports that run several sessions guard each one on its own, so one
// that fails does not keep the next from running.
// A call from inside one of the host's callbacks gives on_busy (on_failure unless told).
template <typename R, typename F>
R guarded(R on_failure, F&& body, R on_busy) noexcept {
    try {
        return body();
    } catch (const ReentrantCall&) {
        return on_busy;
    } catch (...) {
        set_last_error_if_none(ErrorKind::NoCamera, "the call failed inside the library");
        return on_failure;
    }
}
template <typename R, typename F>
R guarded(R on_failure, F&& body) noexcept {
    return guarded(on_failure, body, on_failure);
}

// An export's entry: the thread's last error cleared, then the guarded body.
template <typename R, typename F>
R entry(R on_failure, F&& body, R on_busy) noexcept {
    clear_last_error();
    return guarded(on_failure, body, on_busy);
}
template <typename R, typename F>
R entry(R on_failure, F&& body) noexcept {
    return entry(on_failure, body, on_failure);
}

// The same for exports that return nothing.
template <typename F>
void entry_void(F&& body) noexcept {
    clear_last_error();
    try {
        body();
    } catch (...) {
        set_last_error_if_none(ErrorKind::NoCamera, "the call failed inside the library");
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
