/*
 * Lays out image packages, live-view frames and a device descriptor as byte vectors, every
 * multi-byte number low byte first. Packages and frames start as zero-filled buffers of their
 * final size, so whatever is not written stays zero. The pattern and frame builders take their
 * plane sizes from the same two helpers, so a pattern's planes fit its frame without padding or
 * cutting. Nothing is kept between calls.
 */
#include "virtual/camera_builders.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Shifting gives the same bytes on any host: 320 (0x140) becomes 40 01 00 00. There is no bounds
// check, so `out` must already hold off + 4 bytes.
void put32(std::vector<uint8_t>& out, size_t off, uint32_t v) {
    out[off] = static_cast<uint8_t>(v);
    out[off + 1] = static_cast<uint8_t>(v >> 8);
    out[off + 2] = static_cast<uint8_t>(v >> 16);
    out[off + 3] = static_cast<uint8_t>(v >> 24);
}

// The sign test must come before the casts, as a negative int32_t would turn into a huge size_t.
size_t plane_size(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        return 0;
    }
    return static_cast<size_t>(width) * static_cast<size_t>(height);
}

// The row count rounds up so that an odd last luma row still has chroma: 4 x 5 gives 4 * 3 = 12
// bytes.
size_t chroma_size(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        return 0;
    }
    return static_cast<size_t>(width) * ((static_cast<size_t>(height) + 1) / 2);
}

}  // namespace

std::vector<uint8_t> build_image_package(const std::string& name,
                                         const std::vector<uint8_t>& image) {
    std::vector<uint8_t> pkg(kPackageHeaderSize + image.size(), 0);
    put32(pkg, 0, kPackageMagic);
    put32(pkg, 16, static_cast<uint32_t>(image.size()));
    // The cap keeps a long name from running into the image, which starts right behind the field.
    std::memcpy(pkg.data() + kPackageNameOffset, name.data(),
                std::min(name.size(), kPackageNameField));
    std::copy(image.begin(), image.end(), pkg.begin() + kPackageHeaderSize);
    return pkg;
}

size_t liveview_frame_size(int32_t width, int32_t height) {
    return kLiveviewHeaderSize + plane_size(width, height) + chroma_size(width, height);
}

std::vector<uint8_t> build_liveview_frame(int32_t width, int32_t height,
                                          const std::vector<uint8_t>& luma,
                                          const std::vector<uint8_t>& chroma, uint32_t frame) {
    const size_t ysize = plane_size(width, height);
    const size_t csize = chroma_size(width, height);
    std::vector<uint8_t> out(kLiveviewHeaderSize + ysize + csize, 0);
    // Sizes of 0 or less go into the header unchanged, so a width of -1 is sent as FF FF FF FF
    // with no planes behind it.
    put32(out, 0, static_cast<uint32_t>(width));
    put32(out, 4, static_cast<uint32_t>(height));
    put32(out, 8, frame);
    std::copy_n(luma.begin(), std::min(luma.size(), ysize), out.begin() + kLiveviewHeaderSize);
    // The offset uses the full luma size, not the bytes supplied, so a short luma plane does not
    // shift the chroma.
    std::copy_n(chroma.begin(), std::min(chroma.size(), csize),
                out.begin() + kLiveviewHeaderSize + ysize);
    return out;
}

std::vector<uint8_t> build_liveview_pattern(int32_t width, int32_t height, uint32_t frame) {
    // A `w` of 0 never reaches the divisions below, because both plane sizes are then 0 and the
    // loops do not run.
    const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    const size_t ysize = plane_size(width, height);
    const size_t csize = chroma_size(width, height);
    std::vector<uint8_t> luma(ysize);
    std::vector<uint8_t> chroma(csize);
    for (size_t i = 0; i < ysize; ++i) {
        const size_t x = i % w;
        const size_t y = i / w;
        // The cast wraps at 256: x 250, y 10, frame 1 gives 264, stored as 8. The ramp therefore
        // repeats every 64 frames.
        luma[i] = static_cast<uint8_t>(x + y + 4 * static_cast<size_t>(frame));
    }
    // Both ramps stay below 255, as x < w and row * 2 < height. With w = 4, column 2 gives V = 510
    // / 4 = 127.
    for (size_t i = 0; i < csize; ++i) {
        const size_t x = i % w;
        const size_t row = i / w;
        // Even bytes are V (follows the column), odd bytes U (follows the chroma row).
        chroma[i] = (x % 2 == 0)
                        ? static_cast<uint8_t>(x * 255 / w)
                        : static_cast<uint8_t>(row * 2 * 255 / static_cast<size_t>(height));
    }
    return build_liveview_frame(width, height, luma, chroma, frame);
}

std::vector<uint8_t> build_device_descriptor(uint16_t vendor_id, uint16_t product_id,
                                             uint16_t bcd_device) {
    return {
        18,    // bLength
        1,     // bDescriptorType: device
        0x00,  // bcdUSB 2.00
        0x02,
        0,   // bDeviceClass: given per interface
        0,   // bDeviceSubClass
        0,   // bDeviceProtocol
        64,  // bMaxPacketSize0
        static_cast<uint8_t>(vendor_id),
        static_cast<uint8_t>(vendor_id >> 8),
        static_cast<uint8_t>(product_id),
        static_cast<uint8_t>(product_id >> 8),
        static_cast<uint8_t>(bcd_device),
        static_cast<uint8_t>(bcd_device >> 8),
        0,  // iManufacturer: no string descriptors are served
        0,  // iProduct
        0,  // iSerialNumber
        1,  // bNumConfigurations
    };
}

}  // namespace sim
