// What the library's results mean to usbcam: one table for every export the subcommands call,
// giving the words that explain a failure and the exit code it ends with.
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
    Push,      // usb_cam_system_upgrade
};

struct LibraryFailure {
    int exit;             // kExitFailed, or kExitHostFile when the host file is at fault
    std::string message;  // "the camera did not answer (-2)"; names host_file when it is blamed
};

// What a failed result of an export means. host_file: the host file the export was to write.
LibraryFailure library_failure(Api api, int result, const std::string& host_file = "");

}  // namespace usbcam
