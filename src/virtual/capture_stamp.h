// What makes every picture a virtual camera takes a file of its own: a JPEG comment (COM) segment
// after the start-of-image marker (and the APPn segments right after it), naming the camera, its
// capture count and the time. The picture still decodes as before; only the bytes differ. Pure:
// bytes in, bytes out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// `jpeg` with a COM segment holding `text` inserted after its SOI marker and the APPn segments
// that directly follow it, in place of a COM segment already there. Bytes that do not start with
// SOI, or a text longer than a segment holds (65533 bytes), come back unchanged.
std::vector<uint8_t> with_jpeg_comment(std::vector<uint8_t> jpeg, const std::string& text);

// "camera 2, capture 1, 2027-01-02T23:41:27.332Z": the comment a capture carries (UTC).
std::string capture_comment(int camera, int capture, std::chrono::system_clock::time_point when);

}  // namespace sim
