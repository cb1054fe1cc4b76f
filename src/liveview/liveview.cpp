// One live-view frame as a ready-made 24-bit BMP, converted in one pass into the caller's buffer.
#include "liveview/liveview.h"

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

}  // namespace

FrameResult take_liveview_frame(Library& library, int slot, unsigned char* bmp) {
    FrameResult result{Status::Ok, 0};
    Session s(library, slot, OnOpenFailure::KeepSlot);
    unsigned char* const data = s.data_buf();
    if (!s || data == nullptr) {
        return result;
    }
    const Received got = usb_cmd_recv_data(s.link(), CMD_GET_LIVEVIEW_FRAME, data, DATA_CAPACITY);
    if (got.status == Status::Ok && got.total < LV_HEADER_SIZE) {
        set_last_error(ErrorKind::Refused, "the camera sent %d bytes, fewer than a frame's header",
                       got.total);
    }
    if (got.status == Status::Ok && got.total >= LV_HEADER_SIZE) {
        const int width = get_le32s(data);
        const int height = get_le32s(data + 4);
        // A frame that the fixed buffers cannot hold, or that claims more pixels than arrived,
        // is no frame: nothing is read or written past what the camera sent.
        const bool fits =
            liveview_frame_check(width, height, got.total, BGR_BUF_SIZE, BMP_BUF_SIZE);
        if (!fits) {
            set_last_error(ErrorKind::Refused,
                           "the camera's frame of %d x %d was refused: it does not fit the "
                           "buffers or claims more than the %d bytes sent",
                           width, height, got.total);
        }
        if (fits) {
            // The live-view buffers are part of the library's working set; without them the
            // call fails as it always has, even though a caller's buffer needs neither.
            if (s.bgr_buf() == nullptr || s.bmp_buf() == nullptr) {
                result.status = Status::NoBuffer;
            } else {
                // Straight into the caller's buffer, which has room for BMP_BUF_SIZE bytes; into
                // the library's BMP buffer when the caller only asks for the length.
                unsigned char* const out = bmp != nullptr ? bmp : s.bmp_buf();
                const int built =
                    yuv_to_bmp(data + LV_HEADER_SIZE, width, height, out, BMP_BUF_SIZE);
                if (built < 0) {
                    result.status = Status::NoBuffer;
                } else {
                    result.length = built;
                }
            }
        }
    }
    return result;
}

}  // namespace usb_cam
