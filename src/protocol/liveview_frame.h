// The live-view frame as the camera sends it: a 16-byte header (width, height, then 8 bytes the
// host does not read; the camera puts its frame number in the first four), the luma plane and the
// interleaved chroma plane (yuv_bgr.h). Pure format code: no libusb, no globals.
#pragma once

#include <cstdint>

namespace usb_cam {

constexpr int LV_HEADER_SIZE = 16;
constexpr int LV_OFF_WIDTH = 0;
constexpr int LV_OFF_HEIGHT = 4;

struct LiveviewHeader {
    int32_t width = 0;
    int32_t height = 0;
};

// Reads the header from the first LV_HEADER_SIZE bytes of a frame.
inline LiveviewHeader liveview_header_parse(const unsigned char* frame) {
    const auto le32s = [](const unsigned char* p) {
        return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                    static_cast<uint32_t>(p[2]) << 16 |
                                    static_cast<uint32_t>(p[3]) << 24);
    };
    return {le32s(frame + LV_OFF_WIDTH), le32s(frame + LV_OFF_HEIGHT)};
}

}  // namespace usb_cam
