#include "protocol/fw_header.h"

#include <cstring>
#include <initializer_list>

#include "protocol/cmd_block.h"

namespace usb_cam {

namespace {

size_t field_length(const char* s) {
    size_t n = 0;
    while (n < static_cast<size_t>(FW_STR_FIELD) && s[n] != '\0') {
        ++n;
    }
    return n;
}

bool field_equals(const char* field, const char* literal) {
    size_t len = std::strlen(literal);
    return field_length(field) == len && std::memcmp(field, literal, len) == 0;
}

bool starts_with(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

void fw_field_text(const void* field, char out[FW_STR_FIELD + 1]) {
    const char* s = static_cast<const char*>(field);
    size_t len = field_length(s);
    std::memcpy(out, s, len);
    std::memset(out + len, 0, FW_STR_FIELD + 1 - len);
}

FwHeader fw_header_parse(const unsigned char buf[FW_HEADER_SIZE]) {
    FwHeader h;
    h.func_num = get_le32s(buf + FW_OFF_FUNC_NUM);
    fw_field_text(buf + FW_OFF_MODEL, h.fw_model);
    fw_field_text(buf + FW_OFF_VERSION, h.fw_version);
    return h;
}

FwRuleResult fw_check_rules(const FwHeader& hdr, const char* cam_model, int32_t cam_func_num) {
    if (std::strncmp(cam_model, FW_VARIANT_CAM_PREFIX, std::strlen(FW_VARIANT_CAM_PREFIX)) == 0) {
        if (field_equals(hdr.fw_model, FW_VARIANT_Q71M04) && cam_func_num == 0) {
            return FwRuleResult::VariantRefused;
        }
        if (field_equals(hdr.fw_model, FW_VARIANT_Q71M09) && cam_func_num == 1) {
            return FwRuleResult::VariantRefused;
        }
        return FwRuleResult::CompareVersions;
    }
    // A camera model shorter than fw_model differs at its zero; an empty fw_model is a prefix of
    // every camera model.
    const size_t n = field_length(hdr.fw_model);
    if (std::memcmp(cam_model, hdr.fw_model, n) != 0) {
        return FwRuleResult::ModelMismatch;
    }
    if (cam_func_num != hdr.func_num) {
        return FwRuleResult::FuncNumMismatch;
    }
    return FwRuleResult::CompareVersions;
}

int fw_version_compare(const char* a, const char* b) {
    for (int i = 0; i < FW_STR_FIELD; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (ca != cb) {
            return ca > cb ? 1 : -1;
        }
        if (ca == 0) {
            return 0;
        }
    }
    return 0;
}

bool fw_path_compose(char out[FW_PATH_SIZE], const char* dir, const char* name, char sep) {
    std::memset(out, 0, FW_PATH_SIZE);
    if (name == nullptr) {
        return false;
    }
    const size_t limit = FW_PATH_SIZE - 1;
    const size_t name_len = std::strlen(name);
    const size_t dir_len = dir != nullptr ? std::strlen(dir) : 0;
    const size_t sep_len = dir != nullptr ? 1 : 0;
    if (name_len > limit || dir_len > limit || dir_len + sep_len + name_len > limit) {
        return false;
    }
    size_t pos = 0;
    if (dir != nullptr) {
        std::memcpy(out, dir, dir_len);
        pos = dir_len;
        out[pos++] = sep;
    }
    std::memcpy(out + pos, name, name_len);
    return true;
}

bool fw_name_block(unsigned char out[FW_NAME_BLOCK_SIZE], const char* dir, const char* path,
                   const char* name) {
    std::memset(out, 0, FW_NAME_BLOCK_SIZE);
    // The camera folder is recognised in the string the caller wrote, never across the joint
    // where a separator was appended: on a host whose separator is '/', testing the composed path
    // would let "/app/sd" (or an empty directory before "app/sd/...") fall into the folder.
    const char* own = dir != nullptr ? dir : name;
    const char* chosen = name;
    if (own != nullptr && path != nullptr) {
        for (const char* prefix : {FW_CAM_SD_PREFIX, FW_CAM_UDISK_PREFIX}) {
            if (starts_with(own, prefix) && starts_with(path, prefix)) {
                chosen = path + std::strlen(prefix);
                break;
            }
        }
    }
    if (chosen == nullptr) {
        return false;
    }
    const size_t len = std::strlen(chosen);
    if (len > static_cast<size_t>(FW_NAME_BLOCK_SIZE - 1)) {
        return false;
    }
    std::memcpy(out, chosen, len);
    return true;
}

}  // namespace usb_cam
