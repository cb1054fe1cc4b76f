// The clock a scan gives the cameras, in the 32-bit (and 64-bit) build, after 2038: the library's
// objects linked in with the test clock hook set to 2040-06-15 12:34:56 UTC, one stand-in camera
// plugged in. The payload must hold that moment in the local time of the machine, which this
// program works out through Windows itself (SystemTimeToTzSpecificLocalTime), not the C runtime.
// A 32-bit time_t would wrap to 1904.
#include <windows.h>

#include <cstring>

#include "core/test_access.h"
#include "harness.h"
#include "sim/transport/standin/standin.h"

namespace {

constexpr long long k2040 = 2223376496;  // 2040-06-15 12:34:56 UTC
constexpr int kSetTime = 29;             // the command that sets a camera's clock

}  // namespace

int main() {
    usb_cam::LibraryTestAccess::hooks().now = [] { return k2040; };
    usb_standin_reset();
    const int camera = usb_standin_add_camera(1);
    usb_cam_set_debug_level(0);
    CHECK_EQ(usb_cam_func_init(), 0);
    CHECK_EQ(usb_cam_scan_devices(nullptr), 1);

    unsigned char payload[64] = {};
    bool sent = false;
    for (int i = 0; i < usb_standin_received_count(camera); ++i) {
        int command = 0;
        int value = 0;
        unsigned char p[64];
        if (usb_standin_received(camera, i, &command, &value, p) == 0 && command == kSetTime) {
            std::memcpy(payload, p, sizeof payload);
            sent = true;
        }
    }
    CHECK(sent);

    // The same moment as Windows' own local time.
    const unsigned long long ticks = (static_cast<unsigned long long>(k2040) + 11644473600ULL) *
                                     10000000ULL;  // 100 ns since 1601
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    FileTimeToSystemTime(&ft, &utc);
    CHECK_EQ(utc.wYear, 2040);
    SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
    CHECK_EQ(payload[0], local.wSecond);
    CHECK_EQ(payload[1], local.wMinute);
    CHECK_EQ(payload[2], local.wHour);
    CHECK_EQ(payload[3], local.wDay);
    CHECK_EQ(payload[4], local.wMonth);
    CHECK_EQ(payload[5] | (payload[6] << 8), 2040);
    std::printf("clock: a scan in 2040 sends %02d:%02d:%02d %02d.%02d.%d\n", payload[2], payload[1],
                payload[0], payload[3], payload[4], payload[5] | (payload[6] << 8));
    usb_cam_func_exit();
    return wintest::finish("clock");
}
