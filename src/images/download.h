// Image retrieval inside the library: the raw package, the image bytes, the image as a host
// file. Each runs one session on the slot (the lock held throughout) and reports what happened;
// the exports in src/api/images.cpp turn that into their documented results.
#pragma once

#include <cstdint>

#include "core/status.h"

namespace usb_cam {

class Library;

struct ImageResult {
    Status status;       // NoCamera when the slot's camera could not be opened; otherwise Ok
    int32_t image_size;  // the package's image size; 0 when nothing usable arrived
};

// Receives the whole package into pkg (DATA_CAPACITY bytes).
ImageResult receive_package(Library& library, int slot, unsigned char* pkg);
// Receives a package into the transfer buffer and copies the image bytes to data (may be null)
// and the short name to name (64 bytes, may be null); *size (may be null) gets the image size.
// Neither output is touched when the camera could not be opened.
ImageResult receive_image(Library& library, int slot, unsigned char* data, int* size, char* name);

struct SaveResult {
    // Ok: `count` says what was done. Otherwise why nothing was written: NoCamera, NoBuffer (not
    // initialised), NotSent, NoReply/BadReply/DataFailed (no usable answer), BadArgument (no
    // directory), BadData (no usable package), HostFile (path too long, file not written).
    Status status;
    // With Ok: the announced package length (header included) when the file was written, or the
    // camera's own count when it announced nothing (0 or less).
    int32_t count;
};
// Receives a package and writes its image under dir as the camera names it; the file name goes
// to name (64 bytes, may be null) unless the camera could not be opened ("" when nothing was
// written).
SaveResult save_image_file(Library& library, int slot, const char* dir, char* name);

// Saves the camera's log to path: Ok (also for a null path: the camera is opened, nothing is
// asked), NoCamera, HostFile (no partial file is left), or why no log data arrived.
Status save_camera_log(Library& library, int slot, const char* path);

// Reads a package header the host holds: the image size (0 for a wrong magic or a null pkg) and
// the header name (64 bytes, may be null), whose parts go to library's log. Needs no camera
// and no init.
int32_t parse_package_header(Library& library, const unsigned char* pkg, char* name);

}  // namespace usb_cam
