// One live-view frame through the export against a virtual camera. The faults hunted: a BMP
// header field or row order wrong, a stride without its padding, a pixel that differs from the
// colour formula, chroma taken from the wrong pair or row, a frame that claims more than the
// camera sent or more than the buffers hold read or written past a buffer, and a missing frame
// reported with a stale length.
#include <cstring>

#include "protocol/cmd_block.h"
#include "core/test_access.h"
#include "virtual/camera_builders.h"
#include "support/fixture.h"
#include "support/yuv_reference.h"

namespace {

using namespace usb_cam;
using sim::Fault;
using sim::XferStatus;

constexpr size_t BMP_ROOM = USB_CAM_BMP_CAPACITY;

uint32_t u32(const std::vector<uint8_t>& b, size_t off) {
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}
uint16_t u16(const std::vector<uint8_t>& b, size_t off) {
    return static_cast<uint16_t>(b[off] | b[off + 1] << 8);
}

// The BMP a frame must become, built from the reference conversion.
std::vector<uint8_t> expected_bmp(const std::vector<uint8_t>& frame) {
    const int w = static_cast<int>(u32(frame, 0));
    const int h = static_cast<int>(u32(frame, 4));
    std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
    reference_yuv_to_bgr(frame.data() + 16, w, h, bgr.data());
    const size_t stride = (static_cast<size_t>(w) * 3 + 3) / 4 * 4;
    std::vector<uint8_t> bmp(54 + stride * h, 0);
    auto put = [&](size_t off, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) {
            bmp[off + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put(2, static_cast<uint32_t>(bmp.size()), 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, static_cast<uint32_t>(w), 4);
    put(22, static_cast<uint32_t>(h), 4);
    put(26, 1, 2);
    put(28, 24, 2);
    put(34, static_cast<uint32_t>(stride * h), 4);
    for (int r = 0; r < h; ++r) {
        std::memcpy(bmp.data() + 54 + stride * (h - 1 - r),
                    bgr.data() + static_cast<size_t>(r) * w * 3, static_cast<size_t>(w) * 3);
    }
    return bmp;
}

class Liveview : public rig::Rig {
  protected:
    void SetUp() override {
        add_camera(1);
        start_and_scan();
        buf_.assign(BMP_ROOM + 16, 0xEE);
    }
    // Calls the export; returns the BMP bytes it reported, checking nothing past them was touched.
    std::vector<uint8_t> frame(int slot, int* result = nullptr) {
        int len = -7;
        const int rc = usb_cam_get_liveview_frame(slot, buf_.data(), &len);
        if (result != nullptr) {
            *result = rc;
        }
        EXPECT_GE(len, 0);
        for (size_t i = static_cast<size_t>(len); i < buf_.size(); ++i) {
            if (buf_[i] != 0xEE) {
                ADD_FAILURE() << "byte " << i << " written past the reported length " << len;
                break;
            }
        }
        return std::vector<uint8_t>(buf_.begin(), buf_.begin() + len);
    }
    std::vector<uint8_t> buf_;
};

TEST_F(Liveview, FullFrameHeaderAndPixels) {
    const auto raw = sim::build_liveview_pattern(640, 480, 3);
    cam(1).set_liveview_frame(raw);
    int rc = -5;
    const auto bmp = frame(1, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(bmp.size(), 921654u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(u32(bmp, 2), 921654u);   // bfSize
    EXPECT_EQ(u32(bmp, 6), 0u);        // reserved
    EXPECT_EQ(u32(bmp, 10), 54u);      // bfOffBits
    EXPECT_EQ(u32(bmp, 14), 40u);      // biSize
    EXPECT_EQ(u32(bmp, 18), 640u);     // biWidth
    EXPECT_EQ(u32(bmp, 22), 480u);     // biHeight: positive, bottom-up
    EXPECT_EQ(u16(bmp, 26), 1u);       // biPlanes
    EXPECT_EQ(u16(bmp, 28), 24u);      // biBitCount
    EXPECT_EQ(u32(bmp, 30), 0u);       // BI_RGB
    EXPECT_EQ(u32(bmp, 34), 921600u);  // biSizeImage
    for (size_t off = 38; off < 54; off += 4) {
        EXPECT_EQ(u32(bmp, off), 0u) << off;
    }
    EXPECT_EQ(bmp, expected_bmp(raw));
}

TEST_F(Liveview, OddStrideRowsArePaddedWithZeros) {
    // 6 x 2: 18 bytes of pixels per row, stride 20, bfSize 94.
    const std::vector<uint8_t> luma = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    const std::vector<uint8_t> chroma = {200, 100, 128, 128, 60, 190};
    const auto raw = sim::build_liveview_frame(6, 2, luma, chroma);
    cam(1).set_liveview_frame(raw);
    const auto bmp = frame(1);
    ASSERT_EQ(bmp.size(), 94u);
    EXPECT_EQ(u32(bmp, 2), 94u);
    EXPECT_EQ(u32(bmp, 34), 40u);
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(bmp[54 + row * 20 + 18], 0);
        EXPECT_EQ(bmp[54 + row * 20 + 19], 0);
    }
    EXPECT_EQ(bmp, expected_bmp(raw));
}

TEST_F(Liveview, BottomRowComesFirstAndChromaIsSharedByPairs) {
    // 4 x 4, every luma 100. Chroma row 0 serves pixel rows 0 and 1, row 1 rows 2 and 3; pair k
    // of a row serves columns 2k and 2k + 1.
    const std::vector<uint8_t> luma(16, 100);
    const std::vector<uint8_t> chroma = {200, 128, 128, 100,   // rows 0-1: pairs (V,U)
                                         128, 128, 100, 100};  // rows 2-3
    cam(1).set_liveview_frame(sim::build_liveview_frame(4, 4, luma, chroma));
    const auto bmp = frame(1);
    ASSERT_EQ(bmp.size(), 54u + 12 * 4);
    auto px = [&](int y, int x) {  // frame coordinates, top row 0
        const size_t off = 54 + static_cast<size_t>(3 - y) * 12 + static_cast<size_t>(x) * 3;
        return std::vector<int>{bmp[off], bmp[off + 1], bmp[off + 2]};  // B, G, R
    };
    // Y=100, V byte 200: R = 100 + 1.402 * 72 = 200.944 -> 200.
    EXPECT_EQ(px(0, 0)[2], 200);
    EXPECT_EQ(px(0, 1), px(0, 0));
    EXPECT_EQ(px(1, 0), px(0, 0));
    EXPECT_EQ(px(1, 1), px(0, 0));
    // Y=100, U byte 100, V byte 100: G = 100 + 9.632 + 19.992 = 129.624 -> 129.
    EXPECT_EQ(px(2, 2)[1], 129);
    EXPECT_EQ(px(3, 3), px(2, 2));
    EXPECT_EQ(px(2, 0), (std::vector<int>{100, 100, 100}));  // neutral chroma
    EXPECT_NE(px(0, 2), px(0, 0));
}

// A frame of odd width is delivered: every pixel with a whole chroma pair as always, the last
// column (whose U byte would lie past its row) with U = 128 and the row's last V.
TEST_F(Liveview, OddWidthFramesArriveWithTheirLastColumn) {
    for (auto wh : {std::pair<int, int>{5, 4}, {1, 1}, {33, 7}, {639, 479}}) {
        SCOPED_TRACE(::testing::Message() << wh.first << "x" << wh.second);
        const auto raw = sim::build_liveview_pattern(wh.first, wh.second, 5);
        cam(1).set_liveview_frame(raw);
        buf_.assign(BMP_ROOM + 16, 0xEE);
        int rc = -5;
        const auto bmp = frame(1, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(bmp, expected_bmp(raw));
    }
    // 3 x 2 by hand: the last column's V byte is 200, so R = 100 + 1.402 * 72 -> 200 and
    // B = 100 (no U shift); the camera's byte after the chroma row (here 0, which as a U would
    // give B = 0) is not read as U.
    const std::vector<uint8_t> luma(6, 100);
    const std::vector<uint8_t> chroma = {128, 128, 200};
    auto raw = sim::build_liveview_frame(3, 2, luma, chroma);
    raw.push_back(0);
    cam(1).set_liveview_frame(raw);
    buf_.assign(BMP_ROOM + 16, 0xEE);
    const auto bmp = frame(1);
    ASSERT_EQ(bmp.size(), 54u + 12 * 2);
    for (int row = 0; row < 2; ++row) {
        const size_t last = 54 + 12 * static_cast<size_t>(row) + 6;
        EXPECT_EQ(std::vector<int>(bmp.begin() + last, bmp.begin() + last + 3),
                  (std::vector<int>{100, 48, 200}));
        EXPECT_EQ(std::vector<int>(bmp.begin() + last + 3, bmp.begin() + last + 6),
                  (std::vector<int>{0, 0, 0}))
            << "padding";
    }
}

TEST_F(Liveview, EmptyFrameIsAHeaderAlone) {
    for (auto wh : {std::pair<int, int>{0, 0}, {0, 4}, {4, 0}}) {
        cam(1).set_liveview_frame(sim::build_liveview_pattern(wh.first, wh.second, 0));
        const auto bmp = frame(1);
        ASSERT_EQ(bmp.size(), 54u) << wh.first << "x" << wh.second;
        EXPECT_EQ(u32(bmp, 2), 54u);
        EXPECT_EQ(u32(bmp, 34), 0u);
    }
}

TEST_F(Liveview, NullBufferStillReportsTheLength) {
    cam(1).set_liveview_pattern(320, 240);
    int len = 0;
    EXPECT_EQ(usb_cam_get_liveview_frame(1, nullptr, &len), 0);
    EXPECT_EQ(len, 54 + 320 * 240 * 3);
    EXPECT_EQ(usb_cam_get_liveview_frame(1, buf_.data(), nullptr), 0);
    EXPECT_EQ(buf_[0], 'B');
}

TEST_F(Liveview, NoCameraNoFrameAndTheSlotIsKept) {
    const void* before = LibraryTestAccess::slot_identity(1);
    for (int slot : {0, 2, 6}) {
        int len = 99;
        EXPECT_EQ(usb_cam_get_liveview_frame(slot, buf_.data(), &len), 0);
        EXPECT_EQ(len, 0);
    }
    cam(1).set_interface_busy(true);
    int len = 99;
    EXPECT_EQ(usb_cam_get_liveview_frame(1, buf_.data(), &len), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(LibraryTestAccess::slot_identity(1), before);  // unlike the one-command exports
    EXPECT_EQ(buf_[0], 0xEE);
}

TEST_F(Liveview, FailedTransferIsNoFrame) {
    cam(1).set_liveview_pattern(64, 48);
    for (const Fault& f : {Fault::request_write(XferStatus::Stall), Fault::reply(XferStatus::Stall),
                           Fault::data_read(XferStatus::IoError, 1), Fault::data_length(0)}) {
        cam(1).inject(f);
        int len = 99;
        EXPECT_EQ(usb_cam_get_liveview_frame(1, buf_.data(), &len), 0);
        EXPECT_EQ(len, 0);
        EXPECT_EQ(buf_[0], 0xEE);
    }
}

struct Hostile {
    const char* name;
    std::vector<uint8_t> raw;
};
void PrintTo(const Hostile& c, std::ostream* os) {
    *os << c.name;
}

class HostileFrame : public Liveview, public ::testing::WithParamInterface<Hostile> {};

// A camera's frame header is outside input: none of these may be converted.
TEST_P(HostileFrame, IsRefusedWithoutTouchingTheBuffer) {
    cam(1).set_liveview_frame(GetParam().raw);
    int len = 99;
    EXPECT_EQ(usb_cam_get_liveview_frame(1, buf_.data(), &len), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(buf_[0], 0xEE);
}

std::vector<uint8_t> header_only(int32_t w, int32_t h, size_t extra) {
    auto raw = sim::build_liveview_frame(0, 0, {}, {});
    for (int i = 0; i < 4; ++i) {
        raw[i] = static_cast<uint8_t>(static_cast<uint32_t>(w) >> (8 * i));
        raw[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(h) >> (8 * i));
    }
    raw.resize(16 + extra, 0x55);
    return raw;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, HostileFrame,
    ::testing::Values(Hostile{"ClaimsMorePixelsThanSent", header_only(640, 480, 1000)},
                      Hostile{"OneChromaByteShort",
                              [] {
                                  auto r = sim::build_liveview_pattern(8, 8, 0);
                                  r.pop_back();
                                  return r;
                              }()},
                      Hostile{"TooLargeForTheBuffers", header_only(1024, 768, 1024 * 768 * 3 / 2)},
                      Hostile{"NegativeWidth", header_only(-640, 480, 640 * 480 * 3 / 2)},
                      Hostile{"NegativeHeight", header_only(640, -480, 640 * 480 * 3 / 2)},
                      Hostile{"ProductOverflows", header_only(0x10000, 0x10000, 64)},
                      Hostile{"OddWidthOneChromaByteShort", header_only(5, 4, 5 * 4 + 5 * 2 - 1)},
                      Hostile{"ShorterThanItsHeader", std::vector<uint8_t>(10, 0x01)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Liveview, EveryCallFetchesANewFrame) {
    cam(1).set_liveview_pattern(32, 24);
    const auto a = frame(1);
    const auto b = frame(1);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NE(a, b);
    EXPECT_EQ(cam(1).liveview_frames_sent(), 2u);
    EXPECT_EQ(b, expected_bmp(sim::build_liveview_pattern(32, 24, 1)));
}

}  // namespace
