#include "results.h"

#include <cctype>

#include "cli.h"
#include "host_files.h"
#include "usb_cam.h"

namespace usbcam {
namespace {

constexpr int kAnyOther = 1;  // no failure result is positive: the row for every other result

struct Meaning {
    Api api;
    int result;
    int exit;
    // " ({})" stands for the result. kExitHostFile: the host file's name and the reason follow.
    const char* text;
};

// The rows of an export go from its particular results to the row for any other one; a result
// no row names is "failed (<result>)".
constexpr Meaning kMeanings[] = {
    {Api::Init, -2, kExitFailed, "cannot start USB: libusb could not be initialised"},
    {Api::Init, kAnyOther, kExitFailed, "the library could not allocate its buffers ({})"},
    {Api::Exchange, -1, kExitFailed, "the request could not be sent ({})"},
    {Api::Exchange, -2, kExitFailed, "the camera did not answer ({})"},
    {Api::Exchange, -99, kExitFailed, "the camera could not be opened ({})"},
    {Api::Download, -1, kExitFailed, "the camera could not be opened ({})"},
    {Api::Download, -2, kExitFailed, "the request could not be sent ({})"},
    {Api::Download, -3, kExitFailed, "the camera sent no usable answer ({})"},
    {Api::Download, kAnyOther, kExitFailed, "the camera announced {} bytes"},
    {Api::Listing, -11, kExitFailed,
     "the camera does not list its directories (its version string is longer than 16 "
     "characters)"},
    {Api::Log, -3, kExitHostFile, "cannot write "},
    {Api::Log, -4, kExitFailed, "the camera sent no log ({})"},
    {Api::Log, kAnyOther, kExitFailed, "the camera could not be opened ({})"},
    {Api::LiveView, kAnyOther, kExitFailed, "the library's live-view buffers are missing ({})"},
    {Api::Push, USB_CAM_E_NO_CAMERA, kExitFailed, "the camera could not be opened"},
    {Api::Push, USB_CAM_E_HOST_FILE, kExitHostFile, "cannot read "},
    {Api::Push, USB_CAM_E_ARGUMENT, kExitHostFile, "cannot push "},
    {Api::Push, USB_CAM_E_TRANSFER, kExitFailed, "the push failed"},
    {Api::Push, USB_CAM_E_REFUSED, kExitFailed, "the camera refused the push"},
    {Api::Push, USB_CAM_E_CANCELLED, kExitInterrupted, "the push was abandoned at Ctrl-C"},
    {Api::Push, USB_CAM_E_BUSY, kExitFailed, "the library is busy"},
};

// "slot 2: reply to command 56 failed" gives "reply to command 56 failed".
std::string without_slot(const std::string& text) {
    const std::string slot = "slot ";
    if (text.compare(0, slot.size(), slot) != 0) {
        return text;
    }
    size_t at = slot.size();
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
        ++at;
    }
    if (at == slot.size() || text.compare(at, 2, ": ") != 0) {
        return text;
    }
    return text.substr(at + 2);
}

// A host file at fault: the library's words when it names the file by what it did to it
// ("open photos/cam.log: No such file or directory" gives "cannot open photos/cam.log: ..."),
// else the row's words, the file and why.
std::string host_file_message(const std::string& text, const std::string& file,
                              const std::string& reason) {
    if (reason.empty()) {
        return text + file + why_unwritable(file);
    }
    const size_t named = reason.find(" " + file + ": ");
    if (!file.empty() && named != std::string::npos && reason.find(' ') == named) {
        return "cannot " + reason;
    }
    return text + file + ": " + reason;
}

// The exit code of a failure of this kind (USB_CAM_E_*); row_exit, the row's own, when the
// library gave no kind.
int exit_for_kind(int kind, int row_exit) {
    switch (kind) {
        case USB_CAM_E_HOST_FILE:
            return kExitHostFile;
        case USB_CAM_E_CANCELLED:
            return kExitInterrupted;
        case USB_CAM_E_ARGUMENT:  // a file too large, a path or name too long: the host file
            return row_exit == kExitHostFile ? kExitHostFile : kExitFailed;
        case USB_CAM_OK:
            return row_exit;
        default:
            return kExitFailed;
    }
}

}  // namespace

std::string library_reason() {
    char text[512] = {};
    if (usb_cam_last_error(text, sizeof text) <= 0) {
        return {};
    }
    return without_slot(text);
}

std::string with_reason(const std::string& message, const std::string& reason) {
    if (reason.empty()) {
        return message;
    }
    // What the message says before any "(code)" it ends with.
    const size_t code = message.rfind(" (");
    const std::string says = code == std::string::npos ? message : message.substr(0, code);
    if (reason.compare(0, says.size(), says) == 0) {
        return reason;
    }
    return message + ": " + reason;
}

LibraryFailure library_failure(Api api, int result, const std::string& host_file) {
    const std::string reason = library_reason();
    // The exit code follows the kind of the failure, never its words.
    const int kind = usb_cam_last_error_code();
    // A setting the library refused at init (USB_CAM_VIRTUAL_CAMERAS=9) is the whole story: the
    // row's words would blame USB.
    if (api == Api::Init && kind == USB_CAM_E_ARGUMENT && !reason.empty()) {
        return {kExitFailed, reason};
    }
    for (const Meaning& m : kMeanings) {
        if (m.api != api || (m.result != result && m.result != kAnyOther)) {
            continue;
        }
        const int exit = exit_for_kind(kind, m.exit);
        if (m.exit == kExitHostFile) {
            return {exit, host_file_message(m.text, host_file, reason)};
        }
        std::string message = m.text;
        const size_t at = message.find("{}");
        if (at != std::string::npos) {
            message.replace(at, 2, std::to_string(result));
        }
        return {exit, with_reason(message, reason)};
    }
    return {exit_for_kind(kind, kExitFailed),
            with_reason("failed (" + std::to_string(result) + ")", reason)};
}

}  // namespace usbcam
