// The host system's pages, sleep and clock.
#include "core/platform.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <time.h>
#endif

#include <chrono>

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

void sleep_us(int64_t us) {
    if (us <= 0) {
        return;
    }
#ifdef _WIN32
    Sleep(static_cast<DWORD>((us + 999) / 1000));
#else
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000L;
    nanosleep(&ts, nullptr);
#endif
}

int64_t wall_now_us() {
#ifdef _WIN32
    // 100 ns ticks since 1601-01-01 UTC. The precise clock (Windows 8 and later) is looked up
    // rather than imported, so the DLL still loads on Windows 7, where the coarse one serves.
    using Clock = VOID(WINAPI*)(LPFILETIME);
    static const Clock precise = reinterpret_cast<Clock>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    FILETIME ft;
    if (precise != nullptr) {
        precise(&ft);
    } else {
        GetSystemTimeAsFileTime(&ft);
    }
    const uint64_t ticks =
        (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | static_cast<uint64_t>(ft.dwLowDateTime);
    constexpr uint64_t kEpochTicks = 116444736000000000ULL;  // 1970-01-01 in those ticks
    return static_cast<int64_t>((ticks - kEpochTicks) / 10);
#else
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
#endif
}

}  // namespace usb_cam
