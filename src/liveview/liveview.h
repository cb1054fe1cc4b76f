// One live-view frame as a ready-made 24-bit BMP, converted straight into the caller's buffer.
#pragma once

#include "core/status.h"

namespace usb_cam {

class Library;

struct FrameResult {
    Status status;  // Ok (also when no frame arrived: length 0); NoBuffer when a conversion
                    // buffer is missing
    int length;     // the BMP's length; 0 when no frame came
};

// Takes one frame from the slot's camera and converts it in one pass into a BMP in bmp
// (BMP_BUF_SIZE bytes; when null, into the library's BMP buffer, for the length alone). The
// caller's buffer is written only with a whole frame that passed its checks.
FrameResult take_liveview_frame(Library& library, int slot, unsigned char* bmp);

}  // namespace usb_cam
