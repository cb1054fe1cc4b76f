// Export: one live-view frame as a BMP.
#include "api/boundary.h"
#include "core/library.h"
#include "liveview/liveview.h"
#include "usb_cam.h"

static_assert(usb_cam::BMP_BUF_SIZE == USB_CAM_BMP_CAPACITY, "the header's BMP capacity");

extern "C" USB_CAM_API int USB_CAM_CALL usb_cam_get_liveview_frame(int slot, unsigned char* bmp,
                                                                   int* bmp_len) {
    using namespace usb_cam;
    if (bmp_len != nullptr) {
        *bmp_len = 0;  // no frame, until one came
    }
    // From inside a callback the camera is not reached: 0 with length 0, as for no frame.
    return entry(
        -1,
        [&] {
            const FrameResult r = take_liveview_frame(lib(), slot, bmp);
            if (bmp_len != nullptr) {
                *bmp_len = r.length;
            }
            return r.status == Status::NoBuffer ? -1 : 0;
        },
        0);
}
