// The agent's side of rig pull, rig clean and rig format: the command's fields read, the CLI's
// own pull and clean run on this host's cameras, and the reply's fields (docs/rig.md).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mqtt_rig.h"

namespace usbcam {
class Context;
}

namespace usbcam::rig {

// Pulls the chosen slots into root as `usbcam pull` does (every camera in its slotN folder), and
// gives `saved` each image the saver wrote or found there already ({"slot","name","path" under
// the root,"size","sha256","status"}) as it happens. The reply: per camera the pull's own
// document (its files' paths under the root, with their SHA-256), the totals and "exit"; or
// "error" and "exit" for a command it refuses before anything is pulled.
Msg agent_pull(Context& ctx, const std::string& root, const Msg& cmd, const std::vector<int>& slots,
               const std::function<void(const Msg& file)>& saved);

// op "clean" (fields image, or from [and count], or neither: all) or "format" on each chosen slot:
// {"what","cameras":[{"slot","result","ok"[,"error","exit"]}]}; "error" and "exit" for a
// command it refuses.
Msg agent_clean(const std::string& op, const Msg& cmd, const std::vector<int>& slots);

// Removes the saver's temporary files (".usbcam-NAME.part") under root: what an agent killed
// while it wrote an image left half-written. An agent is the only writer under its root, so at
// its start every such file is a dead one. Returns how many went.
int remove_partial_files(const std::string& root);

}  // namespace usbcam::rig
