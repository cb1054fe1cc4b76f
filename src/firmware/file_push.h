// File push: a header block, a name block, then stop-and-wait chunks each acknowledged by the
// camera with the number of bytes it received.
#pragma once

#include "core/status.h"

namespace usb_cam {

class Library;

// Why a push ended.
enum class PushStop {
    Done,            // every chunk acknowledged with its length
    NoCamera,        // the slot's camera could not be opened: nothing was sent
    NoBuffer,        // not initialised: nothing was sent
    PathTooLong,     // the composed path or the name block would have to be cut: nothing sent
    FileNotOpened,   // the file does not open: nothing was sent
    FileUnmeasured,  // its size cannot be measured, or does not fit the header: nothing sent
    HeaderNotSent,   // the header block did not go out
    FileReadFailed,  // a chunk could not be read whole (the file shrank)
    ChunkNotSent,    // a chunk did not go out
    AckMismatch,     // an acknowledgement failed or did not count the chunk's bytes
};

// What a push did: the chunks announced and acknowledged, and why it ended. The log lines tell
// the same story to a person; this is what code reads.
struct PushResult {
    PushStop stop;
    int chunks_total;  // announced in the header (0 when nothing was sent)
    int chunks_acked;  // acknowledged with their length, in order
    bool done() const { return stop == PushStop::Done; }
};

// Pushes dir/name (dir may be null) to the slot's camera under the name the camera is to know it
// by. One session: the lock is held for the whole transfer.
PushResult push_file(Library& library, int slot, const char* dir, const char* name);

}  // namespace usb_cam
