// How the input scripts the camera. Every decision is one byte (a few take more), read when the
// library's call reaches it. Bytes 0..7 choose the failures; a zero byte (also what an exhausted
// input reads) always fails, so a short input ends each call quickly.
//
//   session (at open)    s >= 0xE0: a faulty session: bit 0 configuration 1 (the library must
//                        switch), bit 1 switching fails EIO, bit 2 a kernel driver is bound,
//                        bit 3 the claim fails EBUSY. Otherwise bit 0: configuration 1 (the
//                        switch works), bit 1: a kernel driver to detach.
//   write (every OUT)    o < 8: 0 stall, 1 I/O error, 2 no device, 3 timeout, 4 nothing moved,
//                        5..7 a part moved (one more byte: how much); otherwise all moved.
//   reply block          r < 8: 0..3 as for writes, 4 zero length, 5..7 short (one more byte:
//                        1..87 bytes arrive); otherwise all 88 bytes, (r >> 3) & 3 == 3: 88 raw
//                        bytes of the input, else: value (4 bytes), and for a get command a
//                        payload length (0..64) and that many bytes; for a data command the
//                        stream plan below.
//   stream plan          literal length (2 bytes) and the literal bytes; filler mode (below 0x40
//                        none, then a 1-, 2-, 20-bit and (from 0xF8) 24-bit count, 0xFF:
//                        DATA_CAPACITY plus a signed byte) and the filler byte; the announced
//                        length (0: the stream's, 1: that plus a signed byte, 2: 4 raw bytes, 3:
//                        zero or negative); a read failure
//                        (>= 0xC0: read (b & 0x3F) + 1 fails, one more byte for how); a read
//                        cap (>= 0xC0: every read moves at most 1 + (b & 0x3F) * 257 bytes).
//   acknowledgement      as a reply block; a full one counts (a >> 3) & 3: 0, 1 the chunk's
//                        size, 2 that plus a signed byte, 3: 4 raw bytes.
#include "scripted_camera.h"

#include <algorithm>
#include <cerrno>

#include "virtual/camera.h"

namespace fuzz {

using namespace usb_cam;

namespace {

const sim::XferStatus kFailures[] = {sim::XferStatus::Stall, sim::XferStatus::IoError,
                                     sim::XferStatus::NoDevice, sim::XferStatus::Pending};

// Set codes are answered up to the highest one the camera knows, as the virtual camera does; get
// and data codes as their rows say.
bool is_set_command(int32_t c) {
    return c >= 1 && c <= highest_set_code();
}
bool is_get_command(int32_t c) {
    const CommandRow* row = command_row(c);
    return row != nullptr && row->dir != CmdDir::Set;
}
bool is_data_command(int32_t c) {
    const CommandRow* row = command_row(c);
    return row != nullptr && row->dir == CmdDir::Data;
}

Block encode(const CmdBlock& b) {
    Block out{};
    b.encode(out.data());
    return out;
}

// How a reply-like read ends: a failure, nothing, part of the block, or all of it.
struct Shape {
    sim::XferStatus status = sim::XferStatus::Ok;
    size_t moved = 0;
    bool full = false;
    int content = 0;  // for a full block: (r >> 3) & 3
};

Shape take_shape(Script& s, bool raw) {
    Shape sh;
    if (raw) {
        const bool ended = s.exhausted();
        const uint8_t l = s.u8();
        if (ended || l > CMD_BLOCK_SIZE) {
            sh.status = kFailures[(l - CMD_BLOCK_SIZE - 1) & 3];
            return sh;
        }
        sh.moved = l;
        sh.content = 3;
        return sh;
    }
    const uint8_t r = s.u8();
    if (r < 8) {
        if (r < 4) {
            sh.status = kFailures[r];
        } else if (r > 4) {
            sh.moved = 1 + s.u8() % (CMD_BLOCK_SIZE - 1);
        }
        return sh;
    }
    sh.moved = CMD_BLOCK_SIZE;
    sh.full = true;
    sh.content = (r >> 3) & 3;
    return sh;
}

}  // namespace

ScriptedCamera::ScriptedCamera(Script& script, bool raw_replies) : s_(script), raw_(raw_replies) {}

sim::DeviceIdentity ScriptedCamera::identity() const {
    static const sim::DeviceIdentity id = sim::VirtualCamera().identity();
    return id;
}

void ScriptedCamera::violate(const std::string& what) {
    if (rec_.violation.empty()) {
        rec_.violation = what;
    }
}

void ScriptedCamera::opened() {
    rec_.sessions.emplace_back();
    state_ = State::Idle;
    configuration_ = CAM_CONFIGURATION;
    set_config_error_ = 0;
    claim_error_ = 0;
    driver_bound_ = false;
    if (raw_) {
        return;
    }
    const uint8_t s = s_.u8();
    configuration_ = (s & 1) != 0 ? 1 : CAM_CONFIGURATION;
    if (s >= 0xE0) {
        set_config_error_ = (s & 2) != 0 ? EIO : 0;
        driver_bound_ = (s & 4) != 0;
        claim_error_ = (s & 8) != 0 ? EBUSY : 0;
    } else {
        driver_bound_ = (s & 2) != 0;
    }
}

void ScriptedCamera::closed() {
    state_ = State::Idle;
    claimed_ = false;
}

int ScriptedCamera::set_configuration(int configuration) {
    if (set_config_error_ != 0) {
        return set_config_error_;
    }
    configuration_ = configuration;
    return 0;
}

int ScriptedCamera::claim_interface(int) {
    if (claim_error_ != 0) {
        return claim_error_;
    }
    if (configuration_ != CAM_CONFIGURATION) {
        violate("interface claimed in a configuration other than 3");
    }
    claimed_ = true;
    rec_.sessions.back().claimed = true;
    return 0;
}

sim::XferResult ScriptedCamera::out_outcome(size_t len) {
    if (raw_) {
        return {sim::XferStatus::Ok, len};
    }
    const uint8_t o = s_.u8();
    if (o >= 8) {
        return {sim::XferStatus::Ok, len};
    }
    if (o < 4) {
        return {kFailures[o], 0};
    }
    if (o == 4 || len <= 1) {
        return {sim::XferStatus::Ok, 0};
    }
    return {sim::XferStatus::Ok, 1 + s_.u8() % (len - 1)};
}

sim::XferResult ScriptedCamera::bulk_out(uint8_t endpoint, const uint8_t* data, size_t len) {
    if (endpoint != EP_OUT) {
        violate("write to an endpoint other than 0x01");
    }
    if (!claimed_) {
        violate("write before the interface was claimed");
    }
    switch (state_) {
        case State::Idle:
        case State::Streaming:
            return on_request(data, len);
        case State::AwaitReply:
            violate("a request sent while the reply to the previous one was not read");
            return on_request(data, len);
        case State::PushName: {
            rec_.push.name_seen = true;
            rec_.push.name_block.assign(data, data + len);
            state_ = State::PushChunk;  // the chunks follow whether the name block went or not
            return out_outcome(len);
        }
        case State::PushChunk: {
            ++rec_.push.chunks;
            rec_.push.data.insert(rec_.push.data.end(), data, data + len);
            if (rec_.push.chunks > rec_.push.announced_chunks) {
                violate("more chunks than the file-push header announced");
            }
            if (len == 0 || len > static_cast<size_t>(DATA_CHUNK)) {
                violate("a chunk of no bytes or of more than 16384");
            }
            const sim::XferResult r = out_outcome(len);
            const bool sent = r.status == sim::XferStatus::Ok && r.moved > 0;
            last_chunk_ = len;
            state_ = sent ? State::PushAck : State::PushStopped;
            return r;
        }
        case State::PushAck:
            violate("a chunk sent before the previous one was acknowledged");
            return {sim::XferStatus::Stall, 0};
        case State::PushStopped:
            violate("the file push went on after it had to stop");
            return {sim::XferStatus::Stall, 0};
    }
    return {sim::XferStatus::Stall, 0};
}

sim::XferResult ScriptedCamera::on_request(const uint8_t* data, size_t len) {
    if (len != static_cast<size_t>(CMD_BLOCK_SIZE) || get_le32(data) != CMD_HEAD_MAGIC) {
        violate("a write that is no request block where one was due");
        return out_outcome(len);
    }
    const CmdBlock b = CmdBlock::decode(data);
    if (b.tail_magic != CMD_TAIL_MAGIC) {
        violate("a request block without its tail magic");
    }
    if (b.command == CMD_SEND_FILE) {
        Push& p = rec_.push;
        p.header = true;
        p.announced_size = b.length;
        p.announced_chunks = b.value;
        if (b.direction != CMD_DIR_SET || b.length < 0 ||
            b.value != static_cast<int32_t>((static_cast<int64_t>(b.length) + DATA_CHUNK - 1) /
                                            DATA_CHUNK)) {
            violate("a file-push header whose chunk count does not fit its size");
        }
        const sim::XferResult r = out_outcome(len);
        const bool sent = r.status == sim::XferStatus::Ok && r.moved > 0;
        state_ = sent ? State::PushName : State::PushStopped;
        return r;
    }
    if (is_set_command(b.command)) {
        if (b.direction != CMD_DIR_SET || b.length != CMD_PAYLOAD_LEN) {
            violate("a set request with the wrong direction or length");
        }
    } else if (is_get_command(b.command)) {
        const int32_t want = is_data_command(b.command) ? DATA_CAPACITY : CMD_PAYLOAD_LEN;
        if (b.direction != CMD_DIR_GET || b.length != want) {
            violate("a get request with the wrong direction or length");
        }
        for (unsigned char c : b.payload) {
            if (c != 0) {
                violate("a get request with a payload");
                break;
            }
        }
    } else {
        violate("a request with an unknown command code");
    }
    Exchange ex;
    ex.request = b;
    std::copy(data, data + CMD_BLOCK_SIZE, ex.effective.begin());
    const sim::XferResult r = out_outcome(len);
    ex.sent = r.status == sim::XferStatus::Ok && r.moved > 0;
    rec_.sessions.back().exchanges.push_back(ex);
    state_ = ex.sent ? State::AwaitReply : State::Idle;
    return r;
}

sim::XferResult ScriptedCamera::bulk_in(uint8_t endpoint, uint8_t* buf, size_t len) {
    if (endpoint != EP_IN) {
        violate("read from an endpoint other than 0x81");
    }
    if (!claimed_) {
        violate("read before the interface was claimed");
    }
    switch (state_) {
        case State::AwaitReply:
            return reply(buf, len);
        case State::Streaming:
            return stream_read(buf, len);
        case State::PushAck:
            return ack(buf, len);
        case State::Idle:
        case State::PushName:
        case State::PushChunk:
        case State::PushStopped:
            violate("a read where the camera sends nothing");
            return {sim::XferStatus::Pending, 0};
    }
    return {sim::XferStatus::Pending, 0};
}

sim::XferResult ScriptedCamera::reply(uint8_t* buf, size_t len) {
    Exchange& ex = rec_.sessions.back().exchanges.back();
    state_ = State::Idle;
    if (len != static_cast<size_t>(CMD_BLOCK_SIZE)) {
        violate("a reply read of other than 88 bytes");
    }
    const Shape sh = take_shape(s_, raw_);
    const int32_t command = ex.request.command;
    Block block{};
    if (sh.moved > 0) {
        if (sh.content == 3) {
            s_.fill(block.data(), sh.moved);
        } else {
            CmdBlock b;
            b.direction = ex.request.direction;
            b.command = command;
            b.value = s_.i32();
            b.length = CMD_PAYLOAD_LEN;
            if (is_get_command(command) && !is_data_command(command)) {
                s_.fill(b.payload, s_.u8() % (CMD_PAYLOAD_SIZE + 1));
            }
            block = encode(b);
        }
        if (is_data_command(command)) {
            plan_stream(block, sh.content != 3);
        }
    }
    const size_t moved = std::min(sh.moved, len);
    std::copy(block.begin(), block.begin() + moved, buf);
    std::copy(block.begin(), block.begin() + moved, ex.effective.begin());
    ex.reply_len = moved;
    ex.replied = sh.status == sim::XferStatus::Ok && moved > 0;
    if (ex.replied && is_data_command(command) && ex.length() > 0 &&
        moved >= static_cast<size_t>(CMD_OFF_LENGTH + 4)) {
        state_ = State::Streaming;
        reads_ = 0;
    }
    return {sh.status, moved};
}

void ScriptedCamera::plan_stream(Block& reply_block, bool structured) {
    Stream& st = rec_.stream;
    st = Stream{};
    st.planned = true;
    if (raw_) {
        return;  // raw streams are read from the input as they go
    }
    s_.bytes(s_.u16(), st.bytes);
    // Large streams cost the fuzzer time: a few mode values only.
    const uint8_t mode = s_.u8();
    int64_t filler = 0;
    if (mode == 0xFF) {
        filler = DATA_CAPACITY - static_cast<int64_t>(st.bytes.size()) + s_.i8();
    } else if (mode >= 0xF8) {
        filler = s_.u24();
    } else if (mode >= 0xC0) {
        filler = s_.u24() & 0xFFFFF;
    } else if (mode >= 0x80) {
        filler = s_.u16();
    } else if (mode >= 0x40) {
        filler = s_.u8();
    }
    const uint8_t fill_byte = s_.u8();
    if (filler > 0) {
        st.bytes.resize(st.bytes.size() + static_cast<size_t>(filler), fill_byte);
    }
    if (structured) {
        const int64_t n = static_cast<int64_t>(st.bytes.size());
        int32_t announced = 0;
        switch (s_.u8() & 3) {
            case 0:
                announced = static_cast<int32_t>(n);
                break;
            case 1:
                announced = static_cast<int32_t>(n + s_.i8());
                break;
            case 2:
                announced = s_.i32();
                break;
            default:
                announced = -static_cast<int32_t>(s_.u8());
                break;
        }
        put_le32(reply_block.data() + CMD_OFF_LENGTH, static_cast<uint32_t>(announced));
    }
    const uint8_t f = s_.u8();
    fail_at_ = f >= 0xC0 ? (f & 0x3F) + 1 : 0;
    if (fail_at_ != 0) {
        fail_status_ = kFailures[s_.u8() & 3];
    }
    const uint8_t c = s_.u8();
    read_cap_ = c >= 0xC0 ? 1 + static_cast<size_t>(c & 0x3F) * 257 : 0;
}

sim::XferResult ScriptedCamera::stream_read(uint8_t* buf, size_t len) {
    Stream& st = rec_.stream;
    if (len == 0 || len > static_cast<size_t>(DATA_CHUNK)) {
        violate("a data read of no bytes or of more than 16384");
    }
    ++reads_;
    if (raw_) {
        std::vector<uint8_t> got;
        s_.bytes(len, got);
        if (got.empty()) {
            st.failed = true;
            state_ = State::Idle;
            return {sim::XferStatus::Pending, 0};
        }
        std::copy(got.begin(), got.end(), buf);
        st.bytes.insert(st.bytes.end(), got.begin(), got.end());
        st.delivered += got.size();
        return {sim::XferStatus::Ok, got.size()};
    }
    if (reads_ == fail_at_) {
        st.failed = true;
        state_ = State::Idle;
        return {fail_status_, 0};
    }
    size_t give = std::min(len, st.bytes.size() - st.delivered);
    if (read_cap_ != 0) {
        give = std::min(give, read_cap_);
    }
    if (give == 0) {
        st.failed = true;  // the library asks for more than the camera sends: it times out
        state_ = State::Idle;
        return {sim::XferStatus::Pending, 0};
    }
    std::copy(st.bytes.begin() + static_cast<std::ptrdiff_t>(st.delivered),
              st.bytes.begin() + static_cast<std::ptrdiff_t>(st.delivered + give), buf);
    st.delivered += give;
    return {sim::XferStatus::Ok, give};
}

sim::XferResult ScriptedCamera::ack(uint8_t* buf, size_t len) {
    if (len != static_cast<size_t>(CMD_BLOCK_SIZE)) {
        violate("an acknowledgement read of other than 88 bytes");
    }
    const Shape sh = take_shape(s_, raw_);
    Block block{};
    if (sh.moved > 0) {
        if (sh.content == 3) {
            s_.fill(block.data(), sh.moved);
        } else {
            CmdBlock b;
            b.direction = CMD_DIR_SET;
            b.command = CMD_SEND_FILE;
            b.value = static_cast<int32_t>(last_chunk_);
            if (sh.content == 2) {
                b.value += s_.i8();
            }
            b.length = CMD_PAYLOAD_LEN;
            block = encode(b);
        }
    }
    const size_t moved = std::min(sh.moved, len);
    std::copy(block.begin(), block.begin() + moved, buf);
    // The library presets the count to -1 and reads into that block: what it then compares.
    Block seen{};
    put_le32(seen.data() + CMD_OFF_VALUE, static_cast<uint32_t>(-1));
    if (sh.status == sim::XferStatus::Ok) {
        std::copy(block.begin(), block.begin() + moved, seen.begin());
    }
    const bool matched =
        get_le32s(seen.data() + CMD_OFF_VALUE) == static_cast<int32_t>(last_chunk_);
    state_ = matched ? State::PushChunk : State::PushStopped;
    return {sh.status, moved};
}

}  // namespace fuzz
