// One live-view frame as a ready-made 24-bit BMP, built in the buffers init allocated.
#include "liveview/liveview.h"

#include <cstring>

#include "core/cmd_block.h"
#include "core/exchange.h"
#include "core/last_error.h"
#include "core/library.h"
#include "core/session.h"
#include "liveview/yuv_bgr.h"

namespace usb_cam {
namespace {

// The frame header: width and height, then 8 bytes the library does not read.
constexpr int LV_HEADER_SIZE = 16;

// Builds the BMP of the frame in bgr_buf into bmp_buf. Its length, or -1 when a buffer is
// missing or the frame does not fit.
int bgr_to_bmp(Library& library, int width, int height) {
    if (library.bmp_buf() == nullptr || library.bgr_buf() == nullptr) {
        return -1;
    }
    return bmp_build(library.bgr_buf(), width, height, library.bmp_buf(), BMP_BUF_SIZE);
}

}  // namespace

FrameResult take_liveview_frame(Library& library, int slot, unsigned char* bmp) {
    FrameResult result{Status::Ok, 0};
    Session s(library, slot, OnOpenFailure::KeepSlot);
    unsigned char* const data = library.data_buf();
    if (!s || data == nullptr) {
        return result;
    }
    const Received got = usb_cmd_recv_data(s.link(), CMD_GET_LIVEVIEW_FRAME, data, DATA_CAPACITY);
    if (got.status == Status::Ok && got.total < LV_HEADER_SIZE) {
        set_last_error("the camera sent %d bytes, fewer than a frame's header", got.total);
    }
    if (got.status == Status::Ok && got.total >= LV_HEADER_SIZE) {
        const int width = get_le32s(data);
        const int height = get_le32s(data + 4);
        // A frame that the fixed buffers cannot hold, or that claims more pixels than arrived,
        // is no frame: nothing is read or written past what the camera sent.
        const bool fits =
            liveview_frame_check(width, height, got.total, BGR_BUF_SIZE, BMP_BUF_SIZE);
        if (!fits) {
            set_last_error(
                "the camera's frame of %d x %d was refused: it does not fit the "
                "buffers, claims more than the %d bytes sent, or has an odd width",
                width, height, got.total);
        }
        if (fits) {
            if (yuv_to_bgr(data + LV_HEADER_SIZE, width, height, library.bgr_buf()) != 0) {
                result.status = Status::NoBuffer;
            } else {
                const int built = bgr_to_bmp(library, width, height);
                if (built < 0) {
                    result.status = Status::NoBuffer;
                } else {
                    result.length = built;
                }
            }
        }
    }
    if (bmp != nullptr && result.length > 0) {
        std::memcpy(bmp, library.bmp_buf(), static_cast<size_t>(result.length));
    }
    return result;
}

}  // namespace usb_cam
