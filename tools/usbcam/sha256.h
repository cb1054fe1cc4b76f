// SHA-256 (FIPS 180-4), for telling that a file read back is the image that was written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace usbcam {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(const unsigned char* data, size_t size);

}  // namespace usbcam
