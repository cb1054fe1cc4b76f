// The SHA-256 the rig's controller checks a collected file with, read back a block at a time:
// the digest of data given in pieces must be that of the data given at once, whatever the
// pieces' sizes against the 64-byte block (a piece that leaves part of a block held, fills it
// with the next, or arrives when nothing is held). A digest off by a carried byte would turn
// every collected image into "not the image's".
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mqtt_rig.h"
#include "sha256.h"

namespace {

TEST(Digest, PiecesGiveTheDigestOfTheWhole) {
    std::vector<unsigned char> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 131 + 7);
    const std::string whole = usbcam::rig::hex_sha256(data.data(), data.size());
    const std::vector<std::vector<size_t>> cases = {
        {1}, {63}, {64}, {65}, {127}, {128}, {1, 63}, {63, 2, 64, 1}, {500}, {999}, {1000}};
    for (const auto& pieces : cases) {
        usbcam::Sha256 h;
        size_t at = 0;
        // The sizes are repeated until the data is used up.
        for (size_t k = 0; at < data.size(); ++k) {
            const size_t n = std::min(pieces[k % pieces.size()], data.size() - at);
            h.update(data.data() + at, n);
            at += n;
        }
        EXPECT_EQ(usbcam::rig::hex_digest(h.finish()), whole) << "pieces of " << pieces[0];
    }
}

TEST(Digest, KnownVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [text, want] : cases) {
        usbcam::Sha256 h;
        for (char c : text)
            h.update(reinterpret_cast<const unsigned char*>(&c), 1);
        EXPECT_EQ(usbcam::rig::hex_digest(h.finish()), want) << text;
    }
}

}  // namespace
