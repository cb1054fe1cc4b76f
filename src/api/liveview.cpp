// Export: one live-view frame as a BMP.
#include "api/boundary.h"
#include "core/library.h"
#include "liveview/liveview.h"
#include "usb_cam.h"

static_assert(usb_cam::BMP_BUF_SIZE == USB_CAM_BMP_CAPACITY, "the header's BMP capacity");

extern "C" USB_CAM_API int USB_CAM_CALL usb_cam_get_liveview_frame(int slot, unsigned char* bmp,
                                                                   int* bmp_len) {
    using namespace usb_cam;
    return entry(-1, [&] {
        FrameResult r{Status::Ok, 0};
        try {
            r = take_liveview_frame(lib(), slot, bmp);
        } catch (const ReentrantCall&) {
            // From inside a callback the camera is not reached: 0 with length 0, as for no
            // frame (a lock that fails stays -1 with the length untouched).
            if (bmp_len != nullptr) {
                *bmp_len = 0;
            }
            return 0;
        }
        if (bmp_len != nullptr) {
            *bmp_len = r.length;
        }
        return r.status == Status::NoBuffer ? -1 : 0;
    });
}
