/*
 * Collects a firmware file chunk by chunk on disk and later judges whether it arrived whole. The
 * inbox holds one transfer at a time: add() starts it, writes each chunk at its offset and notes
 * its index, and take() checks those notes before it hashes the file. A failed write or a chunk
 * that contradicts the others marks the transfer broken until drop() resets the state, which
 * happens when a different transfer begins or the inbox is destroyed.
 */
#include "mqtt_rig_firmware.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace usbcam::rig {

namespace fs = std::filesystem;

namespace {
// The library composes a firmware path in 256 bytes.
constexpr size_t kPathMax = 255;
}  // namespace

FirmwareInbox::FirmwareInbox(std::string root) : root_(std::move(root)) {}

FirmwareInbox::~FirmwareInbox() {
    drop();
}

void FirmwareInbox::drop() {
    // With an empty xfer_ the path would be the .firmware folder itself, so nothing is removed
    // unless a transfer is staged.
    if (!xfer_.empty()) {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, which matters because
        // the destructor comes through here.
        fs::remove_all(root_ + "/.firmware/" + xfer_, ec);
    }
    xfer_.clear();
    name_.clear();
    have_.clear();
    broken_ = false;
}

std::string FirmwareInbox::add(const Msg& c) {
    const std::string xfer = c.value("xfer", std::string());
    const std::string name = c.value("file", std::string());
    const int64_t size = c.value("size", int64_t{-1});
    const int64_t chunks = c.value("chunks", int64_t{0});
    const int64_t index = c.value("index", int64_t{-1});
    const int64_t offset = c.value("offset", int64_t{-1});
    std::vector<unsigned char> data;
    // Every field is checked before any member changes, so a malformed chunk is refused without
    // disturbing or breaking the transfer already staged.
    if (!valid_name(xfer) || !valid_name(name) || size <= 0 || chunks <= 0 || index < 0 ||
        index >= chunks || offset < 0 || !unbase64(c.value("data", std::string()), data) ||
        offset + static_cast<int64_t>(data.size()) > size) {
        return "a firmware chunk that is not one";
    }
    if (xfer != xfer_) {
        drop();
        xfer_ = xfer;
        name_ = name;
        size_ = static_cast<uint64_t>(size);
        chunks_ = chunks;
    } else if (name != name_ || static_cast<uint64_t>(size) != size_ || chunks != chunks_) {
        // The first chunk fixes name, size and count. One that disagrees spoils the whole
        // transfer, and later good chunks do not mend it.
        broken_ = true;
        return "a chunk of firmware transfer " + xfer + " that does not match its others";
    }
    const std::string dir = root_ + "/.firmware/" + xfer_;
    const std::string path = dir + "/" + name_;
    if (path.size() > kPathMax) {
        broken_ = true;
        return "the firmware's path under the root is longer than 255 characters";
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    // No O_TRUNC, since each chunk reopens the file and must keep what earlier ones wrote.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    size_t done = 0;
    while (fd >= 0 && done < data.size()) {
        // Writing at an absolute position lets chunks come in any order. After a short write the
        // loop goes on from there: 1000 bytes written of a chunk at offset 4096 makes the next
        // write start at 5096.
        const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                                   static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    if (done != data.size()) {
        broken_ = true;
        return "cannot write " + path;
    }
    // A set, so a chunk delivered twice counts once.
    have_.insert(index);
    return "";
}

FirmwareInbox::Ready FirmwareInbox::take(const std::string& xfer, const std::string& name,
                                         uint64_t size, const std::string& sha256,
                                         int64_t chunks) const {
    Ready r;
    r.dir = root_ + "/.firmware/" + xfer;
    r.name = name;
    // After drop() xfer_ is empty, so an empty request must not pass as a match.
    if (xfer.empty() || xfer != xfer_ || name != name_) {
        r.why = "no chunk of the firmware file arrived";
        return r;
    }
    if (broken_) {
        r.why = "a chunk of the firmware file could not be written";
        return r;
    }
    // Indexes are distinct and below chunks_, so equal counts mean none is absent. With 0, 1 and 3
    // of 4 chunks the reply says 3 of 4.
    if (chunks != chunks_ || static_cast<int64_t>(have_.size()) != chunks) {
        r.why = "the firmware file arrived incomplete (" + std::to_string(have_.size()) + " of " +
                std::to_string(chunks) + " chunks)";
        return r;
    }
    uint64_t have = 0;
    // Fills `have` with the byte count, compared first so that a wrong length gets its own
    // message.
    const std::string sha = file_sha256(r.dir + "/" + name, have);
    if (have != size) {
        r.why = "the firmware file arrived damaged (" + std::to_string(have) + " bytes, not " +
                std::to_string(size) + ")";
    } else if (sha != sha256) {
        r.why = "the firmware file arrived damaged (its SHA-256 is not the file's)";
    }
    return r;
}

}  // namespace usbcam::rig
