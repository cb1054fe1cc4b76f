// Export: the scan.
#include "api/boundary.h"
#include "core/library.h"
#include "discovery/scan.h"
#include "usb_cam.h"

// slots goes to scan just as the host gave it, so any null handling belongs there.
extern "C" USB_CAM_API int USB_CAM_CALL usb_cam_scan_devices(int* slots) {
    using namespace usb_cam;
    return entry(0, [slots] { return scan(lib(), slots); });
}
