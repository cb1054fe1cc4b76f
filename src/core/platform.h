// The few things the library needs from the host system, in one place. What needs <windows.h>
// is in platform.cpp, the one file that includes it, so its macros reach no other code.
#pragma once

#ifdef _WIN32
#include <direct.h>
#include <sys/stat.h>
#else
#include <sys/stat.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace usb_cam {

// Zeroed memory on pages of its own, each page made resident when it is first written: a large
// working buffer then costs only the bytes transfers fill, whatever the heap did with earlier
// blocks (a reused heap block would be zeroed, and so made resident, in full). Under a
// sanitizer that checks memory the heap serves it, so overruns stay caught. Null when there is
// none to be had; given back with pages_free and the same size.
void* pages_alloc(size_t size);
void pages_free(void* p, size_t size);

// What a path names, asked without opening it (opening a FIFO waits for its writer).
enum class PathKind { Missing, RegularFile, Directory, Other };
inline PathKind path_kind(const char* path) {
#ifdef _WIN32
    struct _stat64 st;
    if (_stat64(path, &st) != 0) {
        return PathKind::Missing;
    }
    const unsigned type = static_cast<unsigned>(st.st_mode) & _S_IFMT;
    return type == _S_IFREG   ? PathKind::RegularFile
           : type == _S_IFDIR ? PathKind::Directory
                              : PathKind::Other;
#else
    struct stat st;
    if (stat(path, &st) != 0) {
        return PathKind::Missing;
    }
    return S_ISREG(st.st_mode)   ? PathKind::RegularFile
           : S_ISDIR(st.st_mode) ? PathKind::Directory
                                 : PathKind::Other;
#endif
}

#ifdef _WIN32
constexpr char PATH_SEP = '\\';
inline int make_dir(const char* path) {
    return _mkdir(path);
}
#else
constexpr char PATH_SEP = '/';
inline int make_dir(const char* path) {
    return mkdir(path, 0777);
}
#endif

// Waits `ms` milliseconds.
void sleep_ms(unsigned ms);
// Waits about `us` microseconds (Windows: in whole milliseconds, as its timer runs).
void sleep_us(int64_t us);

// This computer's clock: microseconds since the Unix epoch, UTC (Windows: its precise system
// time where there is one, Windows 8 on, not the coarse one that moves in steps of the timer
// tick).
int64_t wall_now_us();

}  // namespace usb_cam
