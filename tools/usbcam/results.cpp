#include "results.h"

#include "cli.h"
#include "host_files.h"

namespace usbcam {
namespace {

constexpr int kAnyOther = 1;  // no failure result is positive: the row for every other result

struct Meaning {
    Api api;
    int result;
    int exit;
    const char* text;  // "{}" stands for the result; kExitHostFile: the host file's name follows
};

// The rows of an export go from its particular results to the row for any other one; a result
// no row names is "failed (<result>)".
constexpr Meaning kMeanings[] = {
    {Api::Init, -2, kExitFailed, "cannot start USB: libusb could not be initialised"},
    {Api::Init, kAnyOther, kExitFailed, "the library could not allocate its buffers ({})"},
    {Api::Exchange, -1, kExitFailed, "the request could not be sent ({})"},
    {Api::Exchange, -2, kExitFailed, "the camera did not answer ({})"},
    {Api::Exchange, -99, kExitFailed, "the camera could not be opened ({})"},
    {Api::Download, -1, kExitFailed, "the camera could not be opened ({})"},
    {Api::Download, -2, kExitFailed, "the request could not be sent ({})"},
    {Api::Download, -3, kExitFailed, "the camera sent no usable answer ({})"},
    {Api::Download, kAnyOther, kExitFailed, "the camera announced {} bytes"},
    {Api::Listing, -11, kExitFailed,
     "the camera does not list its directories (its version string is longer than 16 "
     "characters)"},
    {Api::Log, -3, kExitHostFile, "cannot write "},
    {Api::Log, -4, kExitFailed, "the camera sent no log ({})"},
    {Api::Log, kAnyOther, kExitFailed, "the camera could not be opened ({})"},
    {Api::LiveView, kAnyOther, kExitFailed, "the library's live-view buffers are missing ({})"},
    {Api::Push, kAnyOther, kExitFailed, "the camera could not be opened ({})"},
};

}  // namespace

LibraryFailure library_failure(Api api, int result, const std::string& host_file) {
    for (const Meaning& m : kMeanings) {
        if (m.api != api || (m.result != result && m.result != kAnyOther)) {
            continue;
        }
        std::string message = m.text;
        if (m.exit == kExitHostFile) {
            return {m.exit, message + host_file + why_unwritable(host_file)};
        }
        const size_t at = message.find("{}");
        if (at != std::string::npos) {
            message.replace(at, 2, std::to_string(result));
        }
        return {m.exit, message};
    }
    return {kExitFailed, "failed (" + std::to_string(result) + ")"};
}

}  // namespace usbcam
