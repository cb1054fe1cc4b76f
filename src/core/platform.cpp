// The host system's pages and sleep.
#include "core/platform.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <time.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define USB_CAM_HEAP_PAGES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define USB_CAM_HEAP_PAGES 1
#endif
#endif

namespace usb_cam {

void* pages_alloc(size_t size) {
#if defined(USB_CAM_HEAP_PAGES)
    return std::calloc(1, size);
#elif defined(_WIN32)
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
#endif
}
void pages_free(void* p, size_t size) {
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

void sleep_ms(unsigned ms) {
#ifdef _WIN32
    Sleep(ms);
#else
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
#endif
}

}  // namespace usb_cam
