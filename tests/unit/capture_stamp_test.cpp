// The comment that makes each capture a file of its own: a COM segment placed after SOI and the
// APPn segments that lead (JFIF's APP0 stays first), its length field counting itself, the rest
// of the picture untouched; a comment already there gives way; anything that is not a JPEG, or a
// text too long for a segment, is left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "virtual/capture_stamp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// SOI, an APP0 stub, EOI: enough structure to show where the segment lands.
const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46, 0xFF, 0xD9};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

Bytes com(const std::string& text) {
    Bytes s(4 + text.size());
    s[0] = 0xFF;
    s[1] = 0xFE;
    s[2] = static_cast<uint8_t>((text.size() + 2) >> 8);
    s[3] = static_cast<uint8_t>((text.size() + 2) & 0xFF);
    std::copy(text.begin(), text.end(), s.begin() + 4);
    return s;
}

TEST(CaptureStamp, PutsOneCommentAfterTheStartOfImage) {
    const Bytes soi = {0xFF, 0xD8};
    const Bytes app0(kJpeg.begin() + 2, kJpeg.begin() + 8);
    const Bytes head(kJpeg.begin(), kJpeg.begin() + 8);  // SOI, APP0
    const Bytes rest(kJpeg.begin() + 8, kJpeg.end());
    const Bytes app1 = {0xFF, 0xE1, 0x00, 0x03, 0x45};
    const Bytes eoi = {0xFF, 0xD9};
    const Bytes broken_app = {0xFF, 0xE1, 0x00, 0x09, 0x45};  // says more than there is
    const std::string long_text(300, 'x');  // a length past one byte: both halves count
    struct Case {
        const char* what;
        Bytes in;
        std::string text;
        Bytes want;
    };
    const std::vector<Case> cases = {
        {"a picture", kJpeg, "camera 1, capture 1",
         concat({head, com("camera 1, capture 1"), rest})},
        {"a long text", kJpeg, long_text, concat({head, com(long_text), rest})},
        {"an empty text", kJpeg, "", concat({head, com(""), rest})},
        {"no APPn", concat({soi, eoi}), "c", concat({soi, com("c"), eoi})},
        {"two APPn", concat({soi, app0, app1, eoi}), "c", concat({soi, app0, app1, com("c"), eoi})},
        {"an APPn cut short", concat({soi, broken_app}), "c", concat({soi, com("c"), broken_app})},
        {"a comment already there", concat({head, com("camera 1, capture 1"), rest}),
         "camera 1, capture 2", concat({head, com("camera 1, capture 2"), rest})},
        {"no start of image", Bytes{0x89, 0x50, 0x4E, 0x47}, "x", Bytes{0x89, 0x50, 0x4E, 0x47}},
        {"one byte", Bytes{0xFF}, "x", Bytes{0xFF}},
        {"nothing", Bytes{}, "x", Bytes{}},
        {"a text past a segment's room", kJpeg, std::string(65534, 'x'), kJpeg},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::with_jpeg_comment(c.in, c.text), c.want) << c.what;
    }
    // The largest text a segment holds still fits.
    const std::string most(65533, 'y');
    const Bytes at_most = sim::with_jpeg_comment(kJpeg, most);
    ASSERT_EQ(at_most.size(), kJpeg.size() + 4 + most.size());
    EXPECT_EQ(at_most[10], 0xFF);  // after SOI and APP0: the length field, 0xFFFF
    EXPECT_EQ(at_most[11], 0xFF);
}

TEST(CaptureStamp, CommentNamesCameraCaptureAndTimeInUtc) {
    using namespace std::chrono;
    // 2027-01-02 23:41:27.332 UTC
    const system_clock::time_point when{milliseconds(1798933287332LL)};
    EXPECT_EQ(sim::capture_comment(2, 7, when), "camera 2, capture 7, 2027-01-02T23:41:27.332Z");
    EXPECT_EQ(sim::capture_comment(5, 1, system_clock::time_point{milliseconds(5)}),
              "camera 5, capture 1, 1970-01-01T00:00:00.005Z");
}

}  // namespace
