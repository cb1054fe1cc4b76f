/*
 * Gives a transfer the answer of an armed fault when one fires, otherwise passes it to the peer,
 * and then records what came out of either path. The faults, the recorded transfers and requests,
 * and the open and close counts share one mutex, which a transfer takes twice: once to ask the
 * faults, once to record. Transfers running at the same time are therefore recorded as they
 * finish, not as they began. The readers return copies, which stay valid while traffic goes on.
 */
#include "virtual/tap.h"

#include <algorithm>

namespace sim {

using usb_cam::CmdBlock;

// The device's Tap comes with every peer (virtual/usb_peer.h).
UsbPeer::UsbPeer() : tap_(std::make_unique<Tap>(*this)) {}
UsbPeer::~UsbPeer() = default;

namespace {

// The size test comes first, so the magic is never read from an empty or short transfer.
bool is_block(const Transfer& t) {
    return t.bytes.size() == usb_cam::CMD_BLOCK_SIZE &&
           usb_cam::get_le32(t.bytes.data()) == usb_cam::CMD_HEAD_MAGIC;
}

}  // namespace

XferResult Tap::bulk_out(uint8_t endpoint, const uint8_t* data, size_t len) {
    const std::optional<XferResult> served = fault_answer(true, len);
    const XferResult r = served ? *served : peer_.bulk_out(endpoint, data, len);
    std::lock_guard<std::mutex> lock(mu_);
    record(endpoint, len, data, len, r.moved, r.status);
    return r;
}

XferResult Tap::bulk_in(uint8_t endpoint, uint8_t* buf, size_t len) {
    const std::optional<XferResult> served = fault_answer(false, len);
    const XferResult r = served ? *served : peer_.bulk_in(endpoint, buf, len);
    // A failed IN keeps no bytes. The smaller count guards the caller's buffer: if a peer reports
    // 100 moved for an IN of 64, 64 bytes are copied while `moved` is recorded as 100.
    const size_t n = r.status == XferStatus::Ok ? std::min(r.moved, len) : 0;
    std::lock_guard<std::mutex> lock(mu_);
    record(endpoint, len, buf, n, r.moved, r.status);
    return r;
}

std::optional<XferResult> Tap::fault_answer(bool out, size_t len) {
    std::lock_guard<std::mutex> lock(mu_);
    // Order matters: a kind that fires returns at once, so the kinds after it don't count this
    // transfer. While Unplugged fires, a RequestWrite armed at 2 makes no progress.
    if (faults_.take(Fault::Kind::Unplugged)) {
        return XferResult{XferStatus::NoDevice, 0};
    }
    if (out) {
        if (auto f = faults_.take(Fault::Kind::RequestWrite)) {
            return XferResult{f->status, 0};
        }
    }
    if (auto f = faults_.take(Fault::Kind::Silent)) {
        // An OUT is taken and never seen again; an IN gets no answer.
        return out ? XferResult{XferStatus::Ok, len} : XferResult{f->status, 0};
    }
    return std::nullopt;
}

void Tap::opened() {
    {
        // The inner block drops the lock before the peer is told; the mutex isn't recursive, so a
        // peer calling take() from opened() would otherwise deadlock.
        std::lock_guard<std::mutex> lock(mu_);
        ++opens_;
    }
    peer_.opened();
}

void Tap::closed() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++closes_;
    }
    peer_.closed();
}

// Asking is itself an event: these checks and the transfers advance the same Unplugged count.
bool Tap::unplugged() {
    std::lock_guard<std::mutex> lock(mu_);
    return faults_.take(Fault::Kind::Unplugged).has_value();
}

void Tap::inject(const Fault& fault) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.arm(fault);
}

void Tap::clear_faults() {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
}

void Tap::clear_faults(Fault::Kind kind) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear(kind);
}

size_t Tap::armed_faults() const {
    std::lock_guard<std::mutex> lock(mu_);
    return faults_.armed();
}

std::optional<Fault> Tap::take(Fault::Kind kind) {
    std::lock_guard<std::mutex> lock(mu_);
    return faults_.take(kind);
}

void Tap::note_request(const CmdBlock& block) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(block);
}

std::vector<Transfer> Tap::transfers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return transfers_;
}

std::vector<CmdBlock> Tap::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

std::vector<CmdBlock> Tap::requests(int command) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<CmdBlock> out;
    for (const CmdBlock& b : requests_) {
        if (b.command == command) {
            out.push_back(b);
        }
    }
    return out;
}

// Filtered from the recorded transfers, so blocks written while recording is off are absent here,
// though requests() may still hold them.
std::vector<CmdBlock> Tap::blocks_written() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<CmdBlock> out;
    for (const Transfer& t : transfers_) {
        if (t.is_out() && is_block(t)) {
            out.push_back(CmdBlock::decode(t.bytes.data()));
        }
    }
    return out;
}

std::optional<CmdBlock> Tap::last_block_read() const {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = transfers_.rbegin(); it != transfers_.rend(); ++it) {
        // Matched by size alone; a failed IN can't match, as it was recorded without bytes.
        if (!it->is_out() && it->bytes.size() == usb_cam::CMD_BLOCK_SIZE) {
            return CmdBlock::decode(it->bytes.data());
        }
    }
    return std::nullopt;
}

int Tap::opens() const {
    std::lock_guard<std::mutex> lock(mu_);
    return opens_;
}

int Tap::closes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
}

void Tap::clear_record() {
    std::lock_guard<std::mutex> lock(mu_);
    transfers_.clear();
    requests_.clear();
    opens_ = 0;
    closes_ = 0;
}

void Tap::set_recording(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    recording_ = on;
}

// The caller must hold the mutex.
void Tap::record(uint8_t endpoint, size_t asked, const uint8_t* bytes, size_t n, size_t moved,
                 XferStatus status) {
    if (!recording_) {
        return;
    }
    Transfer t;
    t.endpoint = endpoint;
    t.asked = asked;
    t.moved = moved;
    if (bytes != nullptr && n > 0) {
        t.bytes.assign(bytes, bytes + n);
    }
    t.status = status;
    transfers_.push_back(std::move(t));
}

}  // namespace sim
