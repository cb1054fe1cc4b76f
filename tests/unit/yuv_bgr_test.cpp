// Live-view conversion (semi-planar 4:2:0, V before U, to BGR) and BMP building.
//
// The faults hunted: a fast conversion that drifts from the camera's formula by one step for
// some inputs (a fixed-point constant a hair off, rounding where the formula truncates, a value
// that the double arithmetic puts just below an integer); a vector path that mixes up lanes,
// pairs or rows, or whose row tail is handled differently from its body; reads past the planes
// or writes past 3 * w * h bytes; a BMP whose header, row order or padding a viewer would
// misread; and a frame check that lets through a frame the fixed buffers cannot hold or that
// claims more bytes than arrived, including by int overflow of its products.
//
// Every conversion path the processor can run is tested, into BGR rows and in one pass into a
// BMP, each against the literal formula in support/yuv_reference.h, exhaustively over all 2^24
// (Y, U, V) triples and over every (Y, V) of the last column of an odd width, which has no U
// byte and takes U = 128.
#include "protocol/yuv_bgr.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/yuv_exhaustive.h"
#include "support/yuv_reference.h"

namespace usb_cam {
namespace {

using Converter = YuvConverter;

// Source bytes of a frame: luma plane, chroma plane, and `extra` bytes after it.
size_t source_size(int w, int h, int extra = 0) {
    return static_cast<size_t>(w) * h + static_cast<size_t>(w) * ((h + 1) / 2) + extra;
}

// Every (Y, U, V) triple through a pixel whose pair lies in its row, and every (Y, V) through
// the last column of an odd width (support/yuv_exhaustive.h), on every path the processor can
// run, into BGR rows and into a BMP. The slow reference runs once per frame.
TEST(YuvToBgr, EveryLumaChromaTripleMatchesTheReferenceOnEveryPath) {
    const std::vector<Converter> converters = available_yuv_converters();
    std::vector<bool> failed(converters.size(), false);
    std::vector<unsigned char> got, scratch;
    for_each_exhaustive_frame(
        [&](const unsigned char* src, int w, int h, const unsigned char* want) {
            got.resize(3 * static_cast<size_t>(w) * h);
            for (size_t k = 0; k < converters.size(); ++k) {
                if (failed[k]) {
                    continue;  // its first difference is reported; more would only repeat it
                }
                std::fill(got.begin(), got.end(), 0);
                if (!converters[k](src, w, h, got.data(), scratch)) {
                    failed[k] = true;
                    ADD_FAILURE() << converters[k].name << ": refused, or a malformed BMP, on " << w
                                  << "x" << h;
                    continue;
                }
                const std::string diff = yuv_first_difference(src, w, h, got.data(), want);
                if (!diff.empty()) {
                    failed[k] = true;
                    ADD_FAILURE() << converters[k].name << ": " << diff;
                }
            }
            return true;
        });
    std::string covered;
    for (const Converter& c : converters) {
        covered += (covered.empty() ? "" : " ") + c.name;
    }
    RecordProperty("paths", covered);
}

class ConversionPath : public ::testing::TestWithParam<Converter> {};

// Whole random frames of many shapes: widths around the vector block sizes (tails of every
// length, rows shorter than one block), odd heights (a last row without a partner), odd widths
// (a last column without a U byte). Source and destination are exact-size heap blocks, so a
// read or write past them trips the sanitizer; the BGR destination's guard bytes catch a stray
// write in a plain build too, and a BMP is read back only with bmp_build's header and padding.
TEST_P(ConversionPath, WholeFramesOfEveryShapeMatchTheReference) {
    const struct {
        int w, h;
    } sizes[] = {{1, 1},     {2, 1},    {2, 2},   {3, 3},   {6, 2},     {14, 5},    {15, 4},
                 {16, 1},    {16, 2},   {17, 3},  {30, 7},  {31, 2},    {32, 1},    {32, 3},
                 {33, 2},    {46, 4},   {48, 5},  {63, 3},  {64, 4},    {65, 1},    {94, 6},
                 {95, 5},    {96, 3},   {97, 2},  {127, 3}, {128, 9},   {129, 2},   {159, 3},
                 {160, 2},   {191, 5},  {192, 1}, {193, 2}, {176, 144}, {320, 240}, {639, 479},
                 {640, 480}, {480, 640}};
    std::mt19937 rng(20261222);
    constexpr size_t GUARD = 64;
    std::vector<unsigned char> scratch;
    for (const auto& s : sizes) {
        SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h);
        std::unique_ptr<unsigned char[]> src(new unsigned char[source_size(s.w, s.h)]);
        for (size_t i = 0; i < source_size(s.w, s.h); ++i) {
            src[i] = static_cast<unsigned char>(rng());
        }
        const size_t n = 3 * static_cast<size_t>(s.w) * s.h;
        std::vector<unsigned char> want(n), got(n + GUARD, 0xA5);
        reference_yuv_to_bgr(src.get(), s.w, s.h, want.data());
        ASSERT_TRUE(GetParam()(src.get(), s.w, s.h, got.data(), scratch));
        EXPECT_EQ(yuv_first_difference(src.get(), s.w, s.h, got.data(), want.data()), "");
        EXPECT_EQ(std::vector<unsigned char>(got.begin() + n, got.end()),
                  std::vector<unsigned char>(GUARD, 0xA5))
            << "wrote past 3 * w * h";
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ConversionPath, ::testing::ValuesIn(available_yuv_converters()),
                         [](const ::testing::TestParamInfo<Converter>& info) {
                             return info.param.name;
                         });

std::vector<Converter> converters_into(bool bmp) {
    std::vector<Converter> some;
    for (const Converter& c : available_yuv_converters()) {
        if (c.bmp == bmp) {
            some.push_back(c);
        }
    }
    return some;
}

class BgrPath : public ::testing::TestWithParam<Converter> {
  protected:
    int convert(const unsigned char* src, int w, int h, unsigned char* dst) const {
        const Converter& c = GetParam();
        return c.shipped ? yuv_to_bgr(src, w, h, dst) : yuv_to_bgr_path(c.path, src, w, h, dst);
    }
};

// Null buffers are refused; an empty frame writes nothing at all.
TEST_P(BgrPath, RefusesNullBuffersAndWritesNothingForEmptyFrames) {
    unsigned char src[64] = {};
    unsigned char dst[64];
    EXPECT_EQ(convert(nullptr, 2, 2, dst), -1);
    EXPECT_EQ(convert(src, 2, 2, nullptr), -1);
    EXPECT_EQ(convert(nullptr, 0, 0, nullptr), -1);
    const struct {
        int w, h;
    } empty[] = {{0, 0}, {0, 4}, {4, 0}, {-2, 4}, {4, -2}, {INT_MIN, INT_MIN}};
    for (const auto& e : empty) {
        std::memset(dst, 0x5A, sizeof dst);
        EXPECT_EQ(convert(src, e.w, e.h, dst), 0) << e.w << "x" << e.h;
        EXPECT_EQ(std::vector<unsigned char>(dst, dst + sizeof dst),
                  std::vector<unsigned char>(sizeof dst, 0x5A))
            << e.w << "x" << e.h;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, BgrPath, ::testing::ValuesIn(converters_into(false)),
                         [](const ::testing::TestParamInfo<Converter>& info) {
                             return info.param.name;
                         });

class BmpPath : public ::testing::TestWithParam<Converter> {
  protected:
    int convert(const unsigned char* src, int w, int h, unsigned char* dst, size_t cap) const {
        const Converter& c = GetParam();
        return c.shipped ? yuv_to_bmp(src, w, h, dst, cap)
                         : yuv_to_bmp_path(c.path, src, w, h, dst, cap);
    }
};

// The one pass gives exactly the bytes of the two steps it replaces, whatever the destination
// held before, and writes nothing past the BMP's length even when the buffer is larger.
TEST_P(BmpPath, EqualsTheConversionThenTheBmpAndWritesOnlyItsLength) {
    std::mt19937 rng(54);
    const struct {
        int w, h;
    } sizes[] = {{2, 2}, {5, 3}, {6, 2}, {7, 1}, {33, 5}, {66, 3}, {101, 7}, {640, 480}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h);
        std::vector<unsigned char> src(source_size(s.w, s.h));
        for (auto& b : src) {
            b = static_cast<unsigned char>(rng());
        }
        std::vector<unsigned char> bgr(3 * static_cast<size_t>(s.w) * s.h);
        ASSERT_EQ(yuv_to_bgr(src.data(), s.w, s.h, bgr.data()), 0);
        const size_t len = 54 + static_cast<size_t>(bmp_row_stride(s.w)) * s.h;
        std::vector<unsigned char> want(len);
        ASSERT_EQ(bmp_build(bgr.data(), s.w, s.h, want.data(), len), static_cast<int>(len));
        std::vector<unsigned char> got(len + 64, 0xEE);
        ASSERT_EQ(convert(src.data(), s.w, s.h, got.data(), got.size()), static_cast<int>(len));
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
        EXPECT_EQ(std::vector<unsigned char>(got.begin() + len, got.end()),
                  std::vector<unsigned char>(64, 0xEE));
    }
}

// Nothing is written unless the whole BMP fits and there is a source for its pixels; a frame
// without pixels is the header alone and needs no source.
TEST_P(BmpPath, RefusesWhatDoesNotFitAndWritesNothing) {
    const std::vector<unsigned char> src(source_size(6, 2), 0x80);
    std::vector<unsigned char> bmp(200, 0xEE);
    const struct {
        const char* what;
        const unsigned char* src;
        int w, h;
        unsigned char* dst;
        size_t capacity;
    } cases[] = {
        {"one byte short", src.data(), 6, 2, bmp.data(), 93},
        {"header does not fit", src.data(), 0, 0, bmp.data(), 53},
        {"null destination", src.data(), 6, 2, nullptr, 200},
        {"null source", nullptr, 6, 2, bmp.data(), 200},
        {"negative width", src.data(), -6, 2, bmp.data(), 200},
        {"negative height", src.data(), 6, -2, bmp.data(), 200},
        {"int overflow of stride * height", src.data(), 65536, 65536, bmp.data(), SIZE_MAX},
        {"length beyond int", src.data(), INT_MAX, 1, bmp.data(), SIZE_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert(c.src, c.w, c.h, c.dst, c.capacity), -1) << c.what;
        EXPECT_EQ(bmp, std::vector<unsigned char>(200, 0xEE)) << c.what;
    }
    EXPECT_EQ(convert(nullptr, 0, 480, bmp.data(), 54), 54) << "no pixels, no source";
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[54], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Paths, BmpPath, ::testing::ValuesIn(converters_into(true)),
                         [](const ::testing::TestParamInfo<Converter>& info) {
                             return info.param.name;
                         });

// A 2 x 2 frame: four luma bytes and one (V, U) pair.
std::vector<unsigned char> one_pair_frame(int luma, int v, int u) {
    return {static_cast<unsigned char>(luma), static_cast<unsigned char>(luma),
            static_cast<unsigned char>(luma), static_cast<unsigned char>(luma),
            static_cast<unsigned char>(v),    static_cast<unsigned char>(u)};
}

// The documented worked values, independent of the reference code: truncation rather than
// rounding, the order of G's subtractions, and the clamps at both ends.
TEST(YuvToBgr, GivesTheDocumentedValues) {
    const struct {
        const char* what;
        int y, v, u;
        int channel;  // 0 B, 1 G, 2 R
        int expected;
    } cases[] = {
        {"R = 100 + 1.402 * 72 = 200.944 truncates", 100, 200, 128, 2, 200},
        {"G = 100 + 9.632 + 19.992 = 129.624 truncates", 100, 100, 100, 1, 129},
        {"R clamps at 255", 255, 255, 128, 2, 255},
        {"B clamps at 0", 0, 128, 0, 0, 0},
        {"neutral chroma keeps B", 128, 128, 128, 0, 128},
        {"neutral chroma keeps G", 128, 128, 128, 1, 128},
        {"neutral chroma keeps R", 128, 128, 128, 2, 128},
        {"B = 10 + 1.772 * -128 = -216.8 clamps at 0", 10, 128, 0, 0, 0},
        {"G = 0 - 0.344 * -128 - 0.714 * -128 = 135.424", 0, 0, 0, 1, 135},
    };
    for (const auto& c : cases) {
        const auto src = one_pair_frame(c.y, c.v, c.u);
        unsigned char dst[12];
        ASSERT_EQ(yuv_to_bgr(src.data(), 2, 2, dst), 0);
        for (int px = 0; px < 4; ++px) {
            EXPECT_EQ(dst[3 * px + c.channel], c.expected) << c.what << ", pixel " << px;
        }
    }
}

// The last column of an odd width has its V byte but no U byte: it takes U = 128 with the
// row's last V, on every path; the pixels before it keep their pairs. A 3 x 2 frame whose
// chroma row is (V0, U0, V1), worked by hand: Y = 100 with V1 = 200 gives R = 100 + 1.402 * 72
// = 200.944 -> 200, G = 100 - 0.714 * 72 = 48.592 -> 48, B = 100 (no U shift). The source is
// an exact-size heap block: a U read past the row is a sanitizer report.
TEST(YuvToBgr, OddWidthsLastColumnTakesNoUShiftWithTheRowsLastV) {
    const unsigned char frame[] = {100, 100, 100, 100, 100, 100, 128, 20, 200};
    std::unique_ptr<unsigned char[]> src(new unsigned char[sizeof frame]);
    std::memcpy(src.get(), frame, sizeof frame);
    std::vector<unsigned char> scratch;
    for (const Converter& c : available_yuv_converters()) {
        unsigned char dst[18];
        ASSERT_TRUE(c(src.get(), 3, 2, dst, scratch)) << c.name;
        for (int row = 0; row < 2; ++row) {
            const unsigned char* p = dst + 9 * row;
            // Pixels 0 and 1: V = 128, U = 20: B = 100 + 1.772 * -108 clamps to 0,
            // G = 100 + 0.344 * 108 = 137.152 -> 137, R = 100.
            EXPECT_EQ(std::vector<int>(p, p + 6), (std::vector<int>{0, 137, 100, 0, 137, 100}))
                << c.name << ", row " << row;
            EXPECT_EQ(std::vector<int>(p + 6, p + 9), (std::vector<int>{100, 48, 200}))
                << c.name << ", row " << row;
        }
    }
}

// Which pixels share a chroma pair: columns 2k and 2k + 1 of rows 2j and 2j + 1 use pair k of
// chroma row j. Flat luma, and every pair distinct, so any other pairing changes some pixel.
TEST(YuvToBgr, PixelPairsAndRowPairsShareOneChromaPair) {
    constexpr int W = 4, H = 4;
    std::vector<unsigned char> src(W * H, 128);
    const unsigned char pairs[2][2][2] = {{{200, 128}, {128, 60}}, {{60, 128}, {128, 200}}};
    for (int j = 0; j < 2; ++j) {
        for (int k = 0; k < 2; ++k) {
            src.push_back(pairs[j][k][0]);
            src.push_back(pairs[j][k][1]);
        }
    }
    unsigned char dst[3 * W * H];
    ASSERT_EQ(yuv_to_bgr(src.data(), W, H, dst), 0);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            unsigned char want[3];
            reference_pixel(128, pairs[y / 2][x / 2][0], pairs[y / 2][x / 2][1], want);
            EXPECT_EQ(std::vector<unsigned char>(dst + 3 * (y * W + x), dst + 3 * (y * W + x) + 3),
                      std::vector<unsigned char>(want, want + 3))
                << "pixel " << x << "," << y;
        }
    }
}

uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint32_t le16(const unsigned char* p) {
    return p[0] | p[1] << 8;
}

// BGR rows whose bytes name their row and column, so order and padding are visible.
std::vector<unsigned char> numbered_rows(int w, int h) {
    std::vector<unsigned char> bgr(3 * static_cast<size_t>(w) * h);
    for (size_t i = 0; i < bgr.size(); ++i) {
        bgr[i] = static_cast<unsigned char>(1 + (i / (3 * w)) * 16 + i % (3 * w));
    }
    return bgr;
}

// The header as a viewer reads it: every field of BITMAPFILEHEADER and BITMAPINFOHEADER.
TEST(BmpBuild, HeaderFieldsDescribeTheFrame) {
    const struct {
        int w, h;
        uint32_t stride, bf_size;
    } cases[] = {{640, 480, 1920, 921654}, {6, 2, 20, 94}, {1, 3, 4, 66}, {480, 640, 1440, 921654}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        const auto bgr = numbered_rows(c.w, c.h);
        std::vector<unsigned char> bmp(c.bf_size, 0xEE);
        ASSERT_EQ(bmp_build(bgr.data(), c.w, c.h, bmp.data(), bmp.size()),
                  static_cast<int>(c.bf_size));
        const unsigned char* b = bmp.data();
        EXPECT_EQ(b[0], 'B');
        EXPECT_EQ(b[1], 'M');
        EXPECT_EQ(le32(b + 2), c.bf_size);
        EXPECT_EQ(le32(b + 6), 0u);  // both reserved words
        EXPECT_EQ(le32(b + 10), 54u);
        EXPECT_EQ(le32(b + 14), 40u);
        EXPECT_EQ(le32(b + 18), static_cast<uint32_t>(c.w));
        EXPECT_EQ(le32(b + 22), static_cast<uint32_t>(c.h));
        EXPECT_EQ(le16(b + 26), 1u);
        EXPECT_EQ(le16(b + 28), 24u);
        EXPECT_EQ(le32(b + 30), 0u);
        EXPECT_EQ(le32(b + 34), c.stride * c.h);
        for (int off = 38; off < 54; off += 4) {
            EXPECT_EQ(le32(b + off), 0u) << "offset " << off;
        }
        EXPECT_EQ(bmp_row_stride(c.w), c.stride);
    }
}

// Rows are stored bottom row first, each followed by zero bytes up to the stride, whatever the
// destination held before.
TEST(BmpBuild, StoresRowsBottomUpWithZeroPadding) {
    const struct { int w, h; } cases[] = {{6, 2}, {1, 3}, {2, 2}, {3, 4}, {4, 3}, {5, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        const auto bgr = numbered_rows(c.w, c.h);
        const size_t row = 3 * static_cast<size_t>(c.w);
        const size_t stride = (row + 3) / 4 * 4;
        std::vector<unsigned char> bmp(54 + stride * c.h, 0xEE);
        ASSERT_EQ(bmp_build(bgr.data(), c.w, c.h, bmp.data(), bmp.size()),
                  static_cast<int>(bmp.size()));
        for (int r = 0; r < c.h; ++r) {
            const unsigned char* stored = bmp.data() + 54 + r * stride;
            const unsigned char* source = bgr.data() + (c.h - 1 - r) * row;
            EXPECT_EQ(std::vector<unsigned char>(stored, stored + row),
                      std::vector<unsigned char>(source, source + row))
                << "BMP row " << r;
            EXPECT_EQ(std::vector<unsigned char>(stored + row, stored + stride),
                      std::vector<unsigned char>(stride - row, 0))
                << "padding of BMP row " << r;
        }
    }
}

// A frame without pixels is a bare header; BGR data is then not needed.
TEST(BmpBuild, EmptyFrameIsTheHeaderAlone) {
    const struct { int w, h; } cases[] = {{0, 0}, {0, 480}, {640, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        std::vector<unsigned char> bmp(54, 0xEE);
        ASSERT_EQ(bmp_build(nullptr, c.w, c.h, bmp.data(), bmp.size()), 54);
        EXPECT_EQ(le32(bmp.data() + 2), 54u);
        EXPECT_EQ(le32(bmp.data() + 18), static_cast<uint32_t>(c.w));
        EXPECT_EQ(le32(bmp.data() + 22), static_cast<uint32_t>(c.h));
        EXPECT_EQ(le32(bmp.data() + 34), 0u);
    }
}

// Nothing is written unless the whole BMP fits; invalid arguments are refused. Products that
// overflow an int must not wrap into something that seems to fit.
TEST(BmpBuild, RefusesWhatDoesNotFit) {
    const auto bgr = numbered_rows(6, 2);
    std::vector<unsigned char> bmp(200, 0xEE);
    const struct {
        const char* what;
        const unsigned char* bgr;
        int w, h;
        unsigned char* dst;
        size_t capacity;
    } cases[] = {
        {"one byte short", bgr.data(), 6, 2, bmp.data(), 93},
        {"header does not fit", bgr.data(), 0, 0, bmp.data(), 53},
        {"null destination", bgr.data(), 6, 2, nullptr, 200},
        {"null pixels", nullptr, 6, 2, bmp.data(), 200},
        {"negative width", bgr.data(), -6, 2, bmp.data(), 200},
        {"negative height", bgr.data(), 6, -2, bmp.data(), 200},
        {"int overflow of stride * height", bgr.data(), 65536, 65536, bmp.data(), SIZE_MAX},
        {"length beyond int", bgr.data(), INT_MAX, 1, bmp.data(), SIZE_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bmp_build(c.bgr, c.w, c.h, c.dst, c.capacity), -1) << c.what;
        EXPECT_EQ(bmp, std::vector<unsigned char>(200, 0xEE)) << c.what;
    }
    EXPECT_EQ(bmp_build(bgr.data(), 6, 2, bmp.data(), 94), 94) << "exact fit";
}

TEST(BmpBuild, RowStrideRoundsUpToFourBytes) {
    const struct {
        int w;
        int64_t stride;
    } cases[] = {{0, 0},  {1, 4},  {2, 8},      {3, 12}, {4, 12},
                 {5, 16}, {6, 20}, {640, 1920}, {-1, 0}, {INT_MAX, 6442450944}};
    for (const auto& c : cases) {
        EXPECT_EQ(bmp_row_stride(c.w), c.stride) << "width " << c.w;
    }
}

// What the camera announces for a frame with these planes, header included.
long announced(int w, int h) {
    return 16 + static_cast<long>(w) * h + static_cast<long>(w) * ((h + 1) / 2);
}

TEST(LiveviewFrameCheck, AcceptsFramesThatFitAndArrivedWhole) {
    const struct {
        int w, h;
        long bytes;
    } cases[] = {
        {640, 480, announced(640, 480)},  // the largest 4:3 frame, exactly filling the buffers
        {480, 640, announced(480, 640)},  // portrait: 3 * w * h and stride * h both 921600
        {640, 3, announced(640, 3)},      // odd height: the last chroma row serves one row
        {4, 3, 36},                       // 16 + 12 luma + 2 chroma rows of 4
        {2, 2, 100000},                   // more bytes than needed is fine
        {0, 0, 16},
        {0, 480, 16},
        {640, 0, 16},
        {3, 0, 16},            // no pixels: a bare header
        {5, 3, 16 + 15 + 10},  // odd width: two chroma rows of 5 bytes, the last one a lone V
        {1, 1, 18},            // one pixel: its V alone
        {639, 480, announced(639, 480)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(liveview_frame_check(c.w, c.h, c.bytes, 921600, 921654))
            << c.w << "x" << c.h << " with " << c.bytes << " bytes";
    }
}

TEST(LiveviewFrameCheck, RefusesFramesThatCannotBeConvertedSafely) {
    const struct {
        const char* what;
        int w, h;
        long bytes;
    } cases[] = {
        {"negative width", -2, 2, LONG_MAX},
        {"negative height", 2, -2, LONG_MAX},
        {"one byte missing", 640, 480, announced(640, 480) - 1},
        {"odd height's last chroma row missing", 4, 3, 35},
        {"header alone cut short", 0, 0, 15},
        {"nothing announced", 2, 2, -1},
        {"odd width one byte short", 5, 3, 16 + 15 + 10 - 1},
        {"BGR larger than its buffer", 642, 480, LONG_MAX},
        {"BGR fits but padded rows do not", 2, 153600, LONG_MAX},
        {"w * h wraps to 0 in 32 bits", 65536, 65536, LONG_MAX},
        {"w * h wraps to a small value", 65536, 65537, LONG_MAX},
        {"3 * w * h wraps in 32 bits", 2, 715827884, LONG_MAX},
        {"announced size wraps", 46342, 46342, 1000},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(liveview_frame_check(c.w, c.h, c.bytes, 921600, 921654)) << c.what;
    }
}

// The limits are the buffers handed in, not a built-in size.
TEST(LiveviewFrameCheck, MeasuresAgainstTheGivenBuffers) {
    const long bytes = announced(6, 2);
    EXPECT_TRUE(liveview_frame_check(6, 2, bytes, 36, 94));
    EXPECT_FALSE(liveview_frame_check(6, 2, bytes, 35, 94));
    EXPECT_FALSE(liveview_frame_check(6, 2, bytes, 36, 93));
}

}  // namespace
}  // namespace usb_cam
