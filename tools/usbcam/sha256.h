// SHA-256 (FIPS 180-4), for telling that a file read back is the image that was written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace usbcam {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(const unsigned char* data, size_t size);

// The same over data given in pieces (a file read back a block at a time).
class Sha256 {
  public:
    Sha256();
    void update(const unsigned char* data, size_t size);
    Sha256Digest finish();

  private:
    uint32_t h_[8];
    unsigned char block_[64] = {};
    size_t held_ = 0;
    uint64_t total_ = 0;
};

}  // namespace usbcam
