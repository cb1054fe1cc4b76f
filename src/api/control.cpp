// Exports: the control commands and the status queries. The exports of one command each are
// made from their rows in the command table (protocol/commands.h); the ones that send two commands,
// or shape a payload, are written out below it.
#include <cstring>

#include "api/boundary.h"
#include "protocol/cmd_block.h"
#include "protocol/commands.h"
#include "core/session.h"
#include "usb_cam.h"

namespace usb_cam {
namespace {

// One locked set exchange, its own session, to the slot or to a camera pinned across the
// sessions of one call; -99 when the camera cannot be reached (the lock failing included).
template <typename Where>
int set(Where& where, int command, int value, const unsigned char* payload = nullptr) {
    return guarded(ONE_COMMAND_NO_CAMERA, [&] {
        return one_command_result(cam_cmd_set(lib(), where, command, value, payload));
    });
}

// One locked get exchange; -99 when the camera cannot be reached (the lock failing included).
template <typename Where>
int get(Where& where, int command, int* value) {
    return guarded(ONE_COMMAND_NO_CAMERA, [&] {
        return one_command_result(cam_cmd_get(lib(), where, command, value, nullptr));
    });
}

// A string query: the answer lands in a zeroed local field, and reaches the caller only after the
// lock is dropped, cut to 63 characters and always terminated, so a failure gives "".
int get_string(int slot, int command, char* out) {
    unsigned char answer[CMD_PAYLOAD_SIZE] = {};
    const int rc = guarded(ONE_COMMAND_NO_CAMERA, [&] {
        return one_command_result(cam_cmd_get(lib(), slot, command, nullptr, answer));
    });
    if (out != nullptr) {
        const size_t len = strnlen(reinterpret_cast<const char*>(answer), CMD_PAYLOAD_SIZE - 1);
        std::memcpy(out, answer, len);
        out[len] = '\0';
    }
    return rc;
}

// The quirks of the command table, each kept for existing host programs: SilentSlot0 exports
// send nothing for slot 0 and return 0; AlwaysZero exports return 0 whatever happened.
constexpr bool silent_for(CmdQuirk quirk, int slot) {
    return quirk == CmdQuirk::SilentSlot0 && slot == 0;
}
constexpr int quirk_result(CmdQuirk quirk, int rc) {
    return quirk == CmdQuirk::AlwaysZero ? 0 : rc;
}

// The bodies of the exports the table makes.
int set_export(CmdQuirk quirk, int slot, int command, int value) {
    return entry(quirk_result(quirk, ONE_COMMAND_NO_CAMERA), [&] {
        return silent_for(quirk, slot) ? 0 : quirk_result(quirk, set(slot, command, value));
    });
}
int get_export(CmdQuirk quirk, int slot, int command, int* value) {
    return entry(quirk_result(quirk, ONE_COMMAND_NO_CAMERA),
                 [&] { return quirk_result(quirk, get(slot, command, value)); });
}
int string_export(CmdQuirk quirk, int slot, int command, char* out) {
    return entry(quirk_result(quirk, ONE_COMMAND_NO_CAMERA),
                 [&] { return quirk_result(quirk, get_string(slot, command, out)); });
}

// Bits 0..23 of v, least significant byte first.
void put_le24(unsigned char* p, int v) {
    const uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u >> 16);
}

}  // namespace
}  // namespace usb_cam

using namespace usb_cam;

// The exports made from the table, one for each row of shape SetFixed, SetValue, GetNumber or
// GetString (its first export is the one made).
#define USB_CAM_FIRST_EXPORT(fn, ...) fn
#define USB_CAM_EXPORT_SetFixed(code, fixed, quirk, fn)        \
    USB_CAM_API int USB_CAM_CALL fn(int slot) {                \
        return set_export(CmdQuirk::quirk, slot, code, fixed); \
    }
#define USB_CAM_EXPORT_SetValue(code, fixed, quirk, fn)        \
    USB_CAM_API int USB_CAM_CALL fn(int slot, int value) {     \
        return set_export(CmdQuirk::quirk, slot, code, value); \
    }
#define USB_CAM_EXPORT_GetNumber(code, fixed, quirk, fn)       \
    USB_CAM_API int USB_CAM_CALL fn(int slot, int* value) {    \
        return get_export(CmdQuirk::quirk, slot, code, value); \
    }
#define USB_CAM_EXPORT_GetString(code, fixed, quirk, fn)        \
    USB_CAM_API int USB_CAM_CALL fn(int slot, char* out) {      \
        return string_export(CmdQuirk::quirk, slot, code, out); \
    }
#define USB_CAM_EXPORT_Custom(code, fixed, quirk, fn)
#define USB_CAM_EXPORT_ROW(code, NAME, dir, shape, value, fixed, payload, quirk, exports) \
    USB_CAM_EXPORT_##shape(code, fixed, quirk, USB_CAM_FIRST_EXPORT exports)

extern "C" {

USB_CAM_COMMANDS(USB_CAM_EXPORT_ROW)

// Both values are sent whatever became of the first, to one camera (not to another that a rescan
// in between put in the slot); always 0 (kept for existing host programs).
USB_CAM_API int USB_CAM_CALL usb_cam_set_exposure_param(int slot, int exposure_1, int exposure_2) {
    return entry(0, [&] {
        if (slot != 0) {
            PinnedCamera camera(slot);
            set(camera, CMD_SET_EXPOSURE_1, exposure_1);
            set(camera, CMD_SET_EXPOSURE_2, exposure_2);
        }
        return 0;
    });
}

// Only the second exchange decides the result; both go to one camera.
USB_CAM_API int USB_CAM_CALL usb_cam_set_prepare_img(int slot, int value, int num_1, int num_2) {
    return entry(ONE_COMMAND_NO_CAMERA, [&] {
        unsigned char payload[CMD_PAYLOAD_SIZE] = {};
        put_le24(payload, num_1);
        put_le24(payload + 4, num_2);
        PinnedCamera camera(slot);
        set(camera, CMD_SET_PREPARE_IMG_PRE, value);
        return set(camera, CMD_SET_PREPARE_IMG, value, payload);
    });
}

USB_CAM_API int USB_CAM_CALL usb_cam_set_clean_img_all(int slot) {
    return entry(ONE_COMMAND_NO_CAMERA, [&] { return set(slot, CMD_SET_CLEAN_IMG, 0); });
}

USB_CAM_API int USB_CAM_CALL usb_cam_set_clean_img(int slot, int value) {
    return entry(ONE_COMMAND_NO_CAMERA, [&] { return set(slot, CMD_SET_CLEAN_IMG, value); });
}

USB_CAM_API int USB_CAM_CALL usb_cam_set_clean_img_idx_cnt(int slot, int idx, int cnt) {
    return entry(ONE_COMMAND_NO_CAMERA, [&] {
        unsigned char payload[CMD_PAYLOAD_SIZE] = {};
        put_le32(payload, static_cast<uint32_t>(idx));
        put_le32(payload + 4, static_cast<uint32_t>(cnt));
        return set(slot, CMD_SET_CLEAN_IMG, 0, payload);
    });
}

// Each output keeps its value when its own read failed; always 0 (kept for existing host
// programs).
USB_CAM_API int USB_CAM_CALL usb_cam_get_exposure_param(int slot, int* exposure_1,
                                                        int* exposure_2) {
    return entry(0, [&] {
        if (slot != 0) {
            PinnedCamera camera(slot);  // both values are one camera's
            get(camera, CMD_GET_EXPOSURE_1, exposure_1);
            get(camera, CMD_GET_EXPOSURE_2, exposure_2);
        }
        return 0;
    });
}

}  // extern "C"
