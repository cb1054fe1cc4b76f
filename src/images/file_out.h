// Writing a received stream to a host file, all or nothing.
#pragma once

#include <cstddef>

namespace usb_cam {

enum class FileOut { Written, OpenFailed, WriteFailed };

// Creates or replaces `path` with the `size` bytes at `data`, in one write. A regular file that
// cannot be written completely (disk full, a file-size limit) is removed, so no partial file looks
// like a download; anything else at `path` (a device such as /dev/full) is left where it is.
// *error (may be null) receives the system's errno of the step that failed, 0 when written.
FileOut write_whole_file(const char* path, const unsigned char* data, size_t size,
                         int* error = nullptr);

}  // namespace usb_cam
