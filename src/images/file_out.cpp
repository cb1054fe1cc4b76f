#include "images/file_out.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace usb_cam {

namespace {

// Only a regular file may be removed after a failed write: what the caller names can also be a
// device (/dev/full), a pipe or a terminal, and those are not ours to delete.
bool is_regular_file(std::FILE* f) {
    struct stat st;
    return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

FileOut write_whole_file(const char* path, const unsigned char* data, size_t size, int* error) {
    int ignored = 0;
    int& err = error != nullptr ? *error : ignored;
    err = 0;
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        err = errno;
        return FileOut::OpenFailed;
    }
    const bool regular = is_regular_file(f);
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    if (!ok) {
        err = errno;
    }
    if (std::fflush(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        if (regular) {
            std::remove(path);
        }
        return FileOut::WriteFailed;
    }
    return FileOut::Written;
}

}  // namespace usb_cam
