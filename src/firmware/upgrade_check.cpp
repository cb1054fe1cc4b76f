// Whether a firmware file on the host suits a camera, and whether it is newer or older.
#include <cstdio>
#include <cstring>

#include "core/cmd_block.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/session.h"
#include "firmware/fw_header.h"
#include "usb_cam.h"

namespace usb_cam {
namespace {

// Reads the first FW_HEADER_SIZE bytes of the file into buf (zero-filled first); false when the
// file does not open.
bool read_fw_header(const char* path, unsigned char buf[FW_HEADER_SIZE]) {
    std::memset(buf, 0, FW_HEADER_SIZE);
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    const size_t got = std::fread(buf, 1, FW_HEADER_SIZE, f);
    (void)got;  // a short file leaves the rest zero
    std::fclose(f);
    return true;
}

int check_upgrade(int slot, const char* dir, const char* name) {
    char path[FW_PATH_SIZE];
    unsigned char raw[FW_HEADER_SIZE];
    // A file that cannot be read says nothing about the camera: it is no firmware for it.
    if (!fw_path_compose(path, dir, name, PATH_SEP) || !read_fw_header(path, raw)) {
        return 0;
    }
    const FwHeader hdr = fw_header_parse(raw);

    char cam_model[FW_STR_FIELD] = {};
    int cam_func = 0;
    const int model_rc =
        cam_cmd_get(slot, CMD_GET_MODEL, nullptr, reinterpret_cast<unsigned char*>(cam_model));
    const int func_rc = cam_cmd_get(slot, CMD_GET_CAM_TYPE, &cam_func, nullptr);
    if (model_rc != 0 || func_rc != 0) {
        return 0;  // the camera could not be reached: no verdict
    }

    switch (fw_check_rules(hdr, cam_model, cam_func)) {
        case FwRuleResult::CompareVersions:
            break;
        case FwRuleResult::VariantRefused:
            return 0;
        case FwRuleResult::ModelMismatch: {
            char shown[FW_STR_FIELD + 1];
            fw_field_text(cam_model, shown);
            USB_CAM_LOG(LOG_INFO, "fw model[%s] != cam model[%s]\n", hdr.fw_model, shown);
            return 0;
        }
        case FwRuleResult::FuncNumMismatch:
            USB_CAM_LOG(LOG_INFO, "func num not same!\n");
            return 0;
    }

    char cam_version[FW_STR_FIELD] = {};
    if (cam_cmd_get(slot, CMD_GET_DEV_VER, nullptr,
                    reinterpret_cast<unsigned char*>(cam_version)) != 0) {
        return 0;
    }
    const int cmp = fw_version_compare(hdr.fw_version, cam_version);
    if (cmp > 0) {
        USB_CAM_LOG(LOG_INFO, "upgrade!\n");
        return 1;
    }
    if (cmp < 0) {
        USB_CAM_LOG(LOG_INFO, "degrade!\n");
        return -1;
    }
    USB_CAM_LOG(LOG_INFO, "version same!\n");
    return 0;
}

}  // namespace
}  // namespace usb_cam

extern "C" USB_CAM_API int USB_CAM_CALL usb_cam_check_upgrade(int slot, const char* dir, const char* name) {
    return usb_cam::guarded(0, [&] { return usb_cam::check_upgrade(slot, dir, name); });
}
