// The exhaustive check of the live-view conversion, shared by the unit test and the Windows
// program that runs it under Wine: frames that together take every (Y, U, V) triple through a
// pixel whose chroma pair lies in its row, and every (Y, V) through the last column of an odd
// width, each compared with the literal formula of support/yuv_reference.h. Every conversion
// path runs twice, into plain BGR rows and in one pass into a BMP.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/yuv_bgr.h"
#include "support/yuv_reference.h"

namespace usb_cam {

// A conversion under test: the shipped entry point or one path, into BGR rows or a BMP.
struct YuvConverter {
    std::string name;
    bool shipped;
    YuvPath path;
    bool bmp;

    // Converts into `bgr` as top-down BGR rows. A BMP is built in `scratch` and read back, and
    // only a BMP whose header and padding are those bmp_build writes is read back: false
    // otherwise, and for a refused conversion.
    bool operator()(const unsigned char* src, int w, int h, unsigned char* bgr,
                    std::vector<unsigned char>& scratch) const {
        if (!bmp) {
            return (shipped ? yuv_to_bgr(src, w, h, bgr) : yuv_to_bgr_path(path, src, w, h, bgr)) ==
                   0;
        }
        const size_t stride = static_cast<size_t>(bmp_row_stride(w));
        const size_t row = 3 * static_cast<size_t>(w);
        const size_t size = BMP_HEADER_BYTES + stride * static_cast<size_t>(h);
        scratch.assign(size, 0xA5);
        const int built = shipped ? yuv_to_bmp(src, w, h, scratch.data(), size)
                                  : yuv_to_bmp_path(path, src, w, h, scratch.data(), size);
        if (built != static_cast<int>(size)) {
            return false;
        }
        // The header bmp_build writes for this frame (its rows are of no interest here).
        std::vector<unsigned char> want(size);
        const std::vector<unsigned char> zero_rows(row * static_cast<size_t>(h), 0);
        if (bmp_build(zero_rows.data(), w, h, want.data(), size) != built ||
            std::memcmp(scratch.data(), want.data(), BMP_HEADER_BYTES) != 0) {
            return false;
        }
        for (int r = 0; r < h; ++r) {
            const unsigned char* stored =
                scratch.data() + BMP_HEADER_BYTES + stride * static_cast<size_t>(h - 1 - r);
            for (size_t p = row; p < stride; ++p) {
                if (stored[p] != 0) {
                    return false;
                }
            }
            std::memcpy(bgr + row * static_cast<size_t>(r), stored, row);
        }
        return true;
    }
};

// How GoogleTest names a converter in its messages.
inline void PrintTo(const YuvConverter& c, std::ostream* os) {
    *os << c.name;
}

// The shipped entry points and every path this build and processor can run, each both ways.
inline std::vector<YuvConverter> available_yuv_converters() {
    std::vector<YuvConverter> all;
    for (bool bmp : {false, true}) {
        const std::string suffix = bmp ? "_bmp" : "";
        all.push_back({"shipped" + suffix, true, yuv_fastest_path(), bmp});
        for (YuvPath p : YUV_PATHS) {
            if (yuv_path_available(p)) {
                all.push_back({yuv_path_name(p) + suffix, false, p, bmp});
            }
        }
    }
    return all;
}

// The exhaustive frames, by number.
//
// Frames 0-255 (512 x 128): in frame c, chroma pair k of every chroma row is (V = k,
// U = (c + k) mod 256), and luma is 2 * row + (column & 1), so each pair's 2 x 2 block over the
// 64 chroma rows takes every Y once. V and U vary from lane to lane and Y from pixel to pixel of
// a pair and from row to row, so a lane or row mix-up shows as well as a wrong value.
//
// Frames 256-511 (129 x 256, odd): the last column, which has no U byte, takes V = (c + j) mod
// 256 in chroma row j and Y = its row number, so over the 256 frames it meets every (Y, V). The
// 128 columns before it repeat the pattern above, so two vector blocks of every width and the
// scalar tail run ahead of it.
struct YuvExhaustiveFrames {
    static constexpr int COUNT = 512;

    static int width(int n) { return n < 256 ? 512 : 129; }
    static int height(int n) { return n < 256 ? 128 : 256; }

    static void fill(int n, std::vector<unsigned char>& src) {
        const int w = width(n), h = height(n), c = n & 255;
        src.assign(static_cast<size_t>(w) * h + static_cast<size_t>(w) * ((h + 1) / 2), 0);
        unsigned char* chroma = src.data() + static_cast<size_t>(w) * h;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const bool last_odd = w % 2 != 0 && x == w - 1;
                src[static_cast<size_t>(y) * w + x] =
                    static_cast<unsigned char>(last_odd ? y : 2 * y + (x & 1));
            }
        }
        for (int j = 0; j < (h + 1) / 2; ++j) {
            unsigned char* row = chroma + static_cast<size_t>(j) * w;
            for (int k = 0; 2 * k + 1 < w; ++k) {
                row[2 * k] = static_cast<unsigned char>(k);
                row[2 * k + 1] = static_cast<unsigned char>((c + k) & 255);
            }
            if (w % 2 != 0) {
                row[w - 1] = static_cast<unsigned char>((c + j) & 255);
            }
        }
    }
};

// Calls visit(src, w, h, want) for every exhaustive frame, `want` being the formula's BGR bytes
// (the slow reference runs once per frame); stops early when visit returns false.
template <typename Visit>
void for_each_exhaustive_frame(Visit visit) {
    std::vector<unsigned char> src, want;
    for (int n = 0; n < YuvExhaustiveFrames::COUNT; ++n) {
        const int w = YuvExhaustiveFrames::width(n), h = YuvExhaustiveFrames::height(n);
        YuvExhaustiveFrames::fill(n, src);
        want.resize(3 * static_cast<size_t>(w) * h);
        reference_yuv_to_bgr(src.data(), w, h, want.data());
        if (!visit(src.data(), w, h, want.data())) {
            return;
        }
    }
}

// Where `got` first differs from `want` (both 3 * w * h BGR bytes of the frame in `src`), as
// the luma and chroma inputs of that pixel; "" when they are equal.
inline std::string yuv_first_difference(const unsigned char* src, int w, int h,
                                        const unsigned char* got, const unsigned char* want) {
    const size_t n = 3 * static_cast<size_t>(w) * h;
    size_t i = 0;
    while (i < n && got[i] == want[i]) {
        ++i;
    }
    if (i == n) {
        return "";
    }
    const int px = static_cast<int>(i / 3), x = px % w, y = px / w;
    const unsigned char* chroma_row = src + static_cast<size_t>(w) * h + (y / 2) * w;
    const int v_at = 2 * (x / 2);
    char text[200];
    std::snprintf(text, sizeof text,
                  "%dx%d pixel (%d, %d): Y=%d V=%d U=%s%d channel %c: got %d, formula gives %d", w,
                  h, x, y, src[px], chroma_row[v_at], v_at + 1 < w ? "" : "none, taken as ",
                  v_at + 1 < w ? chroma_row[v_at + 1] : REFERENCE_MISSING_U, "BGR"[i % 3], got[i],
                  want[i]);
    return text;
}

}  // namespace usb_cam
