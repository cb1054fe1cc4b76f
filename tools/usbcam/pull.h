// pull as a function, for the command line and for a rig's agent (which pulls its cameras into
// its root when the controller asks): the same plan, saver, outcomes and JSON document.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "saving.h"

namespace usbcam {

struct PullOptions {
    std::string slot;
    std::string dir;
    std::optional<long long> count;
    std::optional<int> from;
    std::optional<int> to;
    bool serial = false;  // the serial library, one camera after another
    SaveOptions save;
    // Each camera's default names in a slotN folder of its own even when one slot is named (a
    // rig's agent: the names do not change with the selection).
    bool folder_per_camera = false;
    // Called for every image of the ranges once the saver is done with it (whatever it made of
    // it), with the bytes that went, or would have gone, into its file.
    std::function<void(int slot, const Download& image, const Saver::Saved& saved,
                       const unsigned char* bytes, size_t size)>
        on_saved;
};

// Pulls into a.dir as `usbcam pull` does: text and ctx.doc (cameras, outcome counts) as the
// command prints them; returns the exit code. Throws Failure for a command line it refuses
// before anything is sent.
int pull(Context& ctx, const PullOptions& a);

// "; 2 already there (the same); 1 kept (a different file there)": the outcomes besides the
// files written, as the summary lines say them ("" when there are none).
std::string other_outcomes(int same, int kept, int collided);

}  // namespace usbcam
