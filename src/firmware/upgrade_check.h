// Whether a firmware file on the host suits a camera, and whether it is newer or older.
#pragma once

namespace usb_cam {

class Library;

// The values are the upgrade check's documented results.
enum class Verdict { Downgrade = -1, NoUpgrade = 0, Upgrade = 1 };

// Judges dir/name (dir may be null) against the slot's camera: its model and function number,
// then (when the rules go on) its version. NoUpgrade also when the file cannot be read or the
// camera is not reached. Each query is a session of its own, all pinned to one camera.
Verdict check_upgrade(Library& library, int slot, const char* dir, const char* name);

}  // namespace usb_cam
