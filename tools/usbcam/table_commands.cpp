#include "table_commands.h"

namespace usbcam {
namespace {

struct CodedExport {
    int code;
    TableExport fn;
};

// Each row's first export, by the row's shape; a row of shape Custom gives nothing.
#define USBCAM_FIRST_(first, ...) first
#define USBCAM_FIRST(...) USBCAM_FIRST_(__VA_ARGS__, )
#define USBCAM_EXPORT_SetFixed(code, fn) {code, {fn, nullptr, nullptr, nullptr}},
#define USBCAM_EXPORT_SetValue(code, fn) {code, {nullptr, fn, nullptr, nullptr}},
#define USBCAM_EXPORT_GetNumber(code, fn) {code, {nullptr, nullptr, fn, nullptr}},
#define USBCAM_EXPORT_GetString(code, fn) {code, {nullptr, nullptr, nullptr, fn}},
#define USBCAM_EXPORT_Custom(code, fn)
#define USBCAM_EXPORT(code, NAME, dir, shape, value, fixed, payload, quirk, exports) \
    USBCAM_EXPORT_##shape(code, USBCAM_FIRST exports)

const CodedExport kExports[] = {USB_CAM_COMMANDS(USBCAM_EXPORT)};

#undef USBCAM_EXPORT
#undef USBCAM_EXPORT_Custom
#undef USBCAM_EXPORT_GetString
#undef USBCAM_EXPORT_GetNumber
#undef USBCAM_EXPORT_SetValue
#undef USBCAM_EXPORT_SetFixed
#undef USBCAM_FIRST
#undef USBCAM_FIRST_

}  // namespace

const TableExport* table_export(int code) {
    for (const CodedExport& e : kExports) {
        if (e.code == code) {
            return &e.fn;
        }
    }
    return nullptr;
}

}  // namespace usbcam
