// Every command the camera understands, in one table: its code, its direction on the wire, how
// an export sends it and which exports do. The library generates the one-command exports from
// it; the virtual camera, the fault matrix, the stress test, the export fuzzer, the corpus
// generator (fuzz/make_corpus.py, through the rows fuzz/command_table.cpp prints) and usbcam
// iterate it.
//
// A new command is one row here and, when it gets an export of its own, one line in
// include/usb_cam.h. A row of shape SetFixed, SetValue, GetNumber or GetString makes its export
// (the first one named) by itself; a row of shape Custom is sent by hand-written code.
//
// Pure data: no libusb, no library state.
#pragma once

#include <cstddef>
#include <cstring>

namespace usb_cam {

// Columns:
//   code       the command word on the wire
//   NAME       CMD_<NAME> is the code's constant
//   dir        Set: request CMD_DIR_SET, any reply; Get: CMD_DIR_GET, the reply's value or
//              payload is the answer; Data: CMD_DIR_GET, the reply announces a data stream
//   shape      SetFixed: export(slot) sends `value`; SetValue: export(slot, value) sends value;
//              GetNumber: export(slot, int* value) sends *value, answers in the value word;
//              GetString: export(slot, char out[64]) answers in the payload; Custom: by hand
//   value      Fixed: the number in the `fixed` column; Caller: an export's argument;
//              Slot: the slot being assigned; Chunks: the push's chunk count; Page: a page word
//   fixed      the fixed value (0 where the rule is not Fixed)
//   payload    None: zero; Clock: the scan's date and time; Le24Pair: two 24-bit numbers at
//              bytes 0 and 4; WordPair: two 32-bit words; Answer: the reply's payload is the
//              answer (a string or directory entries)
//   quirk      Plain; AlwaysZero: the export returns 0 whatever happened; SilentSlot0: slot 0
//              sends nothing and returns 0 (both kept for existing host programs)
//   exports    the exports that send it, the generated one first
// clang-format off
#define USB_CAM_COMMANDS(X) \
    X(1,   SET_CAPTURE,          Set,  SetFixed,  Fixed,  0,   None,     Plain,       (usb_cam_set_capture)) \
    X(3,   SET_EXPOSURE_1,       Set,  Custom,    Caller, 0,   None,     AlwaysZero,  (usb_cam_set_exposure_param)) \
    X(4,   SET_EXPOSURE_2,       Set,  Custom,    Caller, 0,   None,     AlwaysZero,  (usb_cam_set_exposure_param)) \
    X(15,  SET_SHUT_DOWN,        Set,  SetFixed,  Fixed,  0,   None,     AlwaysZero,  (usb_cam_set_shut_down)) \
    X(16,  SET_PREPARE_IMG,      Set,  Custom,    Caller, 0,   Le24Pair, Plain,       (usb_cam_set_prepare_img)) \
    X(17,  SET_SN,               Set,  Custom,    Slot,   0,   None,     Plain,       (usb_cam_scan_devices)) \
    X(20,  SET_CLEAN_IMG,        Set,  Custom,    Caller, 0,   WordPair, Plain,       (usb_cam_set_clean_img_all, usb_cam_set_clean_img, usb_cam_set_clean_img_idx_cnt)) \
    X(21,  SEND_FILE,            Set,  Custom,    Chunks, 0,   None,     Plain,       (usb_cam_system_upgrade)) \
    X(22,  SET_REBOOT,           Set,  SetFixed,  Fixed,  0,   None,     AlwaysZero,  (usb_cam_set_reboot)) \
    X(24,  SET_FORMAT_CARD,      Set,  SetFixed,  Fixed,  1,   None,     SilentSlot0, (usb_cam_set_format_card)) \
    X(25,  SET_HOST_LINK,        Set,  SetValue,  Caller, 0,   None,     SilentSlot0, (usb_cam_set_host_link)) \
    X(26,  SET_PREPARE_IMG_PRE,  Set,  Custom,    Caller, 0,   None,     Plain,       (usb_cam_set_prepare_img)) \
    X(27,  SET_MSH_PARAM,        Set,  SetValue,  Caller, 0,   None,     Plain,       (usb_cam_set_msh_param)) \
    X(28,  SET_MSH_SAVE,         Set,  SetValue,  Caller, 0,   None,     Plain,       (usb_cam_set_msh_save)) \
    X(29,  SET_TIME,             Set,  Custom,    Fixed,  1,   Clock,    Plain,       (usb_cam_scan_devices)) \
    X(30,  SET_MSH_CNT,          Set,  SetValue,  Caller, 0,   None,     Plain,       (usb_cam_set_msh_cnt)) \
    X(135, GET_MODEL,            Get,  GetString, Fixed,  0,   Answer,   Plain,       (usb_cam_get_model, usb_cam_check_upgrade)) \
    X(136, GET_LIVEVIEW_FRAME,   Data, Custom,    Fixed,  0,   None,     Plain,       (usb_cam_get_liveview_frame)) \
    X(137, GET_IMG_PACKAGE,      Data, Custom,    Fixed,  0,   None,     Plain,       (usb_cam_get_img_package, usb_cam_get_img_data, usb_cam_get_img_file)) \
    X(138, GET_SN,               Get,  Custom,    Fixed,  241, None,     Plain,       (usb_cam_scan_devices)) \
    X(143, GET_DEV_VER,          Get,  GetString, Fixed,  0,   Answer,   Plain,       (usb_cam_get_dev_ver, usb_cam_check_upgrade, usb_cam_get_img_dir_info)) \
    X(144, GET_IMG_READY,        Get,  GetNumber, Caller, 0,   None,     Plain,       (usb_cam_get_img_ready)) \
    X(145, GET_IMG_CNT,          Get,  GetNumber, Caller, 0,   None,     Plain,       (usb_cam_get_img_cnt)) \
    X(146, GET_LOG_FILE,         Data, Custom,    Fixed,  0,   None,     Plain,       (usb_cam_get_log_file)) \
    X(147, GET_CAM_TYPE,         Get,  GetNumber, Caller, 0,   None,     Plain,       (usb_cam_get_cam_type, usb_cam_check_upgrade)) \
    X(148, GET_MSH_CNT,          Get,  GetNumber, Caller, 0,   None,     Plain,       (usb_cam_get_msh_cnt)) \
    X(149, GET_IMG_DIR_INFO,     Get,  Custom,    Page,   0,   Answer,   Plain,       (usb_cam_get_img_dir_info)) \
    X(150, GET_EXPOSURE_1,       Get,  Custom,    Caller, 0,   None,     AlwaysZero,  (usb_cam_get_exposure_param)) \
    X(151, GET_EXPOSURE_2,       Get,  Custom,    Caller, 0,   None,     AlwaysZero,  (usb_cam_get_exposure_param)) \
    X(152, GET_FREE_PIC_CNT,     Get,  GetNumber, Caller, 0,   None,     Plain,       (usb_cam_get_free_pic_cnt))
// clang-format on

enum class CmdDir { Set, Get, Data };
enum class CmdShape { SetFixed, SetValue, GetNumber, GetString, Custom };
enum class CmdValue { Fixed, Caller, Slot, Chunks, Page };
enum class CmdPayload { None, Clock, Le24Pair, WordPair, Answer };
enum class CmdQuirk { Plain, AlwaysZero, SilentSlot0 };

struct CommandRow {
    int code;
    const char* name;  // "SET_CAPTURE"
    CmdDir dir;
    CmdShape shape;
    CmdValue value;
    int fixed;
    CmdPayload payload;
    CmdQuirk quirk;
    const char* exports;  // "usb_cam_a, usb_cam_b": the generated export first

    // True when `fn` is one of the exports that send this command.
    bool sent_by(const char* fn) const {
        const size_t n = std::strlen(fn);
        for (const char* p = std::strstr(exports, fn); p != nullptr; p = std::strstr(p + 1, fn)) {
            const bool starts = p == exports || p[-1] == ' ';
            const bool ends = p[n] == '\0' || p[n] == ',';
            if (starts && ends) {
                return true;
            }
        }
        return false;
    }
};

#define USB_CAM_CMD_CONSTANT(code, NAME, ...) constexpr int CMD_##NAME = code;
USB_CAM_COMMANDS(USB_CAM_CMD_CONSTANT)
#undef USB_CAM_CMD_CONSTANT

#define USB_CAM_CMD_STRINGS(...) #__VA_ARGS__
#define USB_CAM_CMD_ROW(code, NAME, dir, shape, value, fixed, payload, quirk, exports) \
    CommandRow{code,                                                                   \
               #NAME,                                                                  \
               CmdDir::dir,                                                            \
               CmdShape::shape,                                                        \
               CmdValue::value,                                                        \
               fixed,                                                                  \
               CmdPayload::payload,                                                    \
               CmdQuirk::quirk,                                                        \
               USB_CAM_CMD_STRINGS exports},
constexpr CommandRow COMMANDS[] = {USB_CAM_COMMANDS(USB_CAM_CMD_ROW)};
#undef USB_CAM_CMD_ROW

constexpr size_t COMMAND_COUNT = sizeof(COMMANDS) / sizeof(COMMANDS[0]);

// The row of a code; nullptr for a code the camera does not know.
constexpr const CommandRow* command_row(int code) {
    for (const CommandRow& row : COMMANDS) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

// The highest code of a set command: the virtual camera stores every set up to it.
constexpr int highest_set_code() {
    int highest = 0;
    for (const CommandRow& row : COMMANDS) {
        if (row.dir == CmdDir::Set && row.code > highest) {
            highest = row.code;
        }
    }
    return highest;
}

constexpr bool codes_unique_and_ordered() {
    for (size_t i = 1; i < COMMAND_COUNT; ++i) {
        if (COMMANDS[i].code <= COMMANDS[i - 1].code) {
            return false;
        }
    }
    return true;
}
static_assert(codes_unique_and_ordered(), "command rows go in ascending code order, once each");

}  // namespace usb_cam
