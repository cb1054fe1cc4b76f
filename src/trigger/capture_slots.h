// The synchronized trigger: one capture request to each of several cameras, all sent before any
// reply is awaited, now or at an instant of this computer's clock with the cameras armed ahead.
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

// The farthest ahead an instant may lie: the slots' locks (in serial mode the library's one
// lock) are held from the arming to the fire, and every other call on those cameras waits.
constexpr int64_t MAX_ARMED_US = 60 * 1000000LL;

// An instant to fire at: microseconds since the Unix epoch on this computer's clock, and, once
// fired, the steady-clock moment it stands for (the time base of Fired::sent_at_us). For an
// instant already past when the cameras were armed, that moment lies back by the lateness.
struct Instant {
    int64_t wall_us = 0;
    int64_t steady_us = 0;
};

// Takes the named slots' locks (the serial lock first in serial mode), opens and claims every
// camera, waits for `at` when there is one, submits every request in one batch, then every reply
// read in a second, then releases and closes them all. `slots` holds `count` distinct slots of
// 1..5 (the caller checked them).
void capture_slots(Library& library, const int* slots, int count, Fired* out,
                   Instant* at = nullptr);

}  // namespace usb_cam
