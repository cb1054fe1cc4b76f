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
    NotAFile,        // a directory, device, FIFO or socket, refused unopened: nothing sent
    FileUnmeasured,  // its size cannot be measured, or does not fit the header: nothing sent
    HeaderNotSent,   // the header block did not go out
    FileReadFailed,  // a chunk could not be read whole (the file shrank)
    ChunkNotSent,    // a chunk did not go out
    AckFailed,       // an acknowledgement did not arrive (the transfer failed or timed out)
    AckRefused,      // an acknowledgement arrived short, or counting other than the chunk's bytes
    Cancelled,       // the progress callback asked to stop before the next chunk
};

// What a push did: the chunks announced and acknowledged, and why it ended. The log lines tell
// the same story to a person; this is what code reads.
struct PushResult {
    PushStop stop;
    int chunks_total;      // announced in the header (0 when nothing was sent)
    int chunks_acked;      // acknowledged with their length, in order
    bool name_block_sent;  // a push whose name block failed goes on, as the camera decides
    bool done() const { return stop == PushStop::Done && name_block_sent; }
};

// Told the bytes acknowledged so far of the total: once before the first chunk, then after each
// acknowledged chunk. Nonzero: stop before the next chunk.
struct PushProgress {
    int (*report)(void* context, long long done, long long total) = nullptr;
    void* context = nullptr;
    // Refuse what is no regular file (a directory, /dev/zero, a FIFO) before opening it. The old
    // push opens whatever the path names and keeps doing so.
    bool regular_file_only = false;
};

// Pushes dir/name (dir may be null) to the slot's camera under the name the camera is to know it
// by. One session: the lock is held for the whole transfer.
PushResult push_file(Library& library, int slot, const char* dir, const char* name,
                     const PushProgress& progress = PushProgress());

}  // namespace usb_cam
