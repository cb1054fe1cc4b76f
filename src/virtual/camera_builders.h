// Byte streams the virtual camera hands out: image packages, live-view frames and USB
// descriptors. Written independently of the library's own parsers, so a test that feeds these
// to the library checks the library against a second reading of the same formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr size_t kPackageHeaderSize = 156;
constexpr uint32_t kPackageMagic = 0xCBCBCBCB;
constexpr size_t kPackageNameOffset = 20;
constexpr size_t kPackageNameField = kPackageHeaderSize - kPackageNameOffset;  // 136
// The library reads frames by src/protocol/liveview_frame.h; this size is written apart on
// purpose, so that the frames built here stay a second, independent reading of the format.
constexpr size_t kLiveviewHeaderSize = 16;

// An image package: magic, 12 zero bytes, img_size (= image.size()), the name and the image.
// A name of 136 characters or more fills the whole name field without a terminating zero (longer
// names are cut), which is how a test gets an unterminated name onto the wire.
std::vector<uint8_t> build_image_package(const std::string& name,
                                         const std::vector<uint8_t>& image);

// Bytes of a live-view frame: width, height, 8 header bytes (the frame number in the first four),
// luma (width * height) and the interleaved V,U chroma plane (width * ceil(height / 2)).
// The planes are taken as given; missing bytes are zero and extra bytes are cut.
std::vector<uint8_t> build_liveview_frame(int32_t width, int32_t height,
                                          const std::vector<uint8_t>& luma,
                                          const std::vector<uint8_t>& chroma, uint32_t frame = 0);

// A test pattern that moves with `frame`: a diagonal luma ramp shifted by 4 per frame and a
// chroma field whose V follows the column and U the row. Deterministic, so a test can rebuild the
// frame it expects. Width and height of 0 or less give a header with no planes.
std::vector<uint8_t> build_liveview_pattern(int32_t width, int32_t height, uint32_t frame);

// Size in bytes of a frame of the given geometry (header included).
size_t liveview_frame_size(int32_t width, int32_t height);

// The 18-byte device descriptor, for a device with one configuration.
std::vector<uint8_t> build_device_descriptor(uint16_t vendor_id, uint16_t product_id,
                                             uint16_t bcd_device);

}  // namespace sim
