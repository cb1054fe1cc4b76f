// usb_cam.dll loaded, used and unloaded by one host process with no camera plugged in, against
// whichever libusb-1.0.dll lies beside it: the stand-in, or a real libusb built from its source
// (the program cannot tell them apart but by the stand-in's own exports, and needs nothing else).
//
// Part one, 20 cycles: load, init, four threads released together making every empty-slot call
// of tests/win/empty_slot.h, exit, FreeLibrary. Faults it hunts: a result other than the
// documented one, a crash or hang on a machine without cameras, usb_cam.dll or libusb-1.0.dll
// still mapped after FreeLibrary, and threads or memory that pile up from cycle to cycle.
//
// Part two shows why docs/windows.md says to call usb_cam_func_exit before FreeLibrary: with the
// real libusb, each of three cycles without it leaves libusb's context and its event thread
// behind (the library cannot end them on unload: that would call libusb under the loader lock).
// The working buffers init allocates (the measure must see them) are freed on unload all the
// same. Should either stop being true, this part fails and the docs must change.
#include <windows.h>
// windows.h first
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "api.h"
#include "empty_slot.h"
#include "harness.h"

namespace {

constexpr int kCycles = 20;
constexpr int kThreads = 4;
constexpr int kLeakCycles = 3;
constexpr long long kMiB = 1024 * 1024;

int thread_count() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int n = 0;
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
        n += entry.th32OwnerProcessID == GetCurrentProcessId();
    }
    CloseHandle(snap);
    return n;
}

// The process's committed private memory, region by region: the library's working buffers are
// committed at init even while their pages are not yet resident (they become so as transfers
// fill them), so the working set would not see them. (Wine's process commit counters do not
// follow allocations; its regions do.)
long long committed_bytes() {
    long long total = 0;
    MEMORY_BASIC_INFORMATION info{};
    for (const char* at = nullptr;
         VirtualQuery(at, &info, sizeof info) == sizeof info && info.RegionSize > 0;
         at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) {
            total += static_cast<long long>(info.RegionSize);
        }
    }
    return total;
}

bool unmapped(const char* dll) {
    return GetModuleHandleA(dll) == nullptr;
}

// One thread's output buffers, kept across cycles so they do not count as the library's memory.
struct Buffers {
    std::vector<unsigned char> pkg = std::vector<unsigned char>(USB_CAM_DATA_CAPACITY);
    std::vector<unsigned char> data = std::vector<unsigned char>(USB_CAM_DATA_CAPACITY);
    std::vector<unsigned char> bmp = std::vector<unsigned char>(USB_CAM_BMP_CAPACITY);
    usb_cam_empty_buffers b{};
    Buffers() {
        b.pkg = pkg.data();
        b.data = data.data();
        b.bmp = bmp.data();
    }
};

// Every call of the table; the names of those whose result was not the documented one.
std::string empty_slot_calls(const wintest::Api& api, usb_cam_empty_buffers* b) {
    std::string wrong;
#define CALL_ROW(name, result, args)                                   \
    if (const int got = api.name args; got != (result)) {              \
        wrong += std::string(" ") + #name + "=" + std::to_string(got); \
    }
    USB_CAM_EMPTY_SLOT_CALLS(CALL_ROW)
#undef CALL_ROW
    return wrong;
}

}  // namespace

int main() {
    const std::vector<std::string> covered = {USB_CAM_CALLED_NAMES};
    for (const std::string& name : wintest::export_names()) {
        CHECK_EQ_AT(std::find(covered.begin(), covered.end(), name) != covered.end(), true,
                    name + " has no call in tests/win/empty_slot.h");
    }

    std::vector<Buffers> buffers(kThreads);
    bool real_libusb = false;
    int threads_before = 0;
    long long committed_after_first = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const std::string at = "cycle " + std::to_string(cycle);
        if (cycle == 0) {
            threads_before = thread_count();
        }
        wintest::UsbCamDll dll;
        wintest::Api api;
        if (!CHECK_EQ_AT(dll.loaded(), true, at) ||
            !CHECK_EQ_AT(api.resolve(dll).empty(), true, at)) {
            break;
        }
        // usb_cam.dll imports no libusb: it loads the one beside it at init.
        CHECK_EQ_AT(unmapped("libusb-1.0.dll"), true, at + ": libusb-1.0.dll loaded before init");

        CHECK_EQ_AT(api.usb_cam_set_debug_level(0), 0, at);
        CHECK_EQ_AT(api.usb_cam_func_init(), 0, at);
        HMODULE libusb = GetModuleHandleA("libusb-1.0.dll");
        CHECK_EQ_AT(libusb != nullptr, true, at + ": libusb-1.0.dll not loaded by init");
        real_libusb = libusb != nullptr && GetProcAddress(libusb, "usb_standin_reset") == nullptr;
        std::vector<std::string> wrong(kThreads);
        std::atomic<int> scans_wrong{0};
        wintest::on_threads_together(kThreads, [&](int t) {
            int slots[5] = {7, 7, 7, 7, 7};
            scans_wrong += api.usb_cam_scan_devices(slots) != 0 || slots[0] != 7;
            wrong[t] = empty_slot_calls(api, &buffers[t].b);
        });
        CHECK_EQ_AT(scans_wrong.load(), 0, at + ": scans that found something");
        for (int t = 0; t < kThreads; ++t) {
            CHECK_EQ_AT(wrong[t], std::string(), at + ", thread " + std::to_string(t));
        }
        // The reason of this thread's last failure, cleared by a success.
        char text[USB_CAM_NAME_SIZE];
        CHECK_EQ_AT(api.usb_cam_set_capture(1), -99, at);
        CHECK_EQ_AT(api.usb_cam_last_error(text, sizeof text) > 0, true,
                    at + ": after set_capture");
        CHECK_EQ_AT(api.usb_cam_last_error_code(), USB_CAM_E_NO_CAMERA, at + ": after set_capture");
        CHECK_EQ_AT(api.usb_cam_get_version(), USB_CAM_PROJECT_VERSION_NUMBER, at);
        CHECK_EQ_AT(api.usb_cam_last_error(text, sizeof text), 0, at + ": after a success");
        CHECK_EQ_AT(api.usb_cam_last_error_code(), 0, at + ": after a success");
        api.usb_cam_func_exit();
        dll.unload();

        CHECK_EQ_AT(unmapped("usb_cam.dll"), true, at + ": usb_cam.dll still mapped");
        CHECK_EQ_AT(unmapped("libusb-1.0.dll"), true, at + ": libusb-1.0.dll still mapped");
        CHECK_EQ_AT(thread_count(), threads_before, at + ": threads left running");
        if (cycle == 0) {
            committed_after_first = committed_bytes();
        }
    }
    // Nothing piles up: 19 more cycles commit less than one working buffer more.
    CHECK_EQ_AT(committed_bytes() - committed_after_first < 8 * kMiB, true,
                std::to_string((committed_bytes() - committed_after_first) / kMiB) +
                    " MiB more after the cycles with exit");

    // Without usb_cam_func_exit, every cycle leaks libusb's event thread.
    for (int cycle = 0; cycle < kLeakCycles; ++cycle) {
        const std::string at = "cycle without exit " + std::to_string(cycle);
        const long long committed = committed_bytes();
        const int threads = thread_count();
        wintest::UsbCamDll dll;
        wintest::Api api;
        if (!CHECK_EQ_AT(api.resolve(dll).empty(), true, at)) {
            break;
        }
        CHECK_EQ_AT(api.usb_cam_func_init(), 0, at);
        const long long buffers = committed_bytes() - committed;
        CHECK_EQ_AT(buffers >= 20 * kMiB, true,
                    at + ": init committed " + std::to_string(buffers / kMiB) + " MiB");
        CHECK_EQ_AT(api.usb_cam_scan_devices(nullptr), 0, at);
        dll.unload();
        CHECK_EQ_AT(unmapped("usb_cam.dll"), true, at);
        const long long left = committed_bytes() - committed;
        CHECK_EQ_AT(left < 8 * kMiB, true,
                    at + ": " + std::to_string(left / kMiB) + " MiB left committed");
        CHECK_EQ_AT(thread_count(), threads + (real_libusb ? 1 : 0),
                    at + ": libusb's event thread");
    }
    std::printf("unload: against %s\n", real_libusb ? "a real libusb-1.0.dll" : "the stand-in");
    return wintest::finish("unload");
}
