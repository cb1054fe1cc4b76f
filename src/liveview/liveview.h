// One live-view frame as a ready-made 24-bit BMP, built in the library's working buffers.
#pragma once

#include "core/status.h"

namespace usb_cam {

class Library;

struct FrameResult {
    Status status;  // Ok (also when no frame arrived: length 0); NoBuffer when a conversion
                    // buffer is missing
    int length;     // the BMP's length; 0 when no frame came
};

// Takes one frame from the slot's camera and copies its BMP to bmp (BMP_BUF_SIZE bytes, may be
// null). The caller's buffer is written only with a whole frame that passed its checks.
FrameResult take_liveview_frame(Library& library, int slot, unsigned char* bmp);

}  // namespace usb_cam
