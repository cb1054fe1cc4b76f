// File push: a header block, a name block, then stop-and-wait chunks each acknowledged by the
// camera with the number of bytes it received.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/cmd_block.h"
#include "core/exchange.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/session.h"
#include "core/state.h"
#include "firmware/fw_header.h"
#include "usb_cam.h"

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
void send_chunks(libusb_device_handle* h, std::FILE* f, long file_size, int transfer_cnt) {
    const int step = (transfer_cnt + 99) / 100;
    int remaining = transfer_cnt;  // chunks not yet acknowledged
    int counter = 0;
    long left = file_size;  // bytes of the announced size not yet read
    while (remaining > 0) {
        unsigned char ack[CMD_BLOCK_SIZE] = {};
        put_le32(ack + CMD_OFF_VALUE, static_cast<uint32_t>(-1));  // an empty ack never matches

        const size_t want = left < DATA_CHUNK ? static_cast<size_t>(left) : DATA_CHUNK;
        const size_t got = std::fread(g_data_buf, 1, want, f);
        if (got < want) {  // want is never 0 while chunks remain
            USB_CAM_LOG(LOG_ERROR, "read error, len 0x%x, cnt %d\n", static_cast<unsigned>(got),
                        remaining);
            break;
        }
        left -= static_cast<long>(got);
        const int send_len = static_cast<int>(got);
        int code = 0;
        if (bulk(h, EP_OUT, g_data_buf, send_len, REQUEST_TIMEOUT_MS, &code) <= 0) {
            USB_CAM_LOG(LOG_ERROR, "libusb_bulk_transfer send error: %d\n", code);
            USB_CAM_LOG(LOG_ERROR, "send error, len 0x%x, cnt %d\n", static_cast<unsigned>(-1),
                        remaining);
            break;
        }
        // A failed acknowledgement leaves the preset -1, which the count test below refuses.
        if (bulk(h, EP_IN, ack, CMD_BLOCK_SIZE, REPLY_TIMEOUT_MS, &code) <= 0) {
            USB_CAM_LOG(LOG_ERROR, "libusb_bulk_transfer recv error: %d\n", code);
            USB_CAM_LOG(LOG_ERROR, "%d:error! r len %d,transfer_cnt %d \n", 1008, -1, remaining);
        }
        const int recv_len = get_le32s(ack + CMD_OFF_VALUE);
        if (recv_len != send_len) {
            USB_CAM_LOG(LOG_ERROR, "recv_len[%d] != send_len[%d]\n", recv_len, send_len);
            break;
        }
        if (++counter == step) {
            counter = 0;
            USB_CAM_LOG(LOG_INFO, "sent - %d%%\r", 100 - remaining / step);
        }
        --remaining;
    }
    // An empty file has no step and nothing left to send. A stopped transfer never reads 100%,
    // however few chunks it left behind.
    int done = step == 0 ? 100 : 100 - remaining / step;
    if (remaining > 0 && done > 99) {
        done = 99;
    }
    USB_CAM_LOG(LOG_INFO, "send done: %d%%\n", done);
}

void usb_bulk_send_file(libusb_device_handle* h, const char* dir, const char* name) {
    if (g_data_buf == nullptr) {
        return;
    }
    char path[FW_PATH_SIZE];
    if (!fw_path_compose(path, dir, name, PATH_SEP)) {
        return;  // a cut path would send another file
    }
    USB_CAM_LOG(LOG_INFO, "usb_bulk_send_file %s\n", path);
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return;
    }
    const long file_size = measure(f);
    if (file_size < 0) {
        std::fclose(f);
        return;  // outside the format: the header could not announce it
    }
    USB_CAM_LOG(LOG_INFO, "file_size = 0x%x\n", static_cast<unsigned>(file_size));
    unsigned char name_block[FW_NAME_BLOCK_SIZE];
    if (!fw_name_block(name_block, dir, path, name)) {
        std::fclose(f);
        return;  // a cut name would store the file under another name
    }

    const int transfer_cnt = chunk_count(file_size);
    const CmdBlock header =
        CmdBlock::make(CMD_DIR_SET, CMD_SEND_FILE, transfer_cnt, static_cast<int32_t>(file_size));
    unsigned char wire[CMD_BLOCK_SIZE];
    header.encode(wire);
    USB_CAM_LOG(LOG_INFO, "transfer_cnt = %d\n", transfer_cnt);

    int code = 0;
    if (bulk(h, EP_OUT, wire, CMD_BLOCK_SIZE, REQUEST_TIMEOUT_MS, &code) <= 0) {
        USB_CAM_LOG(LOG_ERROR, "libusb_bulk_transfer send error: %d\n", code);
        USB_CAM_LOG(LOG_ERROR, "error! w len %d\n", -1);
        std::fclose(f);
        return;
    }
    if (bulk(h, EP_OUT, name_block, FW_NAME_BLOCK_SIZE, REQUEST_TIMEOUT_MS, &code) <= 0) {
        USB_CAM_LOG(LOG_ERROR, "libusb_bulk_transfer send error: %d\n", code);
        USB_CAM_LOG(LOG_ERROR, "error! w len %d\n", -1);
    }
    sleep_ms(1);  // a moment for the camera between the name block and the first chunk
    send_chunks(h, f, file_size, transfer_cnt);
    std::fclose(f);
}

}  // namespace
}  // namespace usb_cam

extern "C" USB_CAM_API int USB_CAM_CALL usb_cam_system_upgrade(int slot, const char* dir,
                                                               const char* name) {
    using namespace usb_cam;
    if (name == nullptr) {
        return -1;  // nothing to send: the camera is not touched
    }
    return guarded(-1, [&] {
        Session s(slot, OnOpenFailure::KeepSlot);
        if (!s) {
            return -1;
        }
        usb_bulk_send_file(s.handle(), dir, name);
        return 0;
    });
}
