// Expected wire bytes, built by hand from the block layout, and views of a camera's record.
#pragma once

#include <cstdint>
#include <vector>

#include "virtual/camera.h"

namespace rig {

inline std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// The 88 bytes of a block: magic, direction, command, value, length, payload (zero-padded to 64),
// tail magic.
inline std::vector<uint8_t> wire(uint32_t dir, uint32_t cmd, uint32_t value, uint32_t length,
                                 std::vector<uint8_t> payload = {}) {
    std::vector<uint8_t> w = {0x45, 0x3A, 0x02, 0x67};
    for (uint32_t f : {dir, cmd, value, length}) {
        const auto b = le32(f);
        w.insert(w.end(), b.begin(), b.end());
    }
    payload.resize(64, 0);
    w.insert(w.end(), payload.begin(), payload.end());
    w.insert(w.end(), {0xBA, 0xC5, 0xFD, 0x98});
    return w;
}

// Test bytes that differ from byte to byte, from one 512-byte run and one 16 KiB chunk to the
// next, and with `seed`: a lost, repeated or shifted run of a stream never matches.
inline std::vector<uint8_t> pattern(size_t n, unsigned seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 31 + (i >> 9) + (i >> 14) * 7 + seed * 101);
    }
    return v;
}

inline std::vector<sim::Transfer> transfers_where(const sim::VirtualCamera& cam, bool out) {
    std::vector<sim::Transfer> r;
    for (auto& t : cam.transfers()) {
        if (t.is_out() == out) {
            r.push_back(t);
        }
    }
    return r;
}
inline std::vector<sim::Transfer> outs(const sim::VirtualCamera& cam) {
    return transfers_where(cam, true);
}
inline std::vector<sim::Transfer> ins(const sim::VirtualCamera& cam) {
    return transfers_where(cam, false);
}

// The sizes the host asked for in its IN transfers, in order.
inline std::vector<size_t> in_sizes_asked(const sim::VirtualCamera& cam) {
    std::vector<size_t> r;
    for (auto& t : ins(cam)) {
        r.push_back(t.asked);
    }
    return r;
}

}  // namespace rig
