// File push: a header block, a name block, then stop-and-wait chunks each acknowledged by the
// camera with the number of bytes it received.
#include "firmware/file_push.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/cmd_block.h"
#include "core/exchange.h"
#include "core/library.h"
#include "core/log.h"
#include "core/log_texts.h"
#include "core/platform.h"
#include "core/session.h"
#include "firmware/fw_header.h"

namespace usb_cam {
namespace {

// The file's size from its end position; -1 when it cannot be measured or does not fit the
// signed 32-bit size the header carries (a 32-bit host's ftell fails on such a file by itself).
long measure(std::FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) {
        return -1;
    }
    const long size = std::ftell(f);
    if (size < 0 || size > INT32_MAX || std::fseek(f, 0, SEEK_SET) != 0) {
        return -1;
    }
    return size;
}

// Chunks of the file, rounded up, without the sum that overflows a 32-bit long near 2 GiB.
int chunk_count(long file_size) {
    return static_cast<int>(file_size / DATA_CHUNK + (file_size % DATA_CHUNK != 0 ? 1 : 0));
}

// Stop-and-wait: each chunk is acknowledged with the number of bytes the camera received before
// the next one goes out. Every chunk is cut from the size announced in the header, so the camera
// receives exactly that many bytes or the transfer stops: a file that shrank under the transfer
// (a chunk read that comes up short) is a stop, never a shorter file reported as sent.
PushStop send_chunks(const Link& link, unsigned char* buf, std::FILE* f, long file_size,
                     int transfer_cnt, int* acked) {
    PushStop stop = PushStop::Done;
    const int step = (transfer_cnt + 99) / 100;
    int remaining = transfer_cnt;  // chunks not yet acknowledged
    int counter = 0;
    long left = file_size;  // bytes of the announced size not yet read
    while (remaining > 0) {
        unsigned char ack[CMD_BLOCK_SIZE] = {};
        put_le32(ack + CMD_OFF_VALUE, static_cast<uint32_t>(-1));  // an empty ack never matches

        const size_t want = left < DATA_CHUNK ? static_cast<size_t>(left) : DATA_CHUNK;
        const size_t got = std::fread(buf, 1, want, f);
        if (got < want) {  // want is never 0 while chunks remain
            USB_CAM_LOG(LOG_ERROR, TXT_PUSH_READ_ERROR, static_cast<unsigned>(got), remaining);
            stop = PushStop::FileReadFailed;
            break;
        }
        left -= static_cast<long>(got);
        const int send_len = static_cast<int>(got);
        int code = 0;
        if (bulk(link, EP_OUT, buf, send_len, REQUEST_TIMEOUT_MS, &code) <= 0) {
            USB_CAM_LOG(LOG_ERROR, TXT_BULK_SEND_ERROR, code);
            USB_CAM_LOG(LOG_ERROR, TXT_PUSH_SEND_ERROR, static_cast<unsigned>(-1), remaining);
            stop = PushStop::ChunkNotSent;
            break;
        }
        // A failed acknowledgement leaves the preset -1, which the count test below refuses.
        if (bulk(link, EP_IN, ack, CMD_BLOCK_SIZE, REPLY_TIMEOUT_MS, &code) <= 0) {
            USB_CAM_LOG(LOG_ERROR, TXT_BULK_RECV_ERROR, code);
            USB_CAM_LOG(LOG_ERROR, TXT_PUSH_ACK_FAILED, 1008, -1, remaining);
        }
        const int recv_len = get_le32s(ack + CMD_OFF_VALUE);
        if (recv_len != send_len) {
            USB_CAM_LOG(LOG_ERROR, TXT_PUSH_ACK_MISMATCH, recv_len, send_len);
            stop = PushStop::AckMismatch;
            break;
        }
        ++*acked;
        if (++counter == step) {
            counter = 0;
            USB_CAM_LOG(LOG_INFO, TXT_PUSH_PROGRESS, 100 - remaining / step);
        }
        --remaining;
    }
    // An empty file has no step and nothing left to send. A stopped transfer never reads 100%,
    // however few chunks it left behind.
    int done = step == 0 ? 100 : 100 - remaining / step;
    if (remaining > 0 && done > 99) {
        done = 99;
    }
    USB_CAM_LOG(LOG_INFO, TXT_PUSH_DONE, done);
    return stop;
}

// Closes the pushed file whichever way the push ends.
struct FileCloser {
    std::FILE* f;
    ~FileCloser() {
        if (f != nullptr) {
            std::fclose(f);
        }
    }
};

PushResult usb_bulk_send_file(const Link& link, unsigned char* buf, const char* dir,
                              const char* name) {
    if (buf == nullptr) {
        return {PushStop::NoBuffer, 0, 0};
    }
    char path[FW_PATH_SIZE];
    if (!fw_path_compose(path, dir, name, PATH_SEP)) {
        return {PushStop::PathTooLong, 0, 0};  // a cut path would send another file
    }
    USB_CAM_LOG(LOG_INFO, TXT_PUSH_FILE, path);
    const FileCloser file{std::fopen(path, "rb")};
    std::FILE* const f = file.f;
    if (f == nullptr) {
        return {PushStop::FileNotOpened, 0, 0};
    }
    const long file_size = measure(f);
    if (file_size < 0) {
        return {PushStop::FileUnmeasured, 0, 0};  // outside the format: no header announces it
    }
    USB_CAM_LOG(LOG_INFO, TXT_PUSH_FILE_SIZE, static_cast<unsigned>(file_size));
    unsigned char name_block[FW_NAME_BLOCK_SIZE];
    if (!fw_name_block(name_block, dir, path, name)) {
        return {PushStop::PathTooLong, 0, 0};  // a cut name would store the file elsewhere
    }

    const int transfer_cnt = chunk_count(file_size);
    const CmdBlock header =
        CmdBlock::make(CMD_DIR_SET, CMD_SEND_FILE, transfer_cnt, static_cast<int32_t>(file_size));
    unsigned char wire[CMD_BLOCK_SIZE];
    header.encode(wire);
    USB_CAM_LOG(LOG_INFO, TXT_PUSH_TRANSFER_CNT, transfer_cnt);

    int code = 0;
    if (bulk(link, EP_OUT, wire, CMD_BLOCK_SIZE, REQUEST_TIMEOUT_MS, &code) <= 0) {
        USB_CAM_LOG(LOG_ERROR, TXT_BULK_SEND_ERROR, code);
        USB_CAM_LOG(LOG_ERROR, TXT_PUSH_HEADER_FAILED, -1);
        return {PushStop::HeaderNotSent, transfer_cnt, 0};
    }
    // A name block that does not go out is logged, and the chunks follow all the same: the
    // camera's acknowledgements decide.
    if (bulk(link, EP_OUT, name_block, FW_NAME_BLOCK_SIZE, REQUEST_TIMEOUT_MS, &code) <= 0) {
        USB_CAM_LOG(LOG_ERROR, TXT_BULK_SEND_ERROR, code);
        USB_CAM_LOG(LOG_ERROR, TXT_PUSH_HEADER_FAILED, -1);
    }
    sleep_ms(1);  // a moment for the camera between the name block and the first chunk
    int acked = 0;
    const PushStop stop = send_chunks(link, buf, f, file_size, transfer_cnt, &acked);
    return {stop, transfer_cnt, acked};
}

}  // namespace

PushResult push_file(Library& library, int slot, const char* dir, const char* name) {
    Session s(library, slot, OnOpenFailure::KeepSlot);
    if (!s) {
        return {PushStop::NoCamera, 0, 0};
    }
    return usb_bulk_send_file(s.link(), library.data_buf(), dir, name);
}

}  // namespace usb_cam
