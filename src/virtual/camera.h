// The virtual camera: the camera's side of the wire behind any transport (umockdev, the stand-in
// libusb DLL). It answers request blocks as the command table (protocol/commands.h) says, streams
// data replies and takes file pushes. Its faults and its record of the traffic are those of its
// Tap (virtual/tap.h), which every transport passes the host's calls through: tests arm the
// faults and read the record here, and assert the exact bytes the library put on the wire.
// Faults fire on the transfers they count, so no test waits for a real timeout.
//
// Thread safety: one mutex guards everything. The transport calls the UsbPeer side from its
// worker thread while the test thread sets state and reads copies between library calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/cmd_block.h"
#include "virtual/usb_peer.h"
#include "virtual/fault.h"
#include "virtual/tap.h"

namespace sim {

using Payload = std::array<uint8_t, usb_cam::CMD_PAYLOAD_SIZE>;

// One file push as the camera received it.
struct FilePush {
    int32_t announced_size = 0;  // the header's length
    int32_t chunk_count = 0;     // the header's value
    bool name_received = false;
    std::vector<uint8_t> name_block;  // the raw name block (normally 128 bytes)
    std::string name;                 // name_block up to its first zero byte
    std::vector<uint8_t> data;        // every chunk's bytes, in order
    std::vector<size_t> chunk_sizes;
    bool complete = false;  // the announced size has arrived
};

// What the camera keeps of every set command it was sent.
struct SetRecord {
    int32_t value = 0;
    Payload payload{};
    int count = 0;  // how many times the command arrived
};

struct Counters {
    int opens = 0;
    int closes = 0;
    int claims = 0;  // successful claims
    int releases = 0;
    int current_claims = 0;  // interfaces claimed now (0 or 1)
    int set_configuration_calls = 0;
    int detaches = 0;
};

class VirtualCamera : public UsbPeer {
  public:
    VirtualCamera();

    // --- UsbPeer: called by the transport ---
    DeviceIdentity identity() const override;
    XferResult bulk_out(uint8_t endpoint, const uint8_t* data, size_t len) override;
    XferResult bulk_in(uint8_t endpoint, uint8_t* buf, size_t len) override;
    int active_configuration() const override;
    int set_configuration(int configuration) override;
    bool kernel_driver_bound(int interface) const override;
    void detach_kernel_driver(int interface) override;
    int claim_interface(int interface) override;
    void release_interface(int interface) override;
    void opened() override;
    void closed() override;

    // --- USB-level options ---
    void set_active_configuration(int configuration);  // e.g. 1: the library must switch to 3
    void set_configuration_error(int err);  // errno set_configuration fails with; 0: none
    void set_kernel_driver_bound(bool bound);
    void set_interface_busy(bool busy);  // another program holds interface 0: claims fail EBUSY
    // When the host reads with nothing queued: Stall at once (default) or Pending (a hung camera).
    void set_hang_when_idle(bool hang);

    // --- Camera state ---
    void set_slot_number(int32_t sn);
    int32_t slot_number() const;
    // The number a value query answers: CMD_GET_IMG_CNT, CMD_GET_FREE_PIC_CNT, CMD_GET_IMG_READY,
    // CMD_GET_CAM_TYPE, CMD_GET_MSH_CNT, CMD_GET_EXPOSURE_1/2, CMD_GET_SN.
    void set_number(int get_command, int32_t value);
    int32_t number(int get_command) const;
    // The 64 bytes a payload query answers (CMD_GET_MODEL, CMD_GET_DEV_VER). The string setters
    // zero-pad; set_payload_answer takes the raw bytes, e.g. with no zero byte at all.
    void set_model(const std::string& model);
    void set_version(const std::string& version);
    void set_payload_answer(int get_command, const Payload& bytes);
    // Directory entries of CMD_GET_IMG_DIR_INFO. The count query answers their number unless a
    // count is forced (e.g. negative, or more than there are entries).
    void set_dir_entries(const std::vector<uint32_t>& entries);
    void force_dir_count(std::optional<int32_t> count);

    // Data sources. Packages are consumed one per request; an empty queue announces 0 bytes.
    void push_package(std::vector<uint8_t> raw);
    void push_package(const std::string& name, const std::vector<uint8_t>& image);
    size_t packages_left() const;
    void set_liveview_frame(std::vector<uint8_t> raw);         // sent as is on every request
    void set_liveview_pattern(int32_t width, int32_t height);  // moves with each request
    uint32_t liveview_frames_sent() const;
    void set_log(std::vector<uint8_t> bytes);

    // What the camera was told.
    std::optional<SetRecord> last_set(int set_command) const;
    int set_count(int set_command) const;
    std::vector<FilePush> pushes() const;
    // Forget the pushes received so far (benchmarks pushing large files again and again).
    void clear_pushes();
    bool in_push() const;

    // --- Faults (the Tap's; see virtual/fault.h) ---
    void inject(const Fault& fault);
    void clear_faults();
    size_t armed_faults() const;

    // --- Record (the Tap's, and the camera's counters) ---
    std::vector<Transfer> transfers() const;
    std::vector<usb_cam::CmdBlock> requests() const;  // every 88-byte command block received
    std::vector<usb_cam::CmdBlock> requests(int command) const;
    std::vector<int32_t> values_sent(int command) const;
    Counters counters() const;
    size_t queued_bytes() const;  // answer bytes not yet read by the host
    // Forget transfers, requests and counters (not the claim state, nor the camera's state).
    void clear_record();
    // Large downloads in benchmarks: stop keeping transfers (requests and counters stay).
    void set_recording(bool on);

  private:
    // One answer unit on the IN pipe. A read takes bytes from the front unit only, as a real
    // pipe ends a transfer at the camera's short packet.
    struct Segment {
        enum class Type { Block, Data, Fail, Hang } type = Type::Block;
        std::vector<uint8_t> bytes;
        size_t offset = 0;
        XferStatus status = XferStatus::Ok;
    };
    struct Answer {
        usb_cam::CmdBlock block;
        bool has_data = false;
        std::vector<uint8_t> data;
    };
    using Handler = Answer (VirtualCamera::*)(const usb_cam::CmdBlock&);
    enum class PushState { None, AwaitName, Chunks };

    static const std::map<int, Handler>& handlers();

    Answer on_set(const usb_cam::CmdBlock& req);
    Answer on_get_value(const usb_cam::CmdBlock& req);
    Answer on_get_payload(const usb_cam::CmdBlock& req);
    Answer on_dir_info(const usb_cam::CmdBlock& req);
    Answer on_img_package(const usb_cam::CmdBlock& req);
    Answer on_liveview(const usb_cam::CmdBlock& req);
    Answer on_log(const usb_cam::CmdBlock& req);
    Answer on_unknown(const usb_cam::CmdBlock& req);
    Answer data_answer(const usb_cam::CmdBlock& req, std::vector<uint8_t> data);

    std::optional<Fault> take_fault(Fault::Kind kind);  // the fault firing on this event, if any
    void on_request(const uint8_t* data);
    void on_push_out(const uint8_t* data, size_t len);
    void queue_block(const usb_cam::CmdBlock& block, size_t drop_tail);
    void queue_fail(XferStatus status);
    void end_push();
    void drop_hang();

    mutable std::mutex mu_;

    // USB level
    int configuration_ = usb_cam::CAM_CONFIGURATION;
    int set_config_error_ = 0;
    bool driver_bound_ = false;
    bool busy_ = false;
    bool hang_when_idle_ = false;

    // Camera state
    std::map<int, int32_t> numbers_;
    std::map<int, Payload> payload_answers_;
    std::map<int, SetRecord> sets_;
    std::vector<uint32_t> dir_entries_;
    std::optional<int32_t> forced_dir_count_;
    std::deque<std::vector<uint8_t>> packages_;
    std::optional<std::vector<uint8_t>> liveview_raw_;
    int32_t pattern_width_ = 320;
    int32_t pattern_height_ = 240;
    uint32_t liveview_frames_ = 0;
    std::vector<uint8_t> log_;

    // Pipe and push
    std::deque<Segment> in_queue_;
    PushState push_state_ = PushState::None;
    std::vector<FilePush> pushes_;

    // Record
    Counters counters_;
    int open_handles_ = 0;  // not part of the record: clear_record() leaves it
};

}  // namespace sim
