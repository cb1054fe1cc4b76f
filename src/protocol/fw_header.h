// The firmware file header, the rules that judge whether a firmware suits a camera, and the host
// path and name block of a file pushed to the camera. Pure format code: no libusb, no globals,
// no printing, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

namespace usb_cam {

// The first 1220 bytes of a firmware file; only func_num, fw_model and fw_version are read.
constexpr int FW_HEADER_SIZE = 1220;
constexpr int FW_OFF_FUNC_NUM = 16;
constexpr int FW_OFF_MODEL = 20;
constexpr int FW_OFF_VERSION = 84;
// Every string of the check, in the header or from the camera, lives in a 64-byte field and ends
// at its first zero or at the end of the field.
constexpr int FW_STR_FIELD = 64;

constexpr int FW_PATH_SIZE = 256;        // composed host path: 255 characters
constexpr int FW_NAME_BLOCK_SIZE = 128;  // name block of a file push: 127 characters

// Cameras whose model begins with this are judged by their function number and the firmware
// variant instead of by model name.
constexpr const char* FW_VARIANT_CAM_PREFIX = "VKM84";
constexpr const char* FW_VARIANT_Q71M04 = "q71m04";  // not for function number 0
constexpr const char* FW_VARIANT_Q71M09 = "q71m09";  // not for function number 1

// The name block names the file relative to these camera folders when the path lies in one.
constexpr const char* FW_CAM_SD_PREFIX = "/app/sd/";
constexpr const char* FW_CAM_UDISK_PREFIX = "/app/udisk/";

struct FwHeader {
    int32_t func_num = 0;
    char fw_model[FW_STR_FIELD + 1] = {};    // always zero-terminated
    char fw_version[FW_STR_FIELD + 1] = {};  // always zero-terminated
};

// Reads the header from the first FW_HEADER_SIZE bytes of a firmware file (a short file's buffer
// is zero-filled by the reader).
FwHeader fw_header_parse(const unsigned char buf[FW_HEADER_SIZE]);

// Copies a 64-byte string field into a zero-terminated text (for logging a camera's answer).
void fw_field_text(const void* field, char out[FW_STR_FIELD + 1]);

// What the compatibility rules decided, before any version is compared.
enum class FwRuleResult {
    CompareVersions,  // suits the camera so far: query its version and compare
    VariantRefused,   // variant rule: this variant is not for the camera; result 0, no log line
    ModelMismatch,    // plain rule: log "fw model[%s] != cam model[%s]\n"; result 0
    FuncNumMismatch,  // plain rule: log "func num not same!\n"; result 0
};

// Applies the variant rule (camera model beginning "VKM84") or the plain rule (camera model
// begins with fw_model, and func_num equals the camera's function number). `cam_model` is the
// camera's 64-byte model field.
FwRuleResult fw_check_rules(const FwHeader& hdr, const char* cam_model, int32_t cam_func_num);

// Compares two version strings of up to 64 bytes by unsigned byte; the first difference decides
// and the string that ends earlier is the smaller. Returns 1, 0 or -1 as a is greater, equal or
// smaller. A version says nothing numeric: "10" is smaller than "9".
int fw_version_compare(const char* a, const char* b);

// Composes the host path of a file: `dir`, one `sep`, `name`; only `name` when `dir` is null.
// Nothing is normalised. Refuses (false, `out` all zero) a null name or a path of more than
// FW_PATH_SIZE - 1 characters: a cut path would name another file.
bool fw_path_compose(char out[FW_PATH_SIZE], const char* dir, const char* name, char sep);

// Fills the 128-byte name block for the file `path` composed from `dir` and `name` by
// fw_path_compose: the path after "/app/sd/" or "/app/udisk/" when it lies in one of those
// folders, otherwise `name` as the caller gave it. A prefix counts only when the caller's own
// string holds all of it, slash included: `dir` when one is given, otherwise `name`. The separator
// appended after a directory never completes a prefix, so "/app/sd" + "/" + "x" is not in the
// folder, on a host whose separator is '/' as on one whose separator is '\'.
// Refuses (false, `out` all zero) a null name where one is needed or a name of more than
// FW_NAME_BLOCK_SIZE - 1 characters.
bool fw_name_block(unsigned char out[FW_NAME_BLOCK_SIZE], const char* dir, const char* path,
                   const char* name);

}  // namespace usb_cam
