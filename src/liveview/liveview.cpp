// One live-view frame as a ready-made 24-bit BMP, converted in one pass into the caller's buffer.
#include "liveview/liveview.h"

#include "protocol/cmd_block.h"
#include "core/exchange.h"
#include "core/last_error.h"
#include "core/library.h"
#include "core/session.h"
#include "protocol/liveview_frame.h"
#include "protocol/yuv_bgr.h"

namespace usb_cam {

FrameResult take_liveview_frame(Library& library, int slot, unsigned char* bmp) {
    FrameResult result{Status::Ok, 0};
    Session s(library, slot, OnOpenFailure::KeepSlot);
    unsigned char* const data = s.data_buf();
    if (!s || data == nullptr) {
        return result;
    }
    const Received got =
        usb_cmd_recv_data(library, s.link(), CMD_GET_LIVEVIEW_FRAME, data, DATA_CAPACITY);
    if (got.status != Status::Ok) {
        return result;
    }
    if (got.total < LV_HEADER_SIZE) {
        set_last_error(ErrorKind::Refused, "the camera sent %d bytes, fewer than a frame's header",
                       got.total);
        return result;
    }
    const LiveviewHeader header = liveview_header_parse(data);
    // A frame that the fixed buffers cannot hold, or that claims more pixels than arrived, is no
    // frame: nothing is read or written past what the camera sent.
    if (!liveview_frame_check(header.width, header.height, got.total, BGR_BUF_SIZE, BMP_BUF_SIZE)) {
        set_last_error(ErrorKind::Refused,
                       "the camera's frame of %d x %d was refused: it does not fit the "
                       "buffers or claims more than the %d bytes sent",
                       header.width, header.height, got.total);
        return result;
    }
    // The frame is converted straight into its BMP and bgr_buf is never written, yet init still
    // allocates it and a missing one still fails the call ("buffer missing", -1): host programs
    // have always got that result when the live-view buffers are gone, caller's buffer or not.
    if (s.bgr_buf() == nullptr || s.bmp_buf() == nullptr) {
        result.status = Status::NoBuffer;
        return result;
    }
    // Straight into the caller's buffer, which has room for BMP_BUF_SIZE bytes; into the
    // library's BMP buffer when the caller only asks for the length.
    unsigned char* const out = bmp != nullptr ? bmp : s.bmp_buf();
    const int built =
        yuv_to_bmp(data + LV_HEADER_SIZE, header.width, header.height, out, BMP_BUF_SIZE);
    if (built < 0) {
        result.status = Status::NoBuffer;
    } else {
        result.length = built;
    }
    return result;
}

}  // namespace usb_cam
