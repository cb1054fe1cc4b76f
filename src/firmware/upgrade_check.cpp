// Whether a firmware file on the host suits a camera, and whether it is newer or older.
#include "firmware/upgrade_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/cmd_block.h"
#include "core/last_error.h"
#include "core/library.h"
#include "core/log.h"
#include "core/log_texts.h"
#include "core/platform.h"
#include "core/session.h"
#include "protocol/fw_header.h"

namespace usb_cam {
namespace {

// Reads the first FW_HEADER_SIZE bytes of the file into buf (zero-filled first); false when the
// file does not open.
bool read_fw_header(const char* path, unsigned char buf[FW_HEADER_SIZE]) {
    std::memset(buf, 0, FW_HEADER_SIZE);
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        set_host_error(ErrorKind::HostFile, "open %s: %s", path, std::strerror(errno));
        return false;
    }
    const size_t got = std::fread(buf, 1, FW_HEADER_SIZE, f);
    (void)got;  // a short file leaves the rest zero
    std::fclose(f);
    return true;
}

}  // namespace

Verdict check_upgrade(Library& library, int slot, const char* dir, const char* name) {
    char path[FW_PATH_SIZE];
    unsigned char raw[FW_HEADER_SIZE];
    // A file that cannot be read says nothing about the camera: it is no firmware for it.
    if (!fw_path_compose(path, dir, name, PATH_SEP)) {
        set_host_error(ErrorKind::Argument,
                       "the firmware's path is over %d characters, or it has no name",
                       FW_PATH_SIZE - 1);
        return Verdict::NoUpgrade;
    }
    if (!read_fw_header(path, raw)) {
        return Verdict::NoUpgrade;
    }
    const FwHeader hdr = fw_header_parse(raw);

    char cam_model[FW_STR_FIELD] = {};
    int cam_func = 0;
    // The model, the function number and the version are one camera's.
    PinnedCamera camera(slot);
    const Status model_rc = cam_cmd_get(library, camera, CMD_GET_MODEL, nullptr,
                                        reinterpret_cast<unsigned char*>(cam_model));
    const Status func_rc = cam_cmd_get(library, camera, CMD_GET_CAM_TYPE, &cam_func, nullptr);
    if (model_rc != Status::Ok || func_rc != Status::Ok) {
        return Verdict::NoUpgrade;  // the camera could not be reached: no verdict
    }

    switch (fw_check_rules(hdr, cam_model, cam_func)) {
        case FwRuleResult::CompareVersions:
            break;
        case FwRuleResult::VariantRefused:
            return Verdict::NoUpgrade;
        case FwRuleResult::ModelMismatch: {
            char shown[FW_STR_FIELD + 1];
            fw_field_text(cam_model, shown);
            USB_CAM_LOG(library, LOG_INFO, TXT_FW_MODEL_MISMATCH, hdr.fw_model, shown);
            return Verdict::NoUpgrade;
        }
        case FwRuleResult::FuncNumMismatch:
            USB_CAM_LOG(library, LOG_INFO, TXT_FW_FUNC_MISMATCH);
            return Verdict::NoUpgrade;
    }

    char cam_version[FW_STR_FIELD] = {};
    if (cam_cmd_get(library, camera, CMD_GET_DEV_VER, nullptr,
                    reinterpret_cast<unsigned char*>(cam_version)) != Status::Ok) {
        return Verdict::NoUpgrade;
    }
    const int cmp = fw_version_compare(hdr.fw_version, cam_version);
    if (cmp > 0) {
        USB_CAM_LOG(library, LOG_INFO, TXT_FW_UPGRADE);
        return Verdict::Upgrade;
    }
    if (cmp < 0) {
        USB_CAM_LOG(library, LOG_INFO, TXT_FW_DEGRADE);
        return Verdict::Downgrade;
    }
    USB_CAM_LOG(library, LOG_INFO, TXT_FW_SAME);
    return Verdict::NoUpgrade;
}

}  // namespace usb_cam
