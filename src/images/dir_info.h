// The camera's image directory list: a version gate, the entry count, pages of ten, sorted.
#pragma once

#include "core/status.h"

namespace usb_cam {

class Library;

// Lists the entries into dir_items (may be null: only the count is read) and their count into
// dir_cnt. Ok; Unsupported when the camera's version string is longer than 16 characters;
// BadData when it has no entries (or more than a listing can address) or the count could not be
// read; DataFailed when a page did not arrive (dir_cnt then tells how many entries did).
// Each exchange is a session of its own, all pinned to the camera the first one reached.
Status list_directory(Library& library, int slot, int* dir_cnt, int* dir_items);

}  // namespace usb_cam
