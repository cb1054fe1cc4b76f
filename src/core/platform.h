// The few things the library needs from the host system, in one place.
#pragma once

#ifdef _WIN32
#include <direct.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <time.h>
#endif

namespace usb_cam {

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
inline void sleep_ms(unsigned ms) {
    Sleep(ms);
}
#else
constexpr char PATH_SEP = '/';
inline int make_dir(const char* path) {
    return mkdir(path, 0777);
}
inline void sleep_ms(unsigned ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
}
#endif

}  // namespace usb_cam
