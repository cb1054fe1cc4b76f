// What to do about a camera that cannot be used: the fix for each reason the library gives (the
// scan's text in usb_cam_last_error, a probe report's reason), in the words a user can act on.
#pragma once

#include <string>
#include <vector>

namespace usbcam {

// The command that installs the udev rule on Linux and applies it to cameras plugged in, and
// how a Windows user binds WinUSB to the camera.
inline constexpr const char* kUdevFix =
    "add the udev rule: sudo cp 70-usb-cam.rules /etc/udev/rules.d/ (the libusbcam0 package "
    "installs it), then sudo udevadm control --reload-rules && sudo udevadm trigger "
    "--action=add --subsystem-match=usb";
inline constexpr const char* kWinUsbFix =
    "install the WinUSB driver: pnputil /add-driver usb_cam_winusb.inf /install in an "
    "administrator's prompt (or Zadig: WinUSB for 2A2A:2626), then replug the camera";

// The fixes a reason calls for, each once, in the order the reason names the failures; empty
// when the reason names nothing a user can fix.
std::vector<std::string> fixes_for(const std::string& reason);

}  // namespace usbcam
