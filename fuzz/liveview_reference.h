// Whether a live-view frame can be converted and wrapped in the library's buffers, written a
// second time from its description and in 128-bit arithmetic (3 * w * h of two sizes near 2^31
// does not fit 64 bits): the fuzzers' oracle for the frame check.
#pragma once

#include <cstdint>

namespace fuzz {

using Wide = __int128;

inline int64_t ref_bmp_stride(int64_t w) {
    return w <= 0 ? 0 : (3 * w + 3) / 4 * 4;
}

struct FrameNeed {
    Wide frame = 0;  // header and both planes
    Wide bgr = 0;
    Wide bmp = 0;
};

inline FrameNeed frame_need(int64_t w, int64_t h) {
    FrameNeed n;
    // The header's 16 bytes written here again, not taken from protocol/liveview_frame.h: the
    // oracle stays independent of the code it judges.
    n.frame = 16 + Wide(w) * h + Wide(w) * ((h + 1) / 2);
    n.bgr = 3 * Wide(w) * h;
    n.bmp = 54 + Wide(ref_bmp_stride(w)) * h;
    return n;
}

inline bool ref_frame_fits(int64_t w, int64_t h, int64_t announced, int64_t bgr_cap,
                           int64_t bmp_cap) {
    // Any width, odd ones too: the last column of an odd width reads no byte past its row.
    if (w < 0 || h < 0) {
        return false;
    }
    const FrameNeed n = frame_need(w, h);
    return n.frame <= announced && n.bgr <= bgr_cap && n.bmp <= bmp_cap;
}

}  // namespace fuzz
