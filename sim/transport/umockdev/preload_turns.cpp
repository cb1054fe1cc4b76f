// One thread at a time through umockdev's preload library, which is not written for threads
// that reach it at once: it rewrites a /dev or /sys path into the testbed in one static buffer
// (two threads opening two cameras' nodes can both open the second), and it carries each ioctl
// on an emulated node over a socket where two threads' messages can cross. A host whose calls on
// different cameras run at once (libusb reaping one camera's URBs on the thread that submits to
// another, opening one camera while another's sysfs attributes are read) does exactly that.
//
// These functions stand in front of the preload library's (an executable's own symbols come
// first) and pass the call on to it. Path calls and close() take one recursive lock (the preload
// library calls access() and readlink() from inside open() and stat()); ioctls take another,
// since an ioctl waits for umockdev's worker thread, which may itself open or close a file. The
// worker serves one ioctl at a time anyway, so the bus loses no parallelism it had, and a
// single-threaded host never waits.
//
// Under ThreadSanitizer the runtime itself calls open() and close() here: its symbolizer reads
// the program's and libraries' debug information while it writes a report, holding its own
// locks. These functions are therefore not instrumented (an access seen inside a report starts a
// report within the report, which waits for a lock its own thread holds), and a call that comes
// from the runtime passes straight on without taking a turn (a turn held by a thread that is
// itself waiting for the reporting thread would never come).
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace sim {

// Referenced by the transport, so that linking it links these too.
void preload_turns_link() {}

namespace {

std::recursive_mutex& path_turn() {
    static std::recursive_mutex m;
    return m;
}

template <typename F>
F next_of(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The address range of the loaded ThreadSanitizer runtime; empty without one.
uintptr_t runtime_begin = 0;
uintptr_t runtime_end = 0;

}  // namespace
}  // namespace sim

extern "C" void __tsan_init() __attribute__((weak));

namespace sim {
namespace {

// Before main, while the process has one thread.
__attribute__((constructor)) void find_runtime() {
    if (__tsan_init == nullptr) {
        return;
    }
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) -> int {
            const auto probe = reinterpret_cast<uintptr_t>(&__tsan_init);
            uintptr_t lo = UINTPTR_MAX;
            uintptr_t hi = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD) {
                    const uintptr_t b = info->dlpi_addr + ph.p_vaddr;
                    lo = b < lo ? b : lo;
                    hi = b + ph.p_memsz > hi ? b + ph.p_memsz : hi;
                }
            }
            if (probe >= lo && probe < hi) {
                runtime_begin = lo;
                runtime_end = hi;
                return 1;
            }
            return 0;
        },
        nullptr);
}

__attribute__((no_sanitize_thread, always_inline)) inline bool from_runtime(const void* caller) {
    const auto pc = reinterpret_cast<uintptr_t>(caller);
    return pc >= runtime_begin && pc < runtime_end;
}

}  // namespace
}  // namespace sim

#define SIM_PATH_CALL(ret, name, params, args)                        \
    extern "C" __attribute__((no_sanitize_thread)) ret name params {  \
        using Next = ret(*) params;                                   \
        static const Next next = sim::next_of<Next>(#name);           \
        if (sim::from_runtime(__builtin_return_address(0))) {         \
            return next args;                                         \
        }                                                             \
        std::lock_guard<std::recursive_mutex> hold(sim::path_turn()); \
        return next args;                                             \
    }

SIM_PATH_CALL(DIR*, opendir, (const char* path), (path))
SIM_PATH_CALL(FILE*, fopen, (const char* path, const char* mode), (path, mode))
SIM_PATH_CALL(FILE*, fopen64, (const char* path, const char* mode), (path, mode))
SIM_PATH_CALL(int, access, (const char* path, int mode), (path, mode))
SIM_PATH_CALL(int, stat, (const char* path, struct stat* st), (path, st))
SIM_PATH_CALL(int, lstat, (const char* path, struct stat* st), (path, st))
SIM_PATH_CALL(int, stat64, (const char* path, struct stat64* st), (path, st))
SIM_PATH_CALL(int, lstat64, (const char* path, struct stat64* st), (path, st))
SIM_PATH_CALL(ssize_t, readlink, (const char* path, char* buf, size_t size), (path, buf, size))
// What a fortified open() compiles to (libusb opens its nodes this way).
SIM_PATH_CALL(int, __open_2, (const char* path, int flags), (path, flags))
SIM_PATH_CALL(int, __open64_2, (const char* path, int flags), (path, flags))
// Closing drops the descriptor from the preload library's tables, which opening adds to.
SIM_PATH_CALL(int, close, (int fd), (fd))

#define SIM_OPEN_CALL(name)                                                                     \
    extern "C" __attribute__((no_sanitize_thread)) int name(const char* path, int flags, ...) { \
        using Next = int (*)(const char*, int, ...);                                            \
        static const Next next = sim::next_of<Next>(#name);                                     \
        va_list args;                                                                           \
        va_start(args, flags);                                                                  \
        const unsigned mode = va_arg(args, unsigned);                                           \
        va_end(args);                                                                           \
        if (sim::from_runtime(__builtin_return_address(0))) {                                   \
            return next(path, flags, mode);                                                     \
        }                                                                                       \
        std::lock_guard<std::recursive_mutex> hold(sim::path_turn());                           \
        return next(path, flags, mode);                                                         \
    }

SIM_OPEN_CALL(open)
SIM_OPEN_CALL(open64)

extern "C" __attribute__((no_sanitize_thread)) int ioctl(int fd, unsigned long request, ...) {
    using Next = int (*)(int, unsigned long, ...);
    static const Next next = sim::next_of<Next>("ioctl");
    static std::mutex one_at_a_time;
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    std::lock_guard<std::mutex> hold(one_at_a_time);
    return next(fd, request, arg);
}
