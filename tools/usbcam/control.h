// What clean and format are, for the command line and for a rig (whose agents clean their
// cameras and whose controller asks once for the whole selection).
#pragma once

#include <optional>
#include <string>

namespace usbcam {

struct CleanOptions {
    std::string slot;
    std::optional<int> image;
    std::optional<int> from;
    std::optional<int> count;
    bool yes = false;
};

struct Sent {
    std::string what;  // for people: "capture", "clean image 12", ...
    int result;
    bool reports;  // false for the commands whose result is 0 whatever happened
};

// The clean asked for, sent to one camera.
Sent send_clean(int slot, const CleanOptions& a);
// "clean image 3 of", "clean 2 images from 4 of", "clean all images of".
std::string clean_question(const CleanOptions& a);
constexpr const char* kFormatQuestion = "format the card (every image goes) of";

// A command that destroys what the cameras hold runs with consent: --yes, or a person at a
// terminal who answers yes to "<question> <whom>? [y/N]"; off a terminal without --yes it throws
// Failure (kExitUsage) and nothing is to be sent, a "no" throws Failure (kExitFailed). `undone`:
// "nothing cleaned", `yes_does`: "cleans".
void ask_consent(bool yes, const std::string& question, const std::string& whom,
                 const std::string& undone, const std::string& yes_does);

}  // namespace usbcam
