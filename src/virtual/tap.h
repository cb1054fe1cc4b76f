// The layer between every transport and the device it carries: the host's calls pass through
// the device's Tap on their way to the peer, which applies the faults armed on the device and
// records the traffic. The umockdev transport and the stand-in libusb both call a peer only
// through peer.tap(), so a fault armed, or a record read, means the same on either.
//
// What the Tap serves itself (see virtual/fault.h): a failed OUT (RequestWrite), a silent
// device and an unplugged one. The protocol kinds are taken by the peer that understands them
// (the virtual camera) through take(). The record holds every bulk transfer as the host saw it,
// the command blocks the peer took as requests (noted by the peer), and the opens and closes.
//
// Thread safety: one mutex of its own, never held while the peer is called; a peer may call
// take() and note_request() from inside its own calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "protocol/cmd_block.h"
#include "virtual/usb_peer.h"
#include "virtual/fault.h"

namespace sim {

// One transfer as the host saw it, in wire order.
struct Transfer {
    uint8_t endpoint = 0;
    size_t asked = 0;  // OUT: bytes the host wrote; IN: bytes the host asked for
    size_t moved = 0;
    std::vector<uint8_t> bytes;  // OUT: what the host wrote (even when it failed); IN: what moved
    XferStatus status = XferStatus::Ok;
    bool is_out() const { return (endpoint & 0x80) == 0; }
};

class Tap {
  public:
    explicit Tap(UsbPeer& peer) : peer_(peer) {}
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    // --- The host's calls, as a transport passes them on ---
    XferResult bulk_out(uint8_t endpoint, const uint8_t* data, size_t len);
    XferResult bulk_in(uint8_t endpoint, uint8_t* buf, size_t len);
    void opened();
    void closed();
    // Whether the device is unplugged (an Unplugged fault fires): the transport then fails the
    // host's call as it does for a device that is gone. Transfers check it themselves.
    bool unplugged();

    // --- Faults ---
    void inject(const Fault& fault);
    void clear_faults();
    void clear_faults(Fault::Kind kind);
    size_t armed_faults() const;
    // For the peer: one event of a protocol kind happened; the fault firing on it, if any.
    std::optional<Fault> take(Fault::Kind kind);

    // --- Record ---
    // For the peer: it took an 88-byte block as a request.
    void note_request(const usb_cam::CmdBlock& block);
    std::vector<Transfer> transfers() const;
    std::vector<usb_cam::CmdBlock> requests() const;
    std::vector<usb_cam::CmdBlock> requests(int command) const;
    // Every command block the host wrote (an 88-byte OUT that starts with the head magic),
    // whatever became of it, oldest first.
    std::vector<usb_cam::CmdBlock> blocks_written() const;
    // The last 88-byte block the host read, if any.
    std::optional<usb_cam::CmdBlock> last_block_read() const;
    int opens() const;   // opened() calls
    int closes() const;  // closed() calls
    // Forget transfers, requests, opens and closes; the armed faults stay.
    void clear_record();
    // Large transfers in benchmarks: stop keeping transfers (requests and counts stay).
    void set_recording(bool on);

  private:
    // What the armed transfer and device faults answer a transfer with, in place of the peer.
    std::optional<XferResult> fault_answer(bool out, size_t len);
    void record(uint8_t endpoint, size_t asked, const uint8_t* bytes, size_t n, size_t moved,
                XferStatus status);

    UsbPeer& peer_;
    mutable std::mutex mu_;
    FaultPlan faults_;
    bool recording_ = true;
    std::vector<Transfer> transfers_;
    std::vector<usb_cam::CmdBlock> requests_;
    int opens_ = 0;
    int closes_ = 0;
};

}  // namespace sim
