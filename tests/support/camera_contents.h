// What the many-thread programs (the stress test, the soak) give each camera to hold, so that an
// answer shows which camera gave it: directory entries, the order the library lists them in, and
// a firmware file a camera takes for a newer one of its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/cmd_block.h"

namespace rig {

// `count` entries of the camera in `slot`: low word slot * 100 + i, high words 1..count in the
// order i * stride (stride and count coprime, so the listing must sort them).
inline std::vector<uint32_t> camera_dir_entries(int slot, int count, int stride) {
    std::vector<uint32_t> e;
    for (int i = 0; i < count; ++i) {
        e.push_back(static_cast<uint32_t>((i * stride) % count + 1) << 16 |
                    static_cast<uint32_t>(slot * 100 + i));
    }
    return e;
}

// The entries as the library lists them: sorted by their high 16 bits, ties in camera order.
inline std::vector<int> listed_order(const std::vector<uint32_t>& entries) {
    std::vector<int> v(entries.begin(), entries.end());
    std::stable_sort(v.begin(), v.end(), [](int a, int b) {
        return static_cast<int32_t>(a & 0xFFFF0000u) < static_cast<int32_t>(b & 0xFFFF0000u);
    });
    return v;
}

// A firmware file of `size` bytes for a camera of function number `type` and this model, one
// version above `version`.
inline std::vector<uint8_t> newer_firmware(int type, const std::string& model,
                                           const std::string& version, size_t size) {
    std::vector<uint8_t> f(size, 0);
    usb_cam::put_le32(f.data() + 16, static_cast<uint32_t>(type));
    const std::string newer = version + "+";
    std::memcpy(f.data() + 20, model.data(), model.size());
    std::memcpy(f.data() + 84, newer.data(), newer.size());
    return f;
}

}  // namespace rig
