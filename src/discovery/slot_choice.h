// Which slot a camera found by a scan gets: pure, on the slots the scan has handed out so far.
#pragma once

#include "core/library.h"

namespace usb_cam {

struct SlotChoice {
    int slot;       // 1 to SLOT_COUNT, or 0: every slot is taken, the camera gets none
    bool renumber;  // the camera is told its new number (it did not hold this one)
};

// A camera that answered the slot query with `number` keeps that slot when it names one and no
// other camera of this scan took it; any other camera takes the lowest free slot and is told so.
// `used` is indexed by slot (entry 0 unused).
inline SlotChoice choose_slot(int number, const int (&used)[SLOT_COUNT + 1]) {
    if (slot_in_range(number) && used[number] == 0) {
        return {number, false};
    }
    for (int i = 1; i <= SLOT_COUNT; ++i) {
        if (used[i] == 0) {
            return {i, true};
        }
    }
    return {0, false};
}

}  // namespace usb_cam
