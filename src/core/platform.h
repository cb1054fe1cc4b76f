// The few things the library needs from the host system, in one place.
#pragma once

#ifdef _WIN32
#include <direct.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#endif

#include <cstddef>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define USB_CAM_HEAP_PAGES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define USB_CAM_HEAP_PAGES 1
#endif
#endif

namespace usb_cam {

// Zeroed memory on pages of its own, each page made resident when it is first written: a large
// working buffer then costs only the bytes transfers fill, whatever the heap did with earlier
// blocks (a reused heap block would be zeroed, and so made resident, in full). Under a
// sanitizer that checks memory the heap serves it, so overruns stay caught. Null when there is
// none to be had; given back with pages_free and the same size.
inline void* pages_alloc(size_t size) {
#if defined(USB_CAM_HEAP_PAGES)
    return std::calloc(1, size);
#elif defined(_WIN32)
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
#endif
}
inline void pages_free(void* p, size_t size) {
#if defined(USB_CAM_HEAP_PAGES)
    (void)size;
    std::free(p);
#elif defined(_WIN32)
    (void)size;
    VirtualFree(p, 0, MEM_RELEASE);
#else
    munmap(p, size);
#endif
}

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
