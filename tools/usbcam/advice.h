// What to do about a camera that cannot be used: the fix for each reason the library gives (the
// scan's text in usb_cam_last_error, a probe report's reason), in the words a user can act on.
#pragma once

#include <string>
#include <vector>

namespace usbcam {

// The command that installs the udev rule on Linux and applies it to cameras plugged in.
extern const char* const kUdevFix;
// How a Windows user binds WinUSB to the camera.
extern const char* const kWinUsbFix;

// The fixes a reason calls for, each once, in the order the reason names the failures; empty
// when the reason names nothing a user can fix.
std::vector<std::string> fixes_for(const std::string& reason);

}  // namespace usbcam
