// The live-view frame: its header against the bytes that arrived, the conversion and the BMP.
//
// Input: a flags byte, the 16-byte frame header (width, height, 8 unread bytes), then plane
// bytes. Flags bit 0: the plane bytes repeat to fill the planes the header claims, and the
// announced count is that size plus ((flags >> 1) & 7) - 4; otherwise the announced count is what
// the input holds. Bits 4..5: the buffers measured against: 0 the library's, 1 exactly what the
// frame needs, 2 one byte short for the pixels, 3 one byte short for the BMP.
//
// What must hold: the frame check accepts exactly the frames whose planes all arrived and whose
// pixels and BMP fit the buffers (computed here a second time, in 64 bits); on an accepted frame
// the conversion reads only the planes and writes only 3 * w * h bytes (the buffers are exactly
// that large, so anything else is a sanitizer report), every conversion path gives the bytes of
// the documented formula (for odd widths, U = 128 in the last column), the BMP has the
// documented header, bottom-up rows and zero padding, or is refused without a byte written when
// it does not fit, and the one-pass BMP equals the conversion followed by the BMP on every path.
#include <algorithm>
#include <memory>
#include <vector>

#include "protocol/cmd_block.h"
#include "protocol/liveview_frame.h"
#include "core/test_access.h"
#include "fuzz_support.h"
#include "protocol/yuv_bgr.h"
#include "liveview_reference.h"
#include "support/yuv_reference.h"

using namespace usb_cam;

namespace {

constexpr int64_t kMaxExpanded = 1024 * 1024;  // planes the input may be stretched to

using fuzz::frame_need;
using fuzz::FrameNeed;
using fuzz::ref_bmp_stride;
using fuzz::Wide;

void check_bmp(const unsigned char* bgr, int w, int h, size_t cap) {
    const int64_t want = 54 + ref_bmp_stride(w) * h;
    fuzz::Fenced out(cap);
    out.arm();
    const int rc = bmp_build(bgr, w, h, out.data(), cap);
    FUZZ_CHECK(out.fences_intact(), "bmp_build wrote past its buffer");
    if (want > static_cast<int64_t>(cap)) {
        FUZZ_CHECK(rc == -1 && out.untouched(0, cap), "a BMP that does not fit: %d", rc);
        return;
    }
    FUZZ_CHECK(rc == want, "BMP length %d, expected %lld", rc, static_cast<long long>(want));
    const uint8_t* b = out.data();
    FUZZ_CHECK(b[0] == 'B' && b[1] == 'M' && get_le32(b + 2) == static_cast<uint32_t>(want) &&
                   get_le32(b + 10) == 54 && get_le32(b + 14) == 40 && get_le32s(b + 18) == w &&
                   get_le32s(b + 22) == h && b[26] == 1 && b[27] == 0 && b[28] == 24 &&
                   b[29] == 0 && get_le32(b + 30) == 0 &&
                   get_le32(b + 34) == static_cast<uint32_t>(want - 54),
               "BMP header of %dx%d", w, h);
    const size_t row = 3 * static_cast<size_t>(w);
    const size_t stride = static_cast<size_t>(ref_bmp_stride(w));
    for (int r = 0; r < h && row > 0; ++r) {
        const uint8_t* stored = b + 54 + stride * static_cast<size_t>(h - 1 - r);
        FUZZ_CHECK(std::memcmp(stored, bgr + row * static_cast<size_t>(r), row) == 0,
                   "BMP row of frame row %d", r);
        for (size_t p = row; p < stride; ++p) {
            FUZZ_CHECK(stored[p] == 0, "padding byte of frame row %d", r);
        }
    }
}

// The one-pass BMP, on the shipped path and (for frames of up to 64 Ki pixels) every other,
// gives the bytes of the conversion followed by bmp_build, in a buffer of exactly its length;
// one byte less is refused without a byte written.
void check_one_pass(const unsigned char* src, const unsigned char* bgr, int w, int h, size_t len) {
    std::unique_ptr<unsigned char[]> want(new unsigned char[len]);
    FUZZ_CHECK(bmp_build(bgr, w, h, want.get(), len) == static_cast<int>(len), "BMP of %dx%d", w,
               h);
    fuzz::Fenced out(len);
    out.arm();
    FUZZ_CHECK(yuv_to_bmp(src, w, h, out.data(), len) == static_cast<int>(len) &&
                   out.fences_intact() && std::memcmp(out.data(), want.get(), len) == 0,
               "one-pass BMP of %dx%d", w, h);
    const bool small = static_cast<size_t>(w) * static_cast<size_t>(h) <= 64 * 1024;
    for (YuvPath p : YUV_PATHS) {
        if (!small || !yuv_path_available(p)) {
            continue;
        }
        out.arm();
        FUZZ_CHECK(yuv_to_bmp_path(p, src, w, h, out.data(), len) == static_cast<int>(len) &&
                       out.fences_intact() && std::memcmp(out.data(), want.get(), len) == 0,
                   "one-pass BMP of %dx%d on path %s", w, h, yuv_path_name(p));
    }
    fuzz::Fenced short_out(len - 1);
    short_out.arm();
    FUZZ_CHECK(yuv_to_bmp(src, w, h, short_out.data(), len - 1) == -1 &&
                   short_out.untouched(0, len - 1) && short_out.fences_intact(),
               "a one-pass BMP that does not fit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Script in(data, size);
    const uint8_t flags = in.u8();
    unsigned char header[LV_HEADER_SIZE];
    in.fill(header, sizeof(header));
    std::vector<uint8_t> planes;
    in.bytes(in.remaining(), planes);

    const LiveviewHeader parsed = liveview_header_parse(header);
    const int w = parsed.width;
    const int h = parsed.height;
    const FrameNeed need = frame_need(w, h);
    // Small frames only for the exact-buffer modes and the stretched planes.
    const bool small = w >= 0 && h >= 0 && need.frame - LV_HEADER_SIZE <= kMaxExpanded;

    const bool stretch = (flags & 1) != 0 && small;
    const int64_t announced = stretch ? static_cast<int64_t>(need.frame) + ((flags >> 1) & 7) - 4
                                      : LV_HEADER_SIZE + static_cast<int64_t>(planes.size());

    int64_t bgr_cap = static_cast<int64_t>(BGR_BUF_SIZE);
    int64_t bmp_cap = static_cast<int64_t>(BMP_BUF_SIZE);
    switch (small ? (flags >> 4) & 3 : 0) {
        case 1:
            bgr_cap = static_cast<int64_t>(need.bgr);
            bmp_cap = static_cast<int64_t>(need.bmp);
            break;
        case 2:
            bgr_cap = static_cast<int64_t>(need.bgr) - 1;
            bmp_cap = static_cast<int64_t>(need.bmp);
            break;
        case 3:
            bgr_cap = static_cast<int64_t>(need.bgr);
            bmp_cap = static_cast<int64_t>(need.bmp) - 1;
            break;
        default:
            break;
    }
    const bool caps_valid = bgr_cap >= 0 && bmp_cap >= 0;
    if (caps_valid) {
        const bool ok =
            liveview_frame_check(w, h, static_cast<long>(announced), static_cast<size_t>(bgr_cap),
                                 static_cast<size_t>(bmp_cap));
        FUZZ_CHECK(ok == fuzz::ref_frame_fits(w, h, announced, bgr_cap, bmp_cap),
                   "frame check of %dx%d with %lld bytes: %d", w, h,
                   static_cast<long long>(announced), ok);
        if (!ok || need.bgr > static_cast<Wide>(BGR_BUF_SIZE)) {
            return 0;
        }
    } else {
        return 0;
    }

    // Exactly the bytes that arrived after the header, and exactly the pixels: the conversion
    // may touch nothing else.
    const size_t src_len = static_cast<size_t>(announced - LV_HEADER_SIZE);
    std::unique_ptr<unsigned char[]> src(new unsigned char[src_len > 0 ? src_len : 1]);
    if (!stretch) {
        std::copy(planes.begin(), planes.begin() + static_cast<std::ptrdiff_t>(src_len), src.get());
    } else if (planes.empty()) {
        std::memset(src.get(), 0x80, src_len);
    } else {
        for (size_t off = 0; off < src_len; off += planes.size()) {
            std::memcpy(src.get() + off, planes.data(), std::min(planes.size(), src_len - off));
        }
    }
    const size_t pixels = static_cast<size_t>(need.bgr);
    std::unique_ptr<unsigned char[]> bgr(new unsigned char[pixels > 0 ? pixels : 1]);
    FUZZ_CHECK(yuv_to_bgr(src.get(), w, h, bgr.get()) == 0, "conversion refused a valid frame");

    if (pixels > 0 && pixels <= 3 * 64 * 1024) {
        std::vector<unsigned char> ref(pixels > 0 ? pixels : 1);
        reference_yuv_to_bgr(src.get(), w, h, ref.data());
        FUZZ_CHECK(std::memcmp(ref.data(), bgr.get(), pixels) == 0,
                   "conversion of %dx%d differs from the formula", w, h);
    }
    // Every path on the same frame. The scalar one, traced compare by compare, only on frames
    // of up to 64 Ki pixels: a row's length is what the vector paths depend on, not the count.
    for (YuvPath p : YUV_PATHS) {
        if (!yuv_path_available(p) || (p == YuvPath::scalar && pixels > 3 * 64 * 1024)) {
            continue;
        }
        std::unique_ptr<unsigned char[]> other(new unsigned char[pixels > 0 ? pixels : 1]);
        FUZZ_CHECK(yuv_to_bgr_path(p, src.get(), w, h, other.get()) == 0, "path %d refused",
                   static_cast<int>(p));
        FUZZ_CHECK(std::memcmp(other.get(), bgr.get(), pixels) == 0, "path %d differs on %dx%d",
                   static_cast<int>(p), w, h);
    }

    check_bmp(bgr.get(), w, h, static_cast<size_t>(need.bmp));
    if (need.bmp > 54) {
        check_bmp(bgr.get(), w, h, static_cast<size_t>(need.bmp - 1));
    }
    check_one_pass(src.get(), bgr.get(), w, h, static_cast<size_t>(need.bmp));
    FUZZ_CHECK(bmp_build(bgr.get(), -w - 1, h, bgr.get(), pixels) == -1, "negative width");
    FUZZ_CHECK(bmp_build(bgr.get(), w, h, nullptr, 1u << 30) == -1, "null destination");
    return 0;
}
