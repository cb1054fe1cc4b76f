// The faults a test arms on one device, whatever transport carries it. Each fault counts the
// events of its kind from the moment it is armed: it skips the first `at - 1`, then fires on
// `times` consecutive events (a negative `times`: on every event from there on). Several faults
// can be armed at once, each counting on its own.
//
// Who acts on a kind: the Tap (virtual/tap.h), which every transport passes the host's calls
// through, serves the transfer and device kinds for any peer; the virtual camera serves the
// protocol kinds, as only it knows what a reply, a data stream or an acknowledgement is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "virtual/usb_peer.h"

namespace sim {

struct Fault {
    enum class Kind {
        // Transfer and device kinds, served by the Tap.
        RequestWrite,  // an OUT transfer (any: request, name block, chunk) fails with `status`
        Silent,        // the device takes every OUT and answers no IN (the IN: `status`)
        Unplugged,     // the device is gone: every call the host makes fails as for no device
        // Protocol kinds, served by the virtual camera.
        Reply,       // the reply block to a request fails with `status` (its data is dropped)
        ReplyShort,  // the reply block to a request is `amount` bytes short (88: zero length)
        DataLength,  // a data reply announces `amount` as its length instead of the real size
        DataRead,    // a read served from a data stream fails with `status`
        DataShort,   // a read served from a data stream moves at most `amount` bytes
        AckCount,    // a file-push chunk is acknowledged with `amount` as the count
        AckFail,     // a file-push chunk's acknowledgement fails with `status` (Pending: none)
        AckShort,    // a file-push chunk's acknowledgement is `amount` bytes short
    };
    Kind kind = Kind::RequestWrite;
    int at = 1;
    int times = 1;
    XferStatus status = XferStatus::Stall;
    int64_t amount = 0;

    static Fault request_write(XferStatus s, int at = 1) {
        return {Kind::RequestWrite, at, 1, s, 0};
    }
    // Both from now on, until cleared.
    static Fault silent() { return {Kind::Silent, 1, -1, XferStatus::Pending, 0}; }
    static Fault unplugged() { return {Kind::Unplugged, 1, -1, XferStatus::NoDevice, 0}; }
    static Fault reply(XferStatus s, int at = 1) { return {Kind::Reply, at, 1, s, 0}; }
    static Fault reply_short(int missing, int at = 1) {
        return {Kind::ReplyShort, at, 1, XferStatus::Ok, missing};
    }
    static Fault data_length(int64_t announced, int at = 1) {
        return {Kind::DataLength, at, 1, XferStatus::Ok, announced};
    }
    static Fault data_read(XferStatus s, int at = 1) { return {Kind::DataRead, at, 1, s, 0}; }
    static Fault data_short(size_t give, int at = 1) {
        return {Kind::DataShort, at, 1, XferStatus::Ok, static_cast<int64_t>(give)};
    }
    static Fault ack_count(int32_t count, int at = 1) {
        return {Kind::AckCount, at, 1, XferStatus::Ok, count};
    }
    static Fault ack_fail(XferStatus s, int at = 1) { return {Kind::AckFail, at, 1, s, 0}; }
    static Fault ack_short(int missing, int at = 1) {
        return {Kind::AckShort, at, 1, XferStatus::Ok, missing};
    }
    Fault& repeat(int n) {
        times = n;
        return *this;
    }
};

// The faults armed on one device and their counts. Not locked: its owner (the Tap) is.
class FaultPlan {
  public:
    void arm(const Fault& fault);  // a fault with `times` 0 is never armed
    void clear();
    void clear(Fault::Kind kind);
    size_t armed() const { return armed_.size(); }
    // One event of `kind` happened: the fault firing on it, if any. Every armed fault of the
    // kind counts the event; a fault that has fired its last time is disarmed.
    std::optional<Fault> take(Fault::Kind kind);

  private:
    struct Armed {
        Fault fault;
        int skip = 0;
        int left = 0;  // negative: never runs out
    };
    std::vector<Armed> armed_;
};

}  // namespace sim
