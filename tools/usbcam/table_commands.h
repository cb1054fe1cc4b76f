// The commands usbcam takes from the command table (src/protocol/commands.h). A row of shape
// SetFixed or SetValue is sent by a subcommand of its own, a row of shape GetNumber or GetString is
// read by a line of `info`: each is one line below, and the code, the export called and the value
// sent come from the row. The other rows are sent by hand-written subcommands.
//
// Data and declarations only: cli_test reads these lists to check that every such row is reachable.
#pragma once

#include "protocol/commands.h"
#include "usb_cam.h"

namespace usbcam {

// A subcommand that sends one set command to each camera named.
struct TableSubcommand {
    int code;
    const char* group;  // "" at the top level, or the group it belongs to ("msh")
    const char* name;
    const char* after;  // the subcommand of its group it is listed after ("" first)
    const char* about;
    const char* what;  // for people: "format card" gives "slot 3: format card: done"
    int read_code;     // SetValue: 0, VALUE is required; else without VALUE this row is read
};

constexpr TableSubcommand kTableSubcommands[] = {
    {usb_cam::CMD_SET_CAPTURE, "", "capture", "info", "Trigger a capture", "capture", 0},
    {usb_cam::CMD_SET_FORMAT_CARD, "", "format", "upgrade", "Format the camera's card",
     "format card", 0},
    {usb_cam::CMD_SET_REBOOT, "", "reboot", "format", "Reboot the camera", "reboot", 0},
    {usb_cam::CMD_SET_SHUT_DOWN, "", "shutdown", "reboot", "Shut the camera down", "shut down", 0},
    {usb_cam::CMD_SET_HOST_LINK, "", "host-link", "prepare", "Set the host link value", "host link",
     0},
    {usb_cam::CMD_SET_MSH_PARAM, "msh", "param", "", "Set the msh parameter", "msh param", 0},
    {usb_cam::CMD_SET_MSH_SAVE, "msh", "save", "param", "Set msh save", "msh save", 0},
    {usb_cam::CMD_SET_MSH_CNT, "msh", "count", "save", "Read the msh count, or set it", "msh count",
     usb_cam::CMD_GET_MSH_CNT},
};

// A value `info` reads, in the order it shows them.
struct InfoRead {
    int code;
    const char* label;  // "camera type"
    const char* key;    // in JSON: "camera_type"
};

constexpr InfoRead kInfoReads[] = {
    {usb_cam::CMD_GET_MODEL, "model", "model"},
    {usb_cam::CMD_GET_DEV_VER, "version", "version"},
    {usb_cam::CMD_GET_CAM_TYPE, "camera type", "camera_type"},
    {usb_cam::CMD_GET_IMG_CNT, "images", "images"},
    {usb_cam::CMD_GET_FREE_PIC_CNT, "free pictures", "free_pictures"},
    {usb_cam::CMD_GET_IMG_READY, "image ready", "image_ready"},
    {usb_cam::CMD_GET_MSH_CNT, "msh count", "msh_count"},
};

constexpr const InfoRead* info_read(int code) {
    for (const InfoRead& r : kInfoReads) {
        if (r.code == code) {
            return &r;
        }
    }
    return nullptr;
}

// The export the table makes for a row of shape SetFixed, SetValue, GetNumber or GetString; the
// one pointer of its shape is set. Null for any other code.
struct TableExport {
    int(USB_CAM_CALL* set_fixed)(int slot);
    int(USB_CAM_CALL* set_value)(int slot, int value);
    int(USB_CAM_CALL* get_number)(int slot, int* value);
    int(USB_CAM_CALL* get_string)(int slot, char* text);
};
const TableExport* table_export(int code);

}  // namespace usbcam
