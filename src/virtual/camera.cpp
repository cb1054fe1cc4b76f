#include "virtual/camera.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "protocol/commands.h"
#include "virtual/camera_builders.h"

namespace sim {

using usb_cam::CmdBlock;

namespace {

constexpr size_t kBlock = usb_cam::CMD_BLOCK_SIZE;
constexpr size_t kNameBlock = 128;

using usb_cam::CmdDir;
using usb_cam::CmdShape;
using usb_cam::CommandRow;

// A Get row the camera answers from a stored number in the value word: GetNumber, and a Custom
// row that answers nothing in its payload.
bool answers_number(const CommandRow& row) {
    return row.dir == CmdDir::Get &&
           (row.shape == CmdShape::GetNumber ||
            (row.shape == CmdShape::Custom && row.payload == usb_cam::CmdPayload::None));
}

// A Get row the camera answers from a stored payload.
bool answers_payload(const CommandRow& row) {
    return row.dir == CmdDir::Get && row.shape == CmdShape::GetString;
}

// Set commands whose value a later query reads back: SET_<X> for the number row GET_<X>.
const std::map<int, int>& set_to_get() {
    static const std::map<int, int> links = [] {
        std::map<int, int> l;
        for (const CommandRow& set : usb_cam::COMMANDS) {
            if (set.dir != CmdDir::Set || std::strncmp(set.name, "SET_", 4) != 0) {
                continue;
            }
            for (const CommandRow& get : usb_cam::COMMANDS) {
                if (answers_number(get) && std::strncmp(get.name, "GET_", 4) == 0 &&
                    std::strcmp(get.name + 4, set.name + 4) == 0) {
                    l[set.code] = get.code;
                }
            }
        }
        return l;
    }();
    return links;
}

Payload payload_of_string(const std::string& s) {
    Payload p{};
    std::memcpy(p.data(), s.data(), std::min(s.size(), p.size() - 1));
    return p;
}

std::vector<uint8_t> camera_descriptors() {
    std::vector<uint8_t> d = build_device_descriptor(usb_cam::CAM_VID, usb_cam::CAM_PID, 0x0100);
    const uint8_t config[] = {
        // Configuration: total length 32, one interface, value 3, self powered, 100 mA.
        9, 2, 32, 0, 1, static_cast<uint8_t>(usb_cam::CAM_CONFIGURATION), 0, 0xC0, 50,
        // Interface 0, alternate 0, two endpoints, still-image class 6/1/1.
        9, 4, 0, 0, 2, 6, 1, 1, 0,
        // Bulk OUT 0x01 and bulk IN 0x81, 512-byte packets.
        7, 5, usb_cam::EP_OUT, 0x02, 0x00, 0x02, 0,  //
        7, 5, usb_cam::EP_IN, 0x02, 0x00, 0x02, 0,   //
    };
    d.insert(d.end(), std::begin(config), std::end(config));
    return d;
}

}  // namespace

VirtualCamera::VirtualCamera() {
    for (const CommandRow& row : usb_cam::COMMANDS) {
        if (answers_number(row)) {
            numbers_[row.code] = 0;
        } else if (answers_payload(row)) {
            payload_answers_[row.code] = Payload{};
        }
    }
    numbers_[usb_cam::CMD_GET_CAM_TYPE] = 1;
    payload_answers_[usb_cam::CMD_GET_MODEL] = payload_of_string("SIMCAM");
    payload_answers_[usb_cam::CMD_GET_DEV_VER] = payload_of_string("V1.0.0");
    const std::string log = "simcam: camera log\n";
    log_.assign(log.begin(), log.end());
}

// The command table says how each code is answered: every set code up to the highest one is
// stored, a number row answers its stored number and a string row its stored payload. Only the
// rows whose answer takes more (the data rows, the directory pages) have a handler of their own;
// a row the camera could not answer stops the first request.
const std::map<int, VirtualCamera::Handler>& VirtualCamera::handlers() {
    static const std::map<int, Handler> table = [] {
        std::map<int, Handler> t;
        for (int code = 1; code <= usb_cam::highest_set_code(); ++code) {
            t[code] = &VirtualCamera::on_set;
        }
        for (const CommandRow& row : usb_cam::COMMANDS) {
            if (answers_number(row)) {
                t[row.code] = &VirtualCamera::on_get_value;
            } else if (answers_payload(row)) {
                t[row.code] = &VirtualCamera::on_get_payload;
            }
        }
        t[usb_cam::CMD_GET_IMG_DIR_INFO] = &VirtualCamera::on_dir_info;
        t[usb_cam::CMD_GET_LIVEVIEW_FRAME] = &VirtualCamera::on_liveview;
        t[usb_cam::CMD_GET_IMG_PACKAGE] = &VirtualCamera::on_img_package;
        t[usb_cam::CMD_GET_LOG_FILE] = &VirtualCamera::on_log;
        for (const CommandRow& row : usb_cam::COMMANDS) {
            if (t.count(row.code) == 0) {
                throw std::logic_error(std::string("sim::VirtualCamera: no answer for CMD_") +
                                       row.name);
            }
        }
        return t;
    }();
    return table;
}

// ---------------------------------------------------------------------------------------------
// UsbPeer

DeviceIdentity VirtualCamera::identity() const {
    DeviceIdentity id;
    id.vendor_id = usb_cam::CAM_VID;
    id.product_id = usb_cam::CAM_PID;
    id.descriptors = camera_descriptors();
    return id;
}

XferResult VirtualCamera::bulk_out(uint8_t endpoint, const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> lock(mu_);
    // A host that gave up on a hung read moves on; the camera answers again from here.
    drop_hang();
    if (endpoint != usb_cam::EP_OUT) {
        return {XferStatus::Stall, 0};
    }
    if (push_state_ != PushState::None) {
        on_push_out(data, len);
    } else if (len == kBlock) {
        on_request(data);
    }
    // Any other OUT outside a push is not a block the camera understands: it stays silent.
    return {XferStatus::Ok, len};
}

XferResult VirtualCamera::bulk_in(uint8_t endpoint, uint8_t* buf, size_t len) {
    std::lock_guard<std::mutex> lock(mu_);
    if (endpoint != usb_cam::EP_IN) {
        return {XferStatus::Stall, 0};
    }
    if (in_queue_.empty()) {
        return {hang_when_idle_ ? XferStatus::Pending : XferStatus::Stall, 0};
    }
    Segment& seg = in_queue_.front();
    switch (seg.type) {
        case Segment::Type::Hang:
            // Stays at the front: a transport that asks again keeps getting no answer.
            return {XferStatus::Pending, 0};
        case Segment::Type::Fail: {
            const XferStatus s = seg.status;
            in_queue_.pop_front();
            return {s, 0};
        }
        case Segment::Type::Block:
        case Segment::Type::Data:
            break;
    }
    size_t limit = len;
    if (seg.type == Segment::Type::Data) {
        if (auto f = take_fault(Fault::Kind::DataRead)) {
            return {f->status, 0};
        }
        if (auto f = take_fault(Fault::Kind::DataShort)) {
            limit = std::min(limit, static_cast<size_t>(std::max<int64_t>(0, f->amount)));
        }
    }
    const size_t n = std::min(limit, seg.bytes.size() - seg.offset);
    if (n > 0) {
        std::memcpy(buf, seg.bytes.data() + seg.offset, n);
    }
    seg.offset += n;
    if (seg.offset >= seg.bytes.size()) {
        in_queue_.pop_front();
    }
    return {XferStatus::Ok, n};
}

int VirtualCamera::active_configuration() const {
    std::lock_guard<std::mutex> lock(mu_);
    return configuration_;
}

int VirtualCamera::set_configuration(int configuration) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.set_configuration_calls;
    if (set_config_error_ != 0) {
        return set_config_error_;
    }
    if (configuration == usb_cam::CAM_CONFIGURATION) {
        configuration_ = configuration;
        return 0;
    }
    if (configuration == 0 || configuration == -1) {
        configuration_ = 0;  // unconfigured
        return 0;
    }
    return EINVAL;  // the camera has no such configuration
}

bool VirtualCamera::kernel_driver_bound(int interface) const {
    std::lock_guard<std::mutex> lock(mu_);
    return interface == usb_cam::CAM_INTERFACE && driver_bound_;
}

void VirtualCamera::detach_kernel_driver(int interface) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.detaches;
    if (interface == usb_cam::CAM_INTERFACE) {
        driver_bound_ = false;
    }
}

int VirtualCamera::claim_interface(int interface) {
    std::lock_guard<std::mutex> lock(mu_);
    // Interface 0 exists only in configuration 3.
    if (interface != usb_cam::CAM_INTERFACE || configuration_ != usb_cam::CAM_CONFIGURATION) {
        return ENOENT;
    }
    if (busy_ || driver_bound_) {
        return EBUSY;
    }
    ++counters_.claims;
    counters_.current_claims = 1;
    return 0;
}

void VirtualCamera::release_interface(int interface) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.releases;
    if (interface == usb_cam::CAM_INTERFACE) {
        counters_.current_claims = 0;
        end_push();
    }
}

void VirtualCamera::opened() {
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.opens;
    ++open_handles_;
}

void VirtualCamera::closed() {
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.closes;
    // The transport reports a close a moment after it happened; by then the host may have opened
    // the camera again. Only the last handle's close ends the session state, so a late report
    // never drops the new session's answers, claim or push.
    if (open_handles_ > 0) {
        --open_handles_;
    }
    if (open_handles_ > 0) {
        return;
    }
    counters_.current_claims = 0;
    end_push();
    // Whatever the last session left unread does not reach the next one.
    in_queue_.clear();
}

// ---------------------------------------------------------------------------------------------
// Requests

void VirtualCamera::on_request(const uint8_t* data) {
    // A new command ends whatever the host left unread of the last answer (the rest of a stream
    // whose read failed, say): the reply the host reads next is this command's, never stale
    // bytes. The close of the last session also drops them, but the transport reports a close
    // late and the next session may already be talking by then.
    in_queue_.clear();
    const CmdBlock req = CmdBlock::decode(data);
    tap().note_request(req);
    if (req.direction == usb_cam::CMD_DIR_SET && req.command == usb_cam::CMD_SEND_FILE) {
        // The push header is not answered; the name block and the chunks follow.
        FilePush p;
        p.announced_size = req.length;
        p.chunk_count = req.value;
        pushes_.push_back(std::move(p));
        push_state_ = PushState::AwaitName;
        return;
    }
    const auto& table = handlers();
    const auto it = table.find(req.command);
    Answer a = (it != table.end()) ? (this->*(it->second))(req) : on_unknown(req);

    if (auto f = take_fault(Fault::Kind::Reply)) {
        queue_fail(f->status);  // the data of a failed reply never follows
        return;
    }
    size_t missing = 0;
    if (auto f = take_fault(Fault::Kind::ReplyShort)) {
        missing = static_cast<size_t>(std::clamp<int64_t>(f->amount, 0, kBlock));
    }
    queue_block(a.block, missing);
    if (a.has_data && !a.data.empty()) {
        Segment s;
        s.type = Segment::Type::Data;
        s.bytes = std::move(a.data);
        in_queue_.push_back(std::move(s));
    }
}

void VirtualCamera::on_push_out(const uint8_t* data, size_t len) {
    FilePush& p = pushes_.back();
    if (push_state_ == PushState::AwaitName) {
        p.name_block.assign(data, data + len);
        const size_t n = std::min(len, kNameBlock);
        p.name.assign(reinterpret_cast<const char*>(data),
                      std::find(data, data + n, uint8_t{0}) - data);
        p.name_received = true;
        push_state_ = PushState::Chunks;
        if (p.announced_size <= 0) {
            p.complete = true;  // an empty file: no chunk follows
            push_state_ = PushState::None;
        }
        return;
    }
    p.data.insert(p.data.end(), data, data + len);
    p.chunk_sizes.push_back(len);
    if (p.data.size() >= static_cast<size_t>(p.announced_size)) {
        p.complete = true;
        push_state_ = PushState::None;
    }
    CmdBlock ack =
        CmdBlock::make(usb_cam::CMD_DIR_SET, usb_cam::CMD_SEND_FILE, static_cast<int32_t>(len));
    if (auto f = take_fault(Fault::Kind::AckCount)) {
        ack.value = static_cast<int32_t>(f->amount);
    }
    if (auto f = take_fault(Fault::Kind::AckFail)) {
        queue_fail(f->status);
        return;
    }
    size_t missing = 0;
    if (auto f = take_fault(Fault::Kind::AckShort)) {
        missing = static_cast<size_t>(std::clamp<int64_t>(f->amount, 0, kBlock));
    }
    queue_block(ack, missing);
}

VirtualCamera::Answer VirtualCamera::on_set(const CmdBlock& req) {
    SetRecord& r = sets_[req.command];
    r.value = req.value;
    std::memcpy(r.payload.data(), req.payload, r.payload.size());
    ++r.count;
    const auto link = set_to_get().find(req.command);
    if (link != set_to_get().end()) {
        numbers_[link->second] = req.value;
    }
    return {req, false, {}};
}

VirtualCamera::Answer VirtualCamera::on_get_value(const CmdBlock& req) {
    Answer a{req, false, {}};
    a.block.value = numbers_[req.command];
    return a;
}

VirtualCamera::Answer VirtualCamera::on_get_payload(const CmdBlock& req) {
    Answer a{req, false, {}};
    std::memcpy(a.block.payload, payload_answers_[req.command].data(), usb_cam::CMD_PAYLOAD_SIZE);
    return a;
}

VirtualCamera::Answer VirtualCamera::on_dir_info(const CmdBlock& req) {
    Answer a{req, false, {}};
    if (req.value == 0) {
        a.block.value =
            forced_dir_count_ ? *forced_dir_count_ : static_cast<int32_t>(dir_entries_.size());
        return a;
    }
    // A page request: (page << 16) | count; at most 16 entries fit the payload.
    const uint32_t v = static_cast<uint32_t>(req.value);
    const size_t page = v >> 16;
    const size_t n = std::min<size_t>(v & 0xFFFF, usb_cam::CMD_PAYLOAD_SIZE / 4);
    std::memset(a.block.payload, 0, usb_cam::CMD_PAYLOAD_SIZE);
    for (size_t i = 0; i < n; ++i) {
        const size_t idx = page * 10 + i;
        const uint32_t entry = idx < dir_entries_.size() ? dir_entries_[idx] : 0;
        usb_cam::put_le32(a.block.payload + 4 * i, entry);
    }
    return a;
}

VirtualCamera::Answer VirtualCamera::on_img_package(const CmdBlock& req) {
    std::vector<uint8_t> pkg;
    if (!packages_.empty()) {
        pkg = std::move(packages_.front());
        packages_.pop_front();
    }
    return data_answer(req, std::move(pkg));
}

VirtualCamera::Answer VirtualCamera::on_liveview(const CmdBlock& req) {
    const uint32_t frame = liveview_frames_++;
    return data_answer(req, liveview_raw_
                                ? *liveview_raw_
                                : build_liveview_pattern(pattern_width_, pattern_height_, frame));
}

VirtualCamera::Answer VirtualCamera::on_log(const CmdBlock& req) {
    return data_answer(req, log_);
}

VirtualCamera::Answer VirtualCamera::on_unknown(const CmdBlock& req) {
    return {req, false, {}};  // a command this camera does not know is echoed
}

VirtualCamera::Answer VirtualCamera::data_answer(const CmdBlock& req, std::vector<uint8_t> data) {
    int64_t announced = static_cast<int64_t>(data.size());
    if (auto f = take_fault(Fault::Kind::DataLength)) {
        announced = f->amount;
        // Only the bytes the camera announces go out; announcing more leaves reads past the
        // real bytes with nothing to read.
        data.resize(static_cast<size_t>(std::clamp<int64_t>(announced, 0, data.size())));
    }
    Answer a{req, true, std::move(data)};
    a.block.length = static_cast<int32_t>(announced);
    a.block.value =
        announced > 0
            ? static_cast<int32_t>((announced + usb_cam::DATA_CHUNK - 1) / usb_cam::DATA_CHUNK)
            : 0;
    return a;
}

// ---------------------------------------------------------------------------------------------
// Pipe, faults and record

std::optional<Fault> VirtualCamera::take_fault(Fault::Kind kind) {
    return tap().take(kind);
}

void VirtualCamera::queue_block(const CmdBlock& block, size_t drop_tail) {
    Segment s;
    s.type = Segment::Type::Block;
    s.bytes.resize(kBlock);
    block.encode(s.bytes.data());
    s.bytes.resize(kBlock - std::min(drop_tail, kBlock));
    in_queue_.push_back(std::move(s));
}

void VirtualCamera::queue_fail(XferStatus status) {
    Segment s;
    s.type = status == XferStatus::Pending ? Segment::Type::Hang : Segment::Type::Fail;
    s.status = status;
    in_queue_.push_back(std::move(s));
}

void VirtualCamera::end_push() {
    push_state_ = PushState::None;
}

void VirtualCamera::drop_hang() {
    in_queue_.erase(std::remove_if(in_queue_.begin(), in_queue_.end(),
                                   [](const Segment& s) { return s.type == Segment::Type::Hang; }),
                    in_queue_.end());
}

// ---------------------------------------------------------------------------------------------
// Test-side setters and accessors

void VirtualCamera::set_active_configuration(int configuration) {
    std::lock_guard<std::mutex> lock(mu_);
    configuration_ = configuration;
}

void VirtualCamera::set_configuration_error(int err) {
    std::lock_guard<std::mutex> lock(mu_);
    set_config_error_ = err;
}

void VirtualCamera::set_kernel_driver_bound(bool bound) {
    std::lock_guard<std::mutex> lock(mu_);
    driver_bound_ = bound;
}

void VirtualCamera::set_interface_busy(bool busy) {
    std::lock_guard<std::mutex> lock(mu_);
    busy_ = busy;
}

void VirtualCamera::set_hang_when_idle(bool hang) {
    std::lock_guard<std::mutex> lock(mu_);
    hang_when_idle_ = hang;
}

void VirtualCamera::set_slot_number(int32_t sn) {
    set_number(usb_cam::CMD_GET_SN, sn);
}

int32_t VirtualCamera::slot_number() const {
    return number(usb_cam::CMD_GET_SN);
}

void VirtualCamera::set_number(int get_command, int32_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    numbers_[get_command] = value;
}

int32_t VirtualCamera::number(int get_command) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = numbers_.find(get_command);
    return it != numbers_.end() ? it->second : 0;
}

void VirtualCamera::set_model(const std::string& model) {
    set_payload_answer(usb_cam::CMD_GET_MODEL, payload_of_string(model));
}

void VirtualCamera::set_version(const std::string& version) {
    set_payload_answer(usb_cam::CMD_GET_DEV_VER, payload_of_string(version));
}

void VirtualCamera::set_payload_answer(int get_command, const Payload& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    payload_answers_[get_command] = bytes;
}

void VirtualCamera::set_dir_entries(const std::vector<uint32_t>& entries) {
    std::lock_guard<std::mutex> lock(mu_);
    dir_entries_ = entries;
}

void VirtualCamera::force_dir_count(std::optional<int32_t> count) {
    std::lock_guard<std::mutex> lock(mu_);
    forced_dir_count_ = count;
}

void VirtualCamera::push_package(std::vector<uint8_t> raw) {
    std::lock_guard<std::mutex> lock(mu_);
    packages_.push_back(std::move(raw));
}

void VirtualCamera::push_package(const std::string& name, const std::vector<uint8_t>& image) {
    push_package(build_image_package(name, image));
}

size_t VirtualCamera::packages_left() const {
    std::lock_guard<std::mutex> lock(mu_);
    return packages_.size();
}

void VirtualCamera::set_liveview_frame(std::vector<uint8_t> raw) {
    std::lock_guard<std::mutex> lock(mu_);
    liveview_raw_ = std::move(raw);
}

void VirtualCamera::set_liveview_pattern(int32_t width, int32_t height) {
    std::lock_guard<std::mutex> lock(mu_);
    liveview_raw_.reset();
    pattern_width_ = width;
    pattern_height_ = height;
}

uint32_t VirtualCamera::liveview_frames_sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return liveview_frames_;
}

void VirtualCamera::set_log(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    log_ = std::move(bytes);
}

std::optional<SetRecord> VirtualCamera::last_set(int set_command) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = sets_.find(set_command);
    if (it == sets_.end()) {
        return std::nullopt;
    }
    return it->second;
}

int VirtualCamera::set_count(int set_command) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = sets_.find(set_command);
    return it != sets_.end() ? it->second.count : 0;
}

std::vector<FilePush> VirtualCamera::pushes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pushes_;
}

void VirtualCamera::clear_pushes() {
    std::lock_guard<std::mutex> lock(mu_);
    // A push under way keeps its entry: the chunks still to come are added to it.
    if (push_state_ != PushState::None && !pushes_.empty()) {
        pushes_.erase(pushes_.begin(), pushes_.end() - 1);
    } else {
        pushes_.clear();
    }
}

bool VirtualCamera::in_push() const {
    std::lock_guard<std::mutex> lock(mu_);
    return push_state_ != PushState::None;
}

void VirtualCamera::inject(const Fault& fault) {
    tap().inject(fault);
}

void VirtualCamera::clear_faults() {
    tap().clear_faults();
}

size_t VirtualCamera::armed_faults() const {
    return tap().armed_faults();
}

std::vector<Transfer> VirtualCamera::transfers() const {
    return tap().transfers();
}

std::vector<CmdBlock> VirtualCamera::requests() const {
    return tap().requests();
}

std::vector<CmdBlock> VirtualCamera::requests(int command) const {
    return tap().requests(command);
}

std::vector<int32_t> VirtualCamera::values_sent(int command) const {
    std::vector<int32_t> out;
    for (const CmdBlock& b : tap().requests(command)) {
        out.push_back(b.value);
    }
    return out;
}

Counters VirtualCamera::counters() const {
    std::lock_guard<std::mutex> lock(mu_);
    return counters_;
}

size_t VirtualCamera::queued_bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const Segment& s : in_queue_) {
        n += s.bytes.size() - s.offset;
    }
    return n;
}

void VirtualCamera::clear_record() {
    tap().clear_record();
    std::lock_guard<std::mutex> lock(mu_);
    const int claimed = counters_.current_claims;
    counters_ = Counters{};
    counters_.current_claims = claimed;
}

void VirtualCamera::set_recording(bool on) {
    tap().set_recording(on);
}

}  // namespace sim
