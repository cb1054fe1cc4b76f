// Diagnosis: every device of the camera's vendor, where it sits and how far a session with it
// gets, for usb_cam_probe_devices.
#pragma once

#include "usb_cam.h"

namespace usb_cam {

class Library;

// Takes the lock. The count of the vendor's devices, or USB_CAM_E_NO_CAMERA before init; fills
// stack (USB_CAM_NAME_SIZE bytes, may be null) and the first `capacity` reports.
int probe(Library& library, char* stack, usb_cam_device_report* reports, int capacity,
          int timeout_ms);

}  // namespace usb_cam
