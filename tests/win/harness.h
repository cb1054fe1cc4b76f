// The Windows test programs' harness: checks that report where they failed and what they saw,
// and an exit code for ctest. GoogleTest is not built for Windows here; these programs need only
// the C++ runtime and Windows itself, so they run under Wine as they would on the host.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "usb_cam.h"

namespace wintest {

inline int& failures() {
    static int n = 0;
    return n;
}

inline bool report(bool ok, const char* file, int line, const std::string& what) {
    if (!ok) {
        ++failures();
        std::printf("%s:%d: FAILED %s\n", file, line, what.c_str());
        std::fflush(stdout);
    }
    return ok;
}

inline std::string show(long long v) {
    return std::to_string(v);
}
inline std::string show(const char* s) {
    return s == nullptr ? "(null)" : "\"" + std::string(s) + "\"";
}
inline std::string show(const std::string& s) {
    return show(s.c_str());
}
template <typename T>
std::string show(T* p) {
    return p == nullptr ? "(null)" : "(pointer)";
}

template <typename A, typename B>
bool check_eq(const A& a, const B& b, const char* ea, const char* eb, const char* file, int line,
              const std::string& context) {
    if (a == b) {
        return true;
    }
    return report(false, file, line,
                  std::string(ea) + " == " + eb + ": " + show(a) + " vs " + show(b) + context);
}

// Microseconds since the Unix epoch on Windows' precise system clock, the clock of a fire
// instant.
inline long long wall_now_us() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    const unsigned long long ticks =
        (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<long long>((ticks - 116444736000000000ULL) / 10);
}

// The whole content of a file ("" when it does not open).
inline std::string read_file(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            out.append(buf, n);
        }
        std::fclose(f);
    }
    return out;
}

// Prints the summary line ctest shows and gives the exit code.
inline int finish(const char* suite) {
    std::printf("%s: %s (%d failed checks)\n", suite, failures() == 0 ? "passed" : "FAILED",
                failures());
    return failures() == 0 ? 0 : 1;
}

// Runs body(t) for t = 0 .. threads - 1, each on a thread of its own; the threads wait at one
// start gate until all are started and are released together, so their first calls race.
template <typename F>
void on_threads_together(int threads, F body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&go, &body, t] {
            while (!go) {
                std::this_thread::yield();
            }
            body(t);
        });
    }
    go = true;
    for (std::thread& th : running) {
        th.join();
    }
}

// usb_cam.dll loaded by name, as a host program does. Function pointers take the exact types
// include/usb_cam.h declares (its __stdcall included), so a call can never use the wrong
// convention.
class UsbCamDll {
  public:
    UsbCamDll() : module_(LoadLibraryA("usb_cam.dll")) {}
    // By full path, as a host loads it from a folder of its own.
    explicit UsbCamDll(const std::string& path) : module_(LoadLibraryA(path.c_str())) {}
    ~UsbCamDll() { unload(); }
    UsbCamDll(const UsbCamDll&) = delete;
    UsbCamDll& operator=(const UsbCamDll&) = delete;

    bool loaded() const { return module_ != nullptr; }
    void unload() {
        if (module_ != nullptr) {
            FreeLibrary(module_);
            module_ = nullptr;
        }
    }
    // The export named `name` as a pointer of type Fn, or null when the DLL has none.
    template <typename Fn>
    Fn get(const char* name) const {
        if (module_ == nullptr) {
            return nullptr;
        }
        // Through void(*)(), the one conversion between function pointer types GCC accepts
        // without a warning; the header's declaration gives the real type.
        return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module_, name)));
    }

  private:
    HMODULE module_;
};

}  // namespace wintest

#define CHECK(cond) ::wintest::report((cond), __FILE__, __LINE__, #cond)
#define CHECK_EQ(a, b) ::wintest::check_eq((a), (b), #a, #b, __FILE__, __LINE__, "")
// CHECK_EQ with a note on what was being done, for checks inside loops and tables.
#define CHECK_EQ_AT(a, b, context) \
    ::wintest::check_eq((a), (b), #a, #b, __FILE__, __LINE__, std::string(" [") + (context) + "]")
