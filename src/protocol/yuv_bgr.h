// Live-view pixel formats: the camera's semi-planar 4:2:0 frame (a luma plane, then one chroma
// plane of half height with V before U) to 24-bit BGR, and BGR rows to a bottom-up 24-bit BMP.
// Pure functions over caller-owned bytes: no allocation, no state, no output.
#pragma once

#include <cstddef>
#include <cstdint>

namespace usb_cam {

// Converts width x height pixels. `src` is the luma plane (width bytes per row, top row first);
// the chroma plane starts width * height bytes after it and holds one row of width bytes,
// (V, U) pairs, for every two pixel rows. Writes 3 * width * height bytes of B, G, R to `dst`,
// rows top to bottom. Every pixel whose chroma pair lies inside its row equals the camera's
// documented formula evaluated in double, narrowed to float, clamped to 0..255 and truncated.
// The last column of an odd width has no U byte in its row: it takes U = 128 (no colour shift)
// with the row's last V, so nothing past the chroma plane is read. Returns -1 when `src` or
// `dst` is null, otherwise 0; a width or height <= 0 writes nothing.
int yuv_to_bgr(const unsigned char* src, int width, int height, unsigned char* dst);

// The ways the conversion can run. All give the same bytes; yuv_to_bgr and yuv_to_bmp take the
// fastest one the processor offers. Named here so that tests and benchmarks can reach each.
enum class YuvPath { scalar, sse2, ssse3, avx2, avx512bw };

// Every path, slowest first.
constexpr YuvPath YUV_PATHS[] = {YuvPath::scalar, YuvPath::sse2, YuvPath::ssse3, YuvPath::avx2,
                                 YuvPath::avx512bw};

// The path's name as the tests and benchmarks print it: "scalar", "sse2", ...
const char* yuv_path_name(YuvPath path);

// True when this build contains `path` and the processor can run it.
bool yuv_path_available(YuvPath path);

// The path yuv_to_bgr and yuv_to_bmp take on this processor.
YuvPath yuv_fastest_path();

// yuv_to_bgr through one given path; -1 also when the path is not available.
int yuv_to_bgr_path(YuvPath path, const unsigned char* src, int width, int height,
                    unsigned char* dst);

// Size of the BITMAPFILEHEADER plus BITMAPINFOHEADER that start every BMP built here.
constexpr std::size_t BMP_HEADER_BYTES = 54;

// Bytes per stored BMP row: 3 * width rounded up to a multiple of 4; 0 for width <= 0.
std::int64_t bmp_row_stride(int width);

// Writes a complete 24-bit BMP of the width x height BGR pixels at `bgr` (rows top to bottom,
// 3 * width bytes each, no padding) into `dst`: the 54-byte header, then the rows bottom row
// first, each padded with zero bytes to bmp_row_stride(width). Returns the BMP length,
// 54 + stride * height, or -1 when `dst` is null, width or height is negative, `bgr` is null
// while there are pixels, or the BMP does not fit `dst_capacity` bytes (nothing is written then).
// A width or height of 0 gives the 54-byte header alone.
int bmp_build(const unsigned char* bgr, int width, int height, unsigned char* dst,
              std::size_t dst_capacity);

// The conversion and the BMP in one pass: the same bytes as yuv_to_bgr followed by bmp_build,
// without the BGR rows in between. Each row pair is converted straight into its place in the
// bottom-up rows of `dst`, after the header; the padding is zeroed. Returns the BMP length, or
// -1 when `dst` is null, width or height is negative, `src` is null while there are pixels, or
// the BMP does not fit `dst_capacity` bytes (nothing is written then). The source must hold
// the planes liveview_frame_check asks for.
int yuv_to_bmp(const unsigned char* src, int width, int height, unsigned char* dst,
               std::size_t dst_capacity);

// yuv_to_bmp through one given path; -1 also when the path is not available.
int yuv_to_bmp_path(YuvPath path, const unsigned char* src, int width, int height,
                    unsigned char* dst, std::size_t dst_capacity);

// Whether a received live-view frame, whose header gives width and height and whose data request
// delivered `announced_bytes` (header included), can be converted and wrapped without touching
// memory it does not own: the sizes are not negative; the luma and chroma planes the header
// claims, 16 + w * h + w * ceil(h / 2) bytes, all arrived; 3 * w * h fits `bgr_capacity`; and
// 54 + stride * h fits `bmp_capacity`. Odd widths pass (their last column is converted with
// U = 128, see yuv_to_bgr). A width or height of 0 passes: it makes a 54-byte BMP. All products
// are formed in 64 bits.
bool liveview_frame_check(int width, int height, long announced_bytes, std::size_t bgr_capacity,
                          std::size_t bmp_capacity);

}  // namespace usb_cam
