#include "virtual/capture_stamp.h"

#include <cstddef>
#include <cstdio>
#include <ctime>

namespace sim {
namespace {

// The length of the marker segment at `p` (its two marker bytes and the length field's count),
// or 0 when none whole is there.
size_t segment_at(const std::vector<uint8_t>& jpeg, size_t p, uint8_t first, uint8_t last) {
    if (p + 4 > jpeg.size() || jpeg[p] != 0xFF || jpeg[p + 1] < first || jpeg[p + 1] > last) {
        return 0;
    }
    const size_t length = static_cast<size_t>(jpeg[p + 2]) << 8 | jpeg[p + 3];
    return length >= 2 && p + 2 + length <= jpeg.size() ? 2 + length : 0;
}

}  // namespace

std::vector<uint8_t> with_jpeg_comment(std::vector<uint8_t> jpeg, const std::string& text) {
    constexpr size_t kMaxText = 0xFFFF - 2;  // the length field counts itself
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || text.size() > kMaxText) {
        return jpeg;
    }
    // After the APPn segments that follow SOI (JFIF and Exif want theirs first).
    size_t at = 2;
    while (const size_t app = segment_at(jpeg, at, 0xE0, 0xEF)) {
        at += app;
    }
    // A comment already there (a picture taken from one taken before) gives way.
    if (const size_t old = segment_at(jpeg, at, 0xFE, 0xFE)) {
        jpeg.erase(jpeg.begin() + static_cast<std::ptrdiff_t>(at),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(at + old));
    }
    const size_t length = text.size() + 2;
    std::vector<uint8_t> segment = {0xFF, 0xFE, static_cast<uint8_t>(length >> 8),
                                    static_cast<uint8_t>(length & 0xFF)};
    segment.insert(segment.end(), text.begin(), text.end());
    jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), segment.begin(), segment.end());
    return jpeg;
}

std::string capture_comment(int camera, int capture, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &secs);
#else
    gmtime_r(&secs, &tm);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    char text[96];
    std::snprintf(text, sizeof text, "camera %d, capture %d, %s.%03dZ", camera, capture, stamp,
                  static_cast<int>(ms % 1000));
    return text;
}

}  // namespace sim
