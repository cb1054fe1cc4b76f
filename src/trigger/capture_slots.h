// The synchronized trigger: one capture request to each of several cameras, all sent before any
// reply is awaited.
#pragma once

#include <cstdint>

#include "core/library.h"
#include "core/status.h"

namespace usb_cam {

// What became of one camera of a trigger: its session's Status as usb_cam_set_capture reports it
// (Ok, NotSent, NoReply, NoCamera) and when its request completed.
struct Fired {
    Status status = Status::NoCamera;
    int64_t sent_at_us = -1;  // steady-clock microseconds; -1 when the request did not go out
};

// Takes the named slots' locks (the serial lock first in serial mode), opens and claims every
// camera, submits every request in one batch, then every reply read in a second, then releases
// and closes them all. `slots` holds `count` distinct slots of 1..5 (the caller checked them).
void capture_slots(Library& library, const int* slots, int count, Fired* out);

}  // namespace usb_cam
