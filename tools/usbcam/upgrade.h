// The firmware rules `usbcam upgrade` judges a file by, shared with the rig's agent so a rig
// push gives each camera the verdict a local one would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usbcam::firmware {

struct FwHeader {
    int32_t func_num = 0;
    std::string model;
    std::string version;
};

// The firmware header the check reads: function number at 16, model at 20, version at 84.
FwHeader parse_header(const std::vector<unsigned char>& b);

// Why the start of a file is no firmware header: too short for it, or a model or version field
// that is not printable text. "" for a header that looks right.
std::string why_not_firmware(const std::vector<unsigned char>& b);

// A header field for people: printable as it is, else its bytes in hex.
std::string shown(const std::string& field);

// What the check of one camera came to: the library's verdict with the case it is, or unknown
// when a query it needs failed (then nothing is pushed).
struct Judgement {
    bool known = false;
    int verdict = 0;         // usb_cam_check_upgrade's: 1 newer, -1 older, 0 none
    std::string reason;      // JSON: newer, older, same version, wrong model, ...
    std::string text;        // for people: "upgrade (the firmware is newer: 2.1.3 onto 2.1.0)"
    bool forceable = false;  // the same version or an older one: --force may push it
};

// upgrade, downgrade, none or unknown.
const char* verdict_word(const Judgement& j);

// The case a verdict is, from the file's header and the camera's answers, by the rules the
// library judges with (the pure firmware header code both share).
Judgement explain(int verdict, const FwHeader& fw, const std::string& model, int func_num);

// One camera asked for its model, version and function number, then judged by the library
// against the file dir/name (dir may be null). A camera that did not answer, or whose check
// failed on the way, has no judgement (`known` false) and `error` says why.
struct CameraCheck {
    std::string model;
    std::string version;
    Judgement judgement;
    std::string error;
};
CameraCheck check_camera(int slot, const char* dir, const char* name, const FwHeader& fw);

}  // namespace usbcam::firmware
