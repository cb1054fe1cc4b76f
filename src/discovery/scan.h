// Device scan: enumerate, set each camera's clock, keep or assign its slot number.
#pragma once

namespace usb_cam {

class Library;

// The cameras recorded (0 to 5); slots (room for 5, may be null) receives their slot numbers in
// ascending order followed by zeros when one or more were. Takes the lock.
int scan(Library& library, int* slots);

}  // namespace usb_cam
