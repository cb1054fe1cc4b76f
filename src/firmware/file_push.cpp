// File push: a header block, a name block, then stop-and-wait chunks each acknowledged by the
// camera with the number of bytes it received.
#include "firmware/file_push.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "protocol/cmd_block.h"
#include "core/exchange.h"
#include "core/last_error.h"
#include "core/library.h"
#include "core/log.h"
#include "core/log_texts.h"
#include "core/platform.h"
#include "core/session.h"
#include "protocol/fw_header.h"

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
PushStop send_chunks(Library& library, const Link& link, unsigned char* buf, std::FILE* f,
                     long file_size, int transfer_cnt, const PushProgress& progress, int* acked) {
    PushStop stop = PushStop::Done;
    const int step = (transfer_cnt + 99) / 100;
    int remaining = transfer_cnt;  // chunks not yet acknowledged
    int counter = 0;
    long left = file_size;  // bytes of the announced size not yet read
    // Told before the first chunk, then after each acknowledged one; a stop asked for after the
    // last chunk changes nothing.
    bool stop_asked =
        progress.report != nullptr && progress.report(progress.context, 0, file_size) != 0;
    while (remaining > 0) {
        const int chunk = transfer_cnt - remaining + 1;  // counted from 1, for the error text
        if (stop_asked) {
            set_last_error(ErrorKind::Cancelled,
                           "push stopped by its progress callback before chunk %d of %d", chunk,
                           transfer_cnt);
            stop = PushStop::Cancelled;
            break;
        }
        unsigned char ack[CMD_BLOCK_SIZE] = {};
        put_le32(ack + CMD_OFF_VALUE, static_cast<uint32_t>(-1));  // an empty ack never matches

        const size_t want = left < DATA_CHUNK ? static_cast<size_t>(left) : DATA_CHUNK;
        const size_t got = std::fread(buf, 1, want, f);
        if (got < want) {  // want is never 0 while chunks remain
            USB_CAM_LOG(library, LOG_ERROR, TXT_PUSH_READ_ERROR, static_cast<unsigned>(got),
                        remaining);
            set_last_error(ErrorKind::HostFile,
                           "chunk %d of %d: the file gave %u of %u bytes (did it shrink?)", chunk,
                           transfer_cnt, static_cast<unsigned>(got), static_cast<unsigned>(want));
            stop = PushStop::FileReadFailed;
            break;
        }
        left -= static_cast<long>(got);
        const int send_len = static_cast<int>(got);
        int code = 0;
        if (bulk(link, EP_OUT, buf, send_len, REQUEST_TIMEOUT_MS, &code) <= 0) {
            USB_CAM_LOG(library, LOG_ERROR, TXT_BULK_SEND_ERROR, code);
            USB_CAM_LOG(library, LOG_ERROR, TXT_PUSH_SEND_ERROR, static_cast<unsigned>(-1),
                        remaining);
            set_last_error(ErrorKind::Transfer, "chunk %d of %d not sent (%s)", chunk, transfer_cnt,
                           transfer_error_name(link, code));
            stop = PushStop::ChunkNotSent;
            break;
        }
        // A failed acknowledgement leaves the preset -1, which the count test below refuses.
        const int ack_len = bulk(link, EP_IN, ack, CMD_BLOCK_SIZE, REPLY_TIMEOUT_MS, &code);
        if (ack_len <= 0) {
            USB_CAM_LOG(library, LOG_ERROR, TXT_BULK_RECV_ERROR, code);
            USB_CAM_LOG(library, LOG_ERROR, TXT_PUSH_ACK_FAILED, 1008, -1, remaining);
        }
        const int recv_len = get_le32s(ack + CMD_OFF_VALUE);
        if (recv_len != send_len) {
            USB_CAM_LOG(library, LOG_ERROR, TXT_PUSH_ACK_MISMATCH, recv_len, send_len);
            if (ack_len <= 0) {
                set_last_error(ErrorKind::Transfer, "acknowledgement of chunk %d of %d %s (%s)",
                               chunk, transfer_cnt,
                               code == XFER_ERROR_TIMEOUT ? "timed out" : "failed",
                               transfer_error_name(link, code));
                stop = PushStop::AckFailed;
            } else if (ack_len < CMD_OFF_VALUE + 4) {
                set_last_error(ErrorKind::Refused,
                               "acknowledgement of chunk %d of %d too short (%d bytes)", chunk,
                               transfer_cnt, ack_len);
                stop = PushStop::AckRefused;
            } else {
                set_last_error(ErrorKind::Refused,
                               "acknowledgement of chunk %d of %d counts %d bytes, %d were sent",
                               chunk, transfer_cnt, recv_len, send_len);
                stop = PushStop::AckRefused;
            }
            break;
        }
        ++*acked;
        if (++counter == step) {
            counter = 0;
            USB_CAM_LOG(library, LOG_INFO, TXT_PUSH_PROGRESS, 100 - remaining / step);
        }
        --remaining;
        stop_asked = progress.report != nullptr &&
                     progress.report(progress.context, static_cast<long long>(file_size) - left,
                                     file_size) != 0;
    }
    // An empty file has no step and nothing left to send. A stopped transfer never reads 100%,
    // however few chunks it left behind.
    int done = step == 0 ? 100 : 100 - remaining / step;
    if (remaining > 0 && done > 99) {
        done = 99;
    }
    USB_CAM_LOG(library, LOG_INFO, TXT_PUSH_DONE, done);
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

PushResult usb_bulk_send_file(Library& library, const Link& link, unsigned char* buf,
                              const char* dir, const char* name, const PushProgress& progress) {
    PushResult result{PushStop::Done, 0, 0, true};
    if (buf == nullptr) {
        set_last_error(ErrorKind::NoCamera, "the library is not initialised");
        result.stop = PushStop::NoBuffer;
        return result;
    }
    char path[FW_PATH_SIZE];
    if (!fw_path_compose(path, dir, name, PATH_SEP)) {
        set_last_error(ErrorKind::Argument, "the path of %s is over %d characters", name,
                       FW_PATH_SIZE - 1);
        result.stop = PushStop::PathTooLong;  // a cut path would send another file
        return result;
    }
    USB_CAM_LOG(library, LOG_INFO, TXT_PUSH_FILE, path);
    if (progress.regular_file_only) {
        const PathKind kind = path_kind(path);
        if (kind == PathKind::Directory || kind == PathKind::Other) {
            set_host_error(ErrorKind::HostFile,
                           kind == PathKind::Directory
                               ? "%s: is a directory"
                               : "%s: not a regular file (a device, FIFO or socket)",
                           path);
            result.stop = PushStop::NotAFile;
            return result;
        }
    }
    const FileCloser file{std::fopen(path, "rb")};
    std::FILE* const f = file.f;
    if (f == nullptr) {
        set_host_error(ErrorKind::HostFile, "open %s: %s", path, std::strerror(errno));
        result.stop = PushStop::FileNotOpened;
        return result;
    }
    const long file_size = measure(f);
    if (file_size < 0) {
        set_last_error(ErrorKind::Argument, "%s: 2 GiB or more, or its size cannot be read", path);
        result.stop = PushStop::FileUnmeasured;  // outside the format: no header announces it
        return result;
    }
    USB_CAM_LOG(library, LOG_INFO, TXT_PUSH_FILE_SIZE, static_cast<unsigned>(file_size));
    unsigned char name_block[FW_NAME_BLOCK_SIZE];
    if (!fw_name_block(name_block, dir, path, name)) {
        set_last_error(ErrorKind::Argument, "the name %s is over %d characters", name,
                       FW_NAME_BLOCK_SIZE - 1);
        result.stop = PushStop::PathTooLong;  // a cut name would store the file elsewhere
        return result;
    }

    const int transfer_cnt = chunk_count(file_size);
    result.chunks_total = transfer_cnt;
    const CmdBlock header =
        CmdBlock::make(CMD_DIR_SET, CMD_SEND_FILE, transfer_cnt, static_cast<int32_t>(file_size));
    unsigned char wire[CMD_BLOCK_SIZE];
    header.encode(wire);
    USB_CAM_LOG(library, LOG_INFO, TXT_PUSH_TRANSFER_CNT, transfer_cnt);

    int code = 0;
    if (bulk(link, EP_OUT, wire, CMD_BLOCK_SIZE, REQUEST_TIMEOUT_MS, &code) <= 0) {
        USB_CAM_LOG(library, LOG_ERROR, TXT_BULK_SEND_ERROR, code);
        USB_CAM_LOG(library, LOG_ERROR, TXT_PUSH_HEADER_FAILED, -1);
        set_last_error(ErrorKind::Transfer, "the push's header block not sent (%s)",
                       transfer_error_name(link, code));
        result.stop = PushStop::HeaderNotSent;
        return result;
    }
    // A name block that does not go out is logged, and the chunks follow all the same: the
    // camera's acknowledgements decide.
    if (bulk(link, EP_OUT, name_block, FW_NAME_BLOCK_SIZE, REQUEST_TIMEOUT_MS, &code) <= 0) {
        USB_CAM_LOG(library, LOG_ERROR, TXT_BULK_SEND_ERROR, code);
        USB_CAM_LOG(library, LOG_ERROR, TXT_PUSH_HEADER_FAILED, -1);
        set_last_error(ErrorKind::Transfer, "the push's name block not sent (%s)",
                       transfer_error_name(link, code));
        result.name_block_sent = false;
    }
    sleep_ms(1);  // a moment for the camera between the name block and the first chunk
    result.stop =
        send_chunks(library, link, buf, f, file_size, transfer_cnt, progress, &result.chunks_acked);
    return result;
}

}  // namespace

PushResult push_file(Library& library, int slot, const char* dir, const char* name,
                     const PushProgress& progress) {
    Session s(library, slot, OnOpenFailure::KeepSlot);
    if (!s) {
        return {PushStop::NoCamera, 0, 0, false};
    }
    return usb_bulk_send_file(library, s.link(), s.data_buf(), dir, name, progress);
}

}  // namespace usb_cam
