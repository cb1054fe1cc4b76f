#include <cstdio>

#include "commands.h"

namespace usbcam {

void Context::say(const std::string& line) const {
    if (!json) {
        std::fputs((line + "\n").c_str(), stdout);
    }
}

void Context::fail(int code, const std::string& message) {
    std::fputs((prog + ": " + message + "\n").c_str(), stderr);
    if (status_ == kExitOk) {
        status_ = code;
    }
}

namespace {

std::string slot_list(const std::vector<int>& slots) {
    std::string s;
    for (int n : slots) {
        s += (s.empty() ? "" : ", ") + std::to_string(n);
    }
    return s;
}

}  // namespace

std::vector<int> Context::slots(const std::string& arg) const {
    if (cameras.empty()) {
        throw Failure(kExitNoCamera, "no camera found");
    }
    if (arg == "all") {
        return cameras;
    }
    const int slot = std::stoi(arg);  // the command line's check let only 1 to 5 through
    for (int n : cameras) {
        if (n == slot) {
            return {slot};
        }
    }
    throw Failure(kExitNoCamera, "no camera in slot " + arg + " (cameras found in slot" +
                                     (cameras.size() > 1 ? "s " : " ") + slot_list(cameras) + ")");
}

}  // namespace usbcam
