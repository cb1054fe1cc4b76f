// What the library's results mean to usbcam: one table for every export the subcommands call,
// giving the words that explain a failure and the exit code it ends with, and the library's own
// reason for the failure (usb_cam_last_error) joined to them.
#pragma once

#include <string>

namespace usbcam {

// The exports that share a meaning for their results.
enum class Api {
    Init,      // usb_cam_func_init
    Exchange,  // one command and its answer: the control commands and the status reads
    Download,  // usb_cam_get_img_file, usb_cam_get_img_data, usb_cam_get_img_package
    Listing,   // usb_cam_get_img_dir_info
    Log,       // usb_cam_get_log_file
    LiveView,  // usb_cam_get_liveview_frame
    Push,      // usb_cam_push_file
};

struct LibraryFailure {
    int exit;             // kExitFailed, or kExitHostFile when the host file is at fault
    std::string message;  // "the camera did not answer (-2): reply to command 56 failed (...)"
};

// The library's reason for this thread's most recent failed call, without the "slot N: " it
// starts with when it names a camera (usbcam's messages name the slot themselves); "" when the
// call succeeded or gave no reason. Read it straight after the call: the next call of any
// export clears it.
std::string library_reason();

// "message: reason"; message alone when there is no reason, and the reason alone when it
// starts with what the message says (the library's words are the more precise).
std::string with_reason(const std::string& message, const std::string& reason);

// What a failed result of an export means, with the library's reason for it: call it straight
// after the failed call. host_file: the host file the export was to read or write.
LibraryFailure library_failure(Api api, int result, const std::string& host_file = "");

}  // namespace usbcam
