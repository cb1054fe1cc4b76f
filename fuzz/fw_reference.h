// The firmware compatibility rules written a second time, straight from their description, as
// the fuzzers' oracle. Strings are 64-byte fields ending at their first zero or at the field's end.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/fw_header.h"

namespace fuzz {

inline std::string field_string(const char* field) {
    size_t n = 0;
    while (n < static_cast<size_t>(usb_cam::FW_STR_FIELD) && field[n] != '\0') {
        ++n;
    }
    return std::string(field, n);
}

inline usb_cam::FwRuleResult ref_rules(const std::string& fw_model, int32_t func_num,
                                       const std::string& cam_model, int32_t cam_func) {
    using usb_cam::FwRuleResult;
    if (cam_model.compare(0, 5, "VKM84") == 0 && cam_model.size() >= 5) {
        if (fw_model == "q71m04" && cam_func == 0) {
            return FwRuleResult::VariantRefused;
        }
        if (fw_model == "q71m09" && cam_func == 1) {
            return FwRuleResult::VariantRefused;
        }
        return FwRuleResult::CompareVersions;
    }
    if (cam_model.compare(0, fw_model.size(), fw_model) != 0 ||
        cam_model.size() < fw_model.size()) {
        return FwRuleResult::ModelMismatch;
    }
    if (cam_func != func_num) {
        return FwRuleResult::FuncNumMismatch;
    }
    return FwRuleResult::CompareVersions;
}

// By unsigned byte; the first difference decides, the string that ends first is the smaller.
inline int ref_version_compare(const std::string& a, const std::string& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const unsigned char ca = static_cast<unsigned char>(a[i]);
        const unsigned char cb = static_cast<unsigned char>(b[i]);
        if (ca != cb) {
            return ca > cb ? 1 : -1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() > b.size() ? 1 : -1;
}

}  // namespace fuzz
