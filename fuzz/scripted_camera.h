// A camera whose every answer is taken from the fuzz input, in the order the library asks: how a
// session opens, how each transfer ends, what each reply block holds, which data stream follows a
// data reply and how it is cut, and how each file-push chunk is acknowledged. It also records
// what the library sent and saw, so the fuzzer can judge each export's result, and it checks the
// library's side of the wire protocol: well-formed request blocks, no read where the camera sends
// nothing, and a file push that is stop-and-wait.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/cmd_block.h"
#include "fuzz_support.h"
#include "virtual/usb_peer.h"

namespace fuzz {

using Block = std::array<uint8_t, usb_cam::CMD_BLOCK_SIZE>;

// One request and its reply as the library saw them.
struct Exchange {
    usb_cam::CmdBlock request;
    bool sent = false;     // the request went out (the library counts it as sent)
    bool replied = false;  // a reply of at least one byte arrived without an error
    size_t reply_len = 0;  // bytes of the reply block that arrived
    Block effective{};     // the request's bytes overlaid with the reply's: what the library reads
    int32_t value() const { return usb_cam::get_le32s(effective.data() + usb_cam::CMD_OFF_VALUE); }
    int32_t length() const {
        return usb_cam::get_le32s(effective.data() + usb_cam::CMD_OFF_LENGTH);
    }
    const uint8_t* payload() const { return effective.data() + usb_cam::CMD_OFF_PAYLOAD; }
};

// The data stream that followed the last data reply of a call.
struct Stream {
    bool planned = false;
    std::vector<uint8_t> bytes;  // what the camera would send, in full
    size_t delivered = 0;        // what the library read of it
    bool failed = false;         // a read failed before the library stopped reading
};

// A file push as the camera received it.
struct Push {
    bool header = false;
    int32_t announced_size = 0;
    int32_t announced_chunks = 0;
    bool name_seen = false;
    std::vector<uint8_t> name_block;
    std::vector<uint8_t> data;  // the chunks the library sent, in order
    int chunks = 0;
};

// One opened handle: whether the library got as far as a claimed interface, and its exchanges.
struct SessionRecord {
    bool claimed = false;
    std::vector<Exchange> exchanges;
};

// Everything one export call did to this camera; cleared by begin_call().
struct CallRecord {
    std::vector<SessionRecord> sessions;
    Stream stream;
    Push push;
    std::string violation;  // the first rule of the wire the library broke, if any
    bool active() const { return !sessions.empty(); }
};

class ScriptedCamera : public sim::UsbPeer {
  public:
    // raw_replies: every reply block is one length byte (0..88; above: a failed read) and that
    // many bytes of the input, and sessions and writes always succeed. Otherwise every event
    // reads a small decision from the input (see scripted_camera.cpp).
    ScriptedCamera(Script& script, bool raw_replies);

    void begin_call() { rec_ = CallRecord{}; }
    const CallRecord& record() const { return rec_; }

    // DeviceIdentity etc.: sim::UsbPeer
    sim::DeviceIdentity identity() const override;
    sim::XferResult bulk_out(uint8_t endpoint, const uint8_t* data, size_t len) override;
    sim::XferResult bulk_in(uint8_t endpoint, uint8_t* buf, size_t len) override;
    int active_configuration() const override { return configuration_; }
    int set_configuration(int configuration) override;
    bool kernel_driver_bound(int) const override { return driver_bound_; }
    void detach_kernel_driver(int) override { driver_bound_ = false; }
    int claim_interface(int) override;
    void release_interface(int) override { claimed_ = false; }
    void opened() override;
    void closed() override;

  private:
    enum class State { Idle, AwaitReply, Streaming, PushName, PushChunk, PushAck, PushStopped };

    void violate(const std::string& what);
    sim::XferResult out_outcome(size_t len);
    sim::XferResult on_request(const uint8_t* data, size_t len);
    sim::XferResult reply(uint8_t* buf, size_t len);
    sim::XferResult stream_read(uint8_t* buf, size_t len);
    sim::XferResult ack(uint8_t* buf, size_t len);
    void plan_stream(Block& reply_block, bool structured);

    Script& s_;
    const bool raw_;
    CallRecord rec_;

    // Session
    int configuration_ = usb_cam::CAM_CONFIGURATION;
    int set_config_error_ = 0;
    int claim_error_ = 0;
    bool driver_bound_ = false;
    bool claimed_ = false;

    // Wire
    State state_ = State::Idle;
    // Data stream plan
    int fail_at_ = 0;  // the read (from 1) that fails; 0: none
    sim::XferStatus fail_status_ = sim::XferStatus::Stall;
    size_t read_cap_ = 0;  // most bytes one read moves; 0: no limit
    int reads_ = 0;
    // File push
    size_t last_chunk_ = 0;
};

}  // namespace fuzz
