// The exports the command table makes by itself (rows of shape SetFixed, SetValue, GetNumber,
// GetString), each with its row and its function, and the name of every export the table says
// sends a command. The fault matrix, the stress test and the export fuzzer build their cases for
// the generated exports from these, and check that no export of the table goes without one.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/commands.h"
#include "usb_cam.h"

namespace rig {

struct TableExport {
    const usb_cam::CommandRow* row = nullptr;
    const char* name = "";  // "usb_cam_set_capture"
    // The one that fits the row's shape; the others stay null.
    int(USB_CAM_CALL* set_fixed)(int) = nullptr;
    int(USB_CAM_CALL* set_value)(int, int) = nullptr;
    int(USB_CAM_CALL* get_number)(int, int*) = nullptr;
    int(USB_CAM_CALL* get_string)(int, char*) = nullptr;
};

template <usb_cam::CmdShape S, typename F>
TableExport table_export(int code, const char* name, F fn) {
    using usb_cam::CmdShape;
    TableExport e;
    e.row = usb_cam::command_row(code);
    e.name = name;
    if constexpr (S == CmdShape::SetFixed) {
        e.set_fixed = fn;
    } else if constexpr (S == CmdShape::SetValue) {
        e.set_value = fn;
    } else if constexpr (S == CmdShape::GetNumber) {
        e.get_number = fn;
    } else if constexpr (S == CmdShape::GetString) {
        e.get_string = fn;
    }
    return e;
}

#define RIG_FIRST_(first, ...) first
#define RIG_FIRST(...) RIG_FIRST_(__VA_ARGS__, )
#define RIG_FIRST_NAME_(first, ...) #first
#define RIG_FIRST_NAME(...) RIG_FIRST_NAME_(__VA_ARGS__, )
#define RIG_TABLE_EXPORT(code, NAME, dir, shape, value, fixed, payload, quirk, exports) \
    table_export<usb_cam::CmdShape::shape>(code, RIG_FIRST_NAME exports, RIG_FIRST exports),

// The generated exports, in the table's order.
inline const std::vector<TableExport>& table_exports() {
    static const std::vector<TableExport> made = [] {
        std::vector<TableExport> v;
        for (const TableExport& e : {USB_CAM_COMMANDS(RIG_TABLE_EXPORT)}) {
            if (e.row->shape != usb_cam::CmdShape::Custom) {
                v.push_back(e);
            }
        }
        return v;
    }();
    return made;
}

#undef RIG_TABLE_EXPORT
#undef RIG_FIRST_NAME
#undef RIG_FIRST_NAME_
#undef RIG_FIRST
#undef RIG_FIRST_

// Every export some row names, once each, in the order the table first names them.
inline std::vector<std::string> every_table_export() {
    std::vector<std::string> names;
    for (const usb_cam::CommandRow& row : usb_cam::COMMANDS) {
        std::string list = row.exports;
        for (size_t from = 0; from <= list.size();) {
            size_t end = list.find(',', from);
            if (end == std::string::npos) {
                end = list.size();
            }
            std::string n = list.substr(from, end - from);
            n.erase(0, n.find_first_not_of(' '));
            if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) {
                names.push_back(n);
            }
            from = end + 1;
        }
    }
    return names;
}

// "usb_cam_get_img_cnt" -> "GetImgCnt", the way the suites name an export's cases.
inline std::string camel_name(const std::string& export_name) {
    const std::string prefix = "usb_cam_";
    std::string out;
    bool up = true;
    for (size_t i = export_name.rfind(prefix, 0) == 0 ? prefix.size() : 0; i < export_name.size();
         ++i) {
        const char c = export_name[i];
        if (c == '_') {
            up = true;
            continue;
        }
        out += up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        up = false;
    }
    return out;
}

}  // namespace rig
