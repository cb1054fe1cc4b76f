// Export: the scan.
#include "api/boundary.h"
#include "core/library.h"
#include "discovery/probe.h"
#include "discovery/scan.h"
#include "usb_cam.h"

// slots goes to scan just as the host gave it, so any null handling belongs there.
extern "C" USB_CAM_API int USB_CAM_CALL usb_cam_scan_devices(int* slots) {
    using namespace usb_cam;
    return entry(0, [slots] { return scan(lib(), slots); });
}

extern "C" USB_CAM_API int USB_CAM_CALL usb_cam_probe_devices(char* stack,
                                                              usb_cam_device_report* reports,
                                                              int capacity, int timeout_ms) {
    using namespace usb_cam;
    return entry(
        USB_CAM_E_NO_CAMERA, [=] { return probe(lib(), stack, reports, capacity, timeout_ms); },
        USB_CAM_E_BUSY);
}
