// Exports: the upgrade check and the file push.
#include "api/boundary.h"
#include "protocol/cmd_block.h"
#include "core/last_error.h"
#include "core/library.h"
#include "firmware/file_push.h"
#include "protocol/fw_header.h"
#include "firmware/upgrade_check.h"
#include "usb_cam.h"

using namespace usb_cam;

namespace {

// The host's progress callback, called as the library's own: inside it, calls that would take
// the lock return at once.
struct HostProgress {
    usb_cam_progress_fn fn;
    void* user;
    static int call(void* context, long long done, long long total) {
        const HostProgress* self = static_cast<const HostProgress*>(context);
        InCallback inside;
        return self->fn(self->user, done, total);
    }
};

// usb_cam_push_file's result for how the push ended.
int push_result(const PushResult& r) {
    switch (r.stop) {
        case PushStop::Done:
            return r.name_block_sent ? USB_CAM_OK : USB_CAM_E_TRANSFER;
        case PushStop::NoCamera:
        case PushStop::NoBuffer:
            return USB_CAM_E_NO_CAMERA;
        case PushStop::PathTooLong:
        case PushStop::FileUnmeasured:
            return USB_CAM_E_ARGUMENT;
        case PushStop::FileNotOpened:
        case PushStop::NotAFile:
        case PushStop::FileReadFailed:
            return USB_CAM_E_HOST_FILE;
        case PushStop::HeaderNotSent:
        case PushStop::ChunkNotSent:
        case PushStop::AckFailed:
            return USB_CAM_E_TRANSFER;
        case PushStop::AckRefused:
            return USB_CAM_E_REFUSED;
        case PushStop::Cancelled:
            return USB_CAM_E_CANCELLED;
    }
    return USB_CAM_E_TRANSFER;
}

}  // namespace

static_assert(FW_HEADER_SIZE == USB_CAM_FW_HEADER_SIZE, "the header's firmware header size");
static_assert(DATA_CHUNK == USB_CAM_PUSH_CHUNK, "the header's push chunk");

extern "C" {

USB_CAM_API int USB_CAM_CALL usb_cam_check_upgrade(int slot, const char* dir, const char* name) {
    return entry(0, [&] { return static_cast<int>(check_upgrade(lib(), slot, dir, name)); });
}

// 0 whenever the camera was opened, however the transfer ended (kept for existing host
// programs: the outcome is in the log, and in the push's result inside the library).
USB_CAM_API int USB_CAM_CALL usb_cam_system_upgrade(int slot, const char* dir, const char* name) {
    return entry(-1, [&] {
        if (name == nullptr) {
            set_last_error(ErrorKind::Argument, "no file name to push");
            return -1;  // nothing to send: the camera is not touched
        }
        const PushResult r = push_file(lib(), slot, dir, name);
        return r.stop == PushStop::NoCamera ? -1 : 0;
    });
}

USB_CAM_API int USB_CAM_CALL usb_cam_push_file(int slot, const char* dir, const char* name,
                                               usb_cam_progress_fn progress, void* user) {
    return entry(
        USB_CAM_E_NO_CAMERA,
        [&] {
            if (name == nullptr) {
                set_last_error(ErrorKind::Argument, "no file name to push");
                return USB_CAM_E_ARGUMENT;
            }
            HostProgress host{progress, user};
            PushProgress report;
            report.regular_file_only = true;
            if (progress != nullptr) {
                report.report = &HostProgress::call;
                report.context = &host;
            }
            return push_result(push_file(lib(), slot, dir, name, report));
        },
        USB_CAM_E_BUSY);
}

}  // extern "C"
