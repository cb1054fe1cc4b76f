#include "advice.h"

#include <algorithm>

namespace usbcam {

namespace {

struct Cause {
    const char* in_reason;  // the USB stack's name for the failure, or the library's words
    const char* fix;
};

#if defined(_WIN32)
// On Windows, libusb's access error means another program has the device open.
const char* const kAccessFix =
    "close the program that holds the camera (another usbcam, a vendor tool, a second host "
    "program), then run the command again";
#else
const char* const kAccessFix = kUdevFix;
#endif

const char* const kBusyFix =
    "close the program that holds the camera (another usbcam, a vendor tool, a second host "
    "program), then run the command again";

const Cause kCauses[] = {
    {"could not be detached",
     "unbind the kernel driver that holds the camera's interface (or blacklist it), then replug "
     "the camera"},
    {"LIBUSB_ERROR_ACCESS", kAccessFix},
    {"LIBUSB_ERROR_BUSY", kBusyFix},
#if defined(_WIN32)
    // libusb's names for a device with no driver it can use (no WinUSB).
    {"LIBUSB_ERROR_NOT_SUPPORTED", kWinUsbFix},
    {"LIBUSB_ERROR_NOT_FOUND", kWinUsbFix},
#endif
    {"LIBUSB_ERROR_TIMEOUT",
     "the camera does not answer: power it off and on, or try another cable or USB port"},
    {"LIBUSB_ERROR_NO_DEVICE", "the camera was unplugged: plug it in again"},
    {"LIBUSB_ERROR_IO", "the transfer failed: try another cable or USB port"},
    {"LIBUSB_ERROR_PIPE", "the camera refused the request: power it off and on"},
    {"no slot left", "five cameras are the most one host drives: unplug one"},
};

}  // namespace

std::vector<std::string> fixes_for(const std::string& reason) {
    std::vector<std::pair<size_t, std::string>> found;
    for (const Cause& c : kCauses) {
        for (size_t at = reason.find(c.in_reason); at != std::string::npos;
             at = reason.find(c.in_reason, at + 1)) {
            found.emplace_back(at, c.fix);
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> fixes;
    for (const auto& f : found) {
        if (std::find(fixes.begin(), fixes.end(), f.second) == fixes.end()) {
            fixes.push_back(f.second);
        }
    }
    // A claim that failed because a kernel driver stayed bound names BUSY too: one fix is enough.
    if (reason.find("could not be detached") != std::string::npos) {
        fixes.erase(std::remove(fixes.begin(), fixes.end(), std::string(kBusyFix)), fixes.end());
    }
    return fixes;
}

}  // namespace usbcam
