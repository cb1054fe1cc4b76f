// The 88-byte command block: requests, replies and acknowledgements on the camera's two bulk
// endpoints. Pure format code: no libusb, no globals; shared by the library and the virtual camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/commands.h"

namespace usb_cam {

constexpr uint32_t CMD_HEAD_MAGIC = 0x67023A45;
constexpr uint32_t CMD_TAIL_MAGIC = 0x98FDC5BA;
constexpr int32_t CMD_DIR_SET = 0x123;
constexpr int32_t CMD_DIR_GET = 0xABC;
constexpr int32_t CMD_PAYLOAD_LEN = 64;

constexpr int CMD_BLOCK_SIZE = 88;
constexpr int CMD_PAYLOAD_SIZE = 64;
// Offsets of the fields inside the 88 bytes on the wire.
constexpr int CMD_OFF_HEAD = 0;
constexpr int CMD_OFF_DIRECTION = 4;
constexpr int CMD_OFF_COMMAND = 8;
constexpr int CMD_OFF_VALUE = 12;
constexpr int CMD_OFF_LENGTH = 16;
constexpr int CMD_OFF_PAYLOAD = 20;
constexpr int CMD_OFF_TAIL = 84;

// USB identity and transfer parameters of the camera.
constexpr uint16_t CAM_VID = 0x2A2A;
constexpr uint16_t CAM_PID = 0x2626;
constexpr int CAM_CONFIGURATION = 3;
constexpr int CAM_INTERFACE = 0;
constexpr unsigned char EP_OUT = 0x01;
constexpr unsigned char EP_IN = 0x81;
constexpr unsigned int REQUEST_TIMEOUT_MS = 10000;
constexpr unsigned int REPLY_TIMEOUT_MS = 30000;
constexpr int32_t DATA_CAPACITY = 0x1C00000;
constexpr int DATA_CHUNK = 0x4000;

// The value a scan sends with CMD_GET_SN; a camera that does not answer keeps it.
constexpr int SN_QUERY_VALUE = command_row(CMD_GET_SN)->fixed;

inline void put_le32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t get_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline int32_t get_le32s(const unsigned char* p) {
    return static_cast<int32_t>(get_le32(p));
}

// One block in host form. The wire form is always produced by encode() and read by decode(),
// little-endian whatever the host, never by copying the struct.
struct CmdBlock {
    uint32_t head_magic = CMD_HEAD_MAGIC;
    int32_t direction = 0;
    int32_t command = 0;
    int32_t value = 0;
    int32_t length = 0;
    unsigned char payload[CMD_PAYLOAD_SIZE] = {};
    uint32_t tail_magic = CMD_TAIL_MAGIC;

    // A block with its four numbers set and a zero payload; the magic words are always right.
    static CmdBlock make(int32_t direction, int32_t command, int32_t value,
                         int32_t length = CMD_PAYLOAD_LEN) {
        CmdBlock b;
        b.direction = direction;
        b.command = command;
        b.value = value;
        b.length = length;
        return b;
    }

    void encode(unsigned char out[CMD_BLOCK_SIZE]) const {
        put_le32(out + CMD_OFF_HEAD, head_magic);
        put_le32(out + CMD_OFF_DIRECTION, static_cast<uint32_t>(direction));
        put_le32(out + CMD_OFF_COMMAND, static_cast<uint32_t>(command));
        put_le32(out + CMD_OFF_VALUE, static_cast<uint32_t>(value));
        put_le32(out + CMD_OFF_LENGTH, static_cast<uint32_t>(length));
        std::memcpy(out + CMD_OFF_PAYLOAD, payload, CMD_PAYLOAD_SIZE);
        put_le32(out + CMD_OFF_TAIL, tail_magic);
    }

    static CmdBlock decode(const unsigned char in[CMD_BLOCK_SIZE]) {
        CmdBlock b;
        b.head_magic = get_le32(in + CMD_OFF_HEAD);
        b.direction = get_le32s(in + CMD_OFF_DIRECTION);
        b.command = get_le32s(in + CMD_OFF_COMMAND);
        b.value = get_le32s(in + CMD_OFF_VALUE);
        b.length = get_le32s(in + CMD_OFF_LENGTH);
        std::memcpy(b.payload, in + CMD_OFF_PAYLOAD, CMD_PAYLOAD_SIZE);
        b.tail_magic = get_le32(in + CMD_OFF_TAIL);
        return b;
    }
};

}  // namespace usb_cam
