// The three exchanges of 88-byte command blocks over an open, claimed camera link.
#include "core/exchange.h"

#include <algorithm>
#include <cstring>

#include "protocol/cmd_block.h"
#include "core/last_error.h"
#include "core/library.h"
#include "core/log.h"
#include "core/log_texts.h"

namespace usb_cam {

int bulk(const Link& link, unsigned char ep, unsigned char* data, int len, unsigned timeout,
         int* code) {
    int moved = 0;
    const int rc = link.bulk(ep, data, len, &moved, timeout);
    if (rc < 0) {
        *code = rc;
        return rc;
    }
    *code = 0;
    return moved;  // 0 when nothing moved: counted as a failure by every caller
}

const char* transfer_error_name(const Link& link, int code) {
    return code == 0 ? "no bytes moved" : link.error_name(code);
}

namespace {

// "timed out" or "failed", as the transfer's code says.
const char* how_failed(int code) {
    return code == XFER_ERROR_TIMEOUT ? "timed out" : "failed";
}

}  // namespace

void report_send_failure(Library& library, const Link& link, int command, int code,
                         const char* send_failed) {
    USB_CAM_LOG(library, LOG_ERROR, TXT_BULK_SEND_ERROR, code);
    USB_CAM_LOG(library, LOG_ERROR, "%s", send_failed);
    set_last_error(ErrorKind::Transfer, "request of command %d %s (%s)", command, how_failed(code),
                   transfer_error_name(link, code));
}

void report_reply_failure(Library& library, const Link& link, int command, int code,
                          const char* recv_failed) {
    USB_CAM_LOG(library, LOG_ERROR, TXT_BULK_RECV_ERROR, code);
    USB_CAM_LOG(library, LOG_ERROR, "%s", recv_failed);
    set_last_error(ErrorKind::Transfer, "reply to command %d %s (%s)", command, how_failed(code),
                   transfer_error_name(link, code));
}

namespace {

// A request block in wire form. Replies are read into the same bytes, so a short reply leaves
// the request's values in the fields it did not reach.
struct WireBlock {
    unsigned char bytes[CMD_BLOCK_SIZE];
    explicit WireBlock(const CmdBlock& b) { b.encode(bytes); }
};

// Sends the request and reads the reply into the same block; *replied receives the reply's
// byte count. Ok, NotSent or NoReply.
Status request_reply(Library& library, const Link& link, WireBlock& block, const char* send_failed,
                     const char* recv_failed, int* replied,
                     unsigned reply_timeout_ms = REPLY_TIMEOUT_MS) {
    const int command = get_le32s(block.bytes + CMD_OFF_COMMAND);
    int code = 0;
    if (bulk(link, EP_OUT, block.bytes, CMD_BLOCK_SIZE, REQUEST_TIMEOUT_MS, &code) <= 0) {
        report_send_failure(library, link, command, code, send_failed);
        return Status::NotSent;
    }
    const int got = bulk(link, EP_IN, block.bytes, CMD_BLOCK_SIZE, reply_timeout_ms, &code);
    if (got <= 0) {
        report_reply_failure(library, link, command, code, recv_failed);
        return Status::NoReply;
    }
    *replied = got;
    return Status::Ok;
}

}  // namespace

Status usb_cmd_set(Library& library, const Link& link, int command, int value,
                   const unsigned char* payload) {
    CmdBlock b = CmdBlock::make(CMD_DIR_SET, command, value);
    if (payload != nullptr) {
        std::memcpy(b.payload, payload, CMD_PAYLOAD_SIZE);
    }
    WireBlock block(b);
    int replied = 0;
    return request_reply(library, link, block, TXT_SEND_FAILED, TXT_RECV_FAILED, &replied);
}

Status usb_cmd_get(Library& library, const Link& link, int command, int* value,
                   unsigned char* answer, int* reply_len, unsigned reply_timeout_ms) {
    WireBlock block(CmdBlock::make(CMD_DIR_GET, command, value != nullptr ? *value : 0));
    int replied = 0;
    const Status rc = request_reply(library, link, block, TXT_SEND_FAILED, TXT_RECV_FAILED,
                                    &replied, reply_timeout_ms);
    if (rc != Status::Ok) {
        return rc;
    }
    if (reply_len != nullptr) {
        *reply_len = replied;
    }
    if (value != nullptr) {
        *value = get_le32s(block.bytes + CMD_OFF_VALUE);
    }
    if (answer != nullptr) {
        std::memcpy(answer, block.bytes + CMD_OFF_PAYLOAD, CMD_PAYLOAD_SIZE);
    }
    return Status::Ok;
}

Received usb_cmd_recv_data(Library& library, const Link& link, int command, unsigned char* dst,
                           long capacity) {
    if (dst == nullptr) {
        set_last_error(ErrorKind::Argument, "no buffer to receive the answer to command %d into",
                       command);
        return {Status::NoBuffer, 0};
    }
    WireBlock block(CmdBlock::make(CMD_DIR_GET, command, 0, DATA_CAPACITY));
    int replied = 0;
    const Status rc =
        request_reply(library, link, block, TXT_SEND_FLAG_FAILED, TXT_RECV_LENGTH_NG, &replied);
    if (rc != Status::Ok) {
        return {rc, 0};
    }
    // A reply that stops before its length field announces nothing; the request's own length,
    // still in the block, must not be taken for the camera's.
    if (replied < CMD_OFF_LENGTH + 4) {
        USB_CAM_LOG(library, LOG_ERROR, TXT_RECV_LENGTH_NG);
        set_last_error(ErrorKind::Refused,
                       "reply to command %d too short to announce a length (%d bytes)", command,
                       replied);
        return {Status::BadReply, 0};
    }
    const int total = get_le32s(block.bytes + CMD_OFF_LENGTH);
    int chunks = get_le32s(block.bytes + CMD_OFF_VALUE);
    if (total <= 0) {
        return {Status::Ok, total};
    }
    if (total > capacity) {  // refused before a byte lands in dst
        USB_CAM_LOG(library, LOG_ERROR, TXT_RECV_LENGTH_NG);
        set_last_error(ErrorKind::Refused,
                       "command %d announced %d bytes, more than the %ld its buffer holds", command,
                       total, capacity);
        return {Status::BadReply, 0};
    }
    int received = 0;
    while (received < total) {
        const int ask = std::min(total - received, DATA_CHUNK);
        int code = 0;
        const int got = bulk(link, EP_IN, dst + received, ask, REPLY_TIMEOUT_MS, &code);
        if (got <= 0) {
            USB_CAM_LOG(library, LOG_ERROR, TXT_BULK_RECV_ERROR, code);
            USB_CAM_LOG(library, LOG_ERROR, TXT_RECV_ERROR_CHUNKS, chunks);
            set_last_error(ErrorKind::Transfer, "data of command %d %s after %d of %d bytes (%s)",
                           command, how_failed(code), received, total,
                           transfer_error_name(link, code));
            return {Status::DataFailed, 0};  // a short stream must never look complete
        }
        received += got;
        // The count is the camera's and may be INT_MIN: counted down modulo 2^32, never overflowed.
        chunks = static_cast<int>(static_cast<unsigned>(chunks) - 1u);
    }
    return {Status::Ok, total};
}

}  // namespace usb_cam
