// The live-view colour conversion exactly as the camera's documentation states it, one pixel at
// a time, with no cleverness: products in double, narrowed to float, clamped, truncated toward
// zero. The oracle for the shipped conversion in tests and benchmarks; deliberately slow.
#pragma once

namespace usb_cam {

inline unsigned char reference_channel(double value) {
    const float narrowed = static_cast<float>(value);
    if (narrowed < 0.0f) {
        return 0;
    }
    if (narrowed > 255.0f) {
        return 255;
    }
    return static_cast<unsigned char>(static_cast<int>(narrowed));
}

// One pixel from its luma byte and the raw V and U bytes of its chroma pair, stored B, G, R.
inline void reference_pixel(int luma, int v_byte, int u_byte, unsigned char* bgr) {
    const double y = luma;
    const double v = v_byte - 128;
    const double u = u_byte - 128;
    bgr[0] = reference_channel(y + 1.772 * u);
    bgr[1] = reference_channel(y - 0.344 * u - 0.714 * v);
    bgr[2] = reference_channel(y + 1.402 * v);
}

// The U a pixel takes when its row has no U byte for it: in a row of odd width the last pixel's
// pair would end one byte past the row, and the camera's rule for that pixel is "no colour
// shift", U = 128, with the V byte that does lie in the row.
constexpr int REFERENCE_MISSING_U = 128;

// The whole frame: `src` is the luma plane, the chroma plane follows it (one row of width bytes
// for every two pixel rows).
inline void reference_yuv_to_bgr(const unsigned char* src, int width, int height,
                                 unsigned char* dst) {
    const unsigned char* luma = src;
    const unsigned char* chroma = src + static_cast<long>(width) * height;
    for (int y = 0; y < height; ++y) {
        const unsigned char* chroma_row = chroma + static_cast<long>(y / 2) * width;
        for (int x = 0; x < width; ++x) {
            const int v_at = 2 * (x / 2);
            const int u_at = v_at + 1;
            const int u = u_at < width ? chroma_row[u_at] : REFERENCE_MISSING_U;
            reference_pixel(luma[static_cast<long>(y) * width + x], chroma_row[v_at], u,
                            dst + (static_cast<long>(y) * width + x) * 3);
        }
    }
}

}  // namespace usb_cam
