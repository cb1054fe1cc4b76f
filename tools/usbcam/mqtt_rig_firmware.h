// A firmware file as it comes to a rig's agent: the controller publishes it once, in chunks, on
// the rig's command topic (the broker fans each chunk out to every agent), then the upgrade
// command that names it with its size and SHA-256. The agent writes the chunks into a folder of
// its own under its root and uses the file only when it arrived whole and is the file named.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "mqtt_rig.h"

namespace usbcam::rig {

class FirmwareInbox {
  public:
    // Files are staged in ROOT/.firmware/<transfer>/<name> (hidden from the image listing).
    explicit FirmwareInbox(std::string root);
    ~FirmwareInbox();
    FirmwareInbox(const FirmwareInbox&) = delete;
    FirmwareInbox& operator=(const FirmwareInbox&) = delete;

    // One chunk: {"xfer", "file", "size", "chunks", "index", "offset", "data"}. A chunk of
    // another transfer than the one staged starts over (the old file is dropped). "" when the
    // chunk was written, else why it was not.
    std::string add(const Msg& chunk);

    struct Ready {
        std::string dir;   // where the file is
        std::string name;  // its name there
        std::string why;   // empty when the file is whole and is the one named
    };
    // The staged file of `xfer`, checked against what the upgrade command says of it: every
    // chunk arrived, its size and SHA-256 are those given.
    Ready take(const std::string& xfer, const std::string& name, uint64_t size,
               const std::string& sha256, int64_t chunks) const;

    // Removes the staged file and its folder.
    void drop();

  private:
    std::string root_;
    std::string xfer_;
    std::string name_;
    uint64_t size_ = 0;
    int64_t chunks_ = 0;
    std::set<int64_t> have_;
    bool broken_ = false;  // a chunk could not be written: the file is not whole
};

}  // namespace usbcam::rig
