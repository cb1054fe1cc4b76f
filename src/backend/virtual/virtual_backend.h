// The virtual backend: one to five lifelike cameras inside the library, served through the same
// Backend seam as real ones, so the library's sessions and exchanges run unchanged and only the
// transport differs. Off unless a host asks for it (usb_cam_use_virtual_cameras, or
// USB_CAM_VIRTUAL_CAMERAS at init); when off nothing of it runs.
#pragma once

#include <string>
#include <vector>

#include "backend/backend.h"

namespace sim {
class UsbPeer;
}

namespace usb_cam {

// How long a camera that does not answer keeps the host waiting, in place of the 10 s and 30 s
// a real camera's transfers are given: a host's own test must not wait for those.
constexpr unsigned VIRTUAL_TIMEOUT_MS = 100;

class VirtualBackend;

// The process's virtual backend. Configured while the library is not initialised.
VirtualBackend& virtual_backend();
Backend& as_backend(VirtualBackend& backend);

// Cameras (1 to 5), the folder whose sub-folders 1..5 hold each camera's JPEGs ("" for the
// library's own sample images), and the rate of each camera's own link in each direction, in
// 10^6 bytes a second (0: unlimited). Only while not running.
void virtual_configure(VirtualBackend& backend, int count, const std::string& folder,
                       int link_mbps = 0);

// Arms a fault on the camera in `slot` (usb_cam_virtual_fault's codes). USB_CAM_OK,
// USB_CAM_E_NO_CAMERA when no virtual camera has that slot, USB_CAM_E_ARGUMENT for an unknown
// fault or when the virtual backend is not running. The caller holds the library's lock.
int virtual_fault(VirtualBackend& backend, int slot, int fault, int after);

// The test rig's own devices (sim::VirtualCamera, sim::ForeignDevice), served in place of the
// lifelike cameras, so the rig's tests run over this transport too. While on, init makes no
// cameras and exit keeps the devices plugged in; turning it on or off unplugs them all. The
// devices stay the rig's: each must outlive its time on the bus (until serving is turned off).
void virtual_serve_rig(VirtualBackend& backend, bool on);
// Plugs a device in at the next address (2, 3, ...), last in the device list. A device that was
// unplugged comes back at a new address, as on a USB bus.
void virtual_plug(VirtualBackend& backend, sim::UsbPeer& peer);
// Pulls a device out: it is listed no more, and every call on it fails as for a device that is
// gone (LIBUSB_ERROR_NO_DEVICE); the handles still open release and close as they end.
void virtual_unplug(VirtualBackend& backend, const sim::UsbPeer& peer);
// The bus address of a device plugged in now (-1 for one that is not).
int virtual_address_of(VirtualBackend& backend, const sim::UsbPeer& peer);
// The devices plugged in, in the order the device list gives them.
std::vector<sim::UsbPeer*> virtual_listed(VirtualBackend& backend);

}  // namespace usb_cam
