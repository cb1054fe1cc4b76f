// The shared library loaded and unloaded again and again, as a host that loads it for each job
// does: dlopen, init, scan, exit, dlclose, a hundred times over the same cameras. Faults it
// hunts: memory the library keeps past usb_cam_func_exit (a buffer, the device list, libusb's
// context) that nothing frees once the library is gone, so each cycle leaks it again; a camera
// handle or claim left behind by exit; and anything that keeps the library from unloading at all
// (dlclose leaves it mapped and the next dlopen finds the old copy with its old state). Once the
// library is unmapped, a block only its own state pointed to is unreachable: LeakSanitizer (the
// AddressSanitizer build) reports it at exit, and so does memcheck (scripts/valgrind.sh). The
// heap's size is no measure here: the emulated bus keeps a record of every connection.
//
// The test links only the emulated bus, not the library: every export is reached through
// dlsym, in the copy dlopen loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "virtual/camera.h"
#include "sim/transport/umockdev/umockdev_bus.h"

namespace {

constexpr int kCycles = 100;
constexpr int kCameras = 2;

// The exports a cycle calls, resolved in one loaded copy of the library.
struct Loaded {
    void* handle = nullptr;
    int (*init)() = nullptr;
    int (*scan)(int*) = nullptr;
    void (*exit)() = nullptr;

    bool load() {
        handle = dlopen(USB_CAM_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            ADD_FAILURE() << "dlopen: " << dlerror();
            return false;
        }
        init = reinterpret_cast<int (*)()>(dlsym(handle, "usb_cam_func_init"));
        scan = reinterpret_cast<int (*)(int*)>(dlsym(handle, "usb_cam_scan_devices"));
        exit = reinterpret_cast<void (*)()>(dlsym(handle, "usb_cam_func_exit"));
        return init != nullptr && scan != nullptr && exit != nullptr;
    }
};

bool still_loaded() {
    void* h = dlopen(USB_CAM_SHARED_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) {
        dlclose(h);
    }
    return h != nullptr;
}

TEST(Unload, HundredCyclesOfLoadInitScanExitUnloadLeaveNothingBehind) {
    ASSERT_FALSE(still_loaded()) << "the test must not link the library itself";
    auto bus = std::make_unique<sim::Bus>();
    std::vector<std::unique_ptr<sim::VirtualCamera>> cams;
    for (int k = 0; k < kCameras; ++k) {
        cams.push_back(std::make_unique<sim::VirtualCamera>());
        cams.back()->set_slot_number(k + 1);
        bus->add(*cams.back());
    }

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        Loaded lib;
        ASSERT_TRUE(lib.load());
        ASSERT_EQ(lib.init(), 0);
        int slots[5] = {};
        EXPECT_EQ(lib.scan(slots), kCameras);
        EXPECT_EQ(slots[0], 1);
        EXPECT_EQ(slots[1], 2);
        lib.exit();
        ASSERT_EQ(dlclose(lib.handle), 0) << dlerror();
        ASSERT_FALSE(still_loaded()) << "dlclose left the library mapped";
    }

    ASSERT_TRUE(bus->settle(30000));
    for (const auto& c : cams) {
        const sim::Counters n = c->counters();
        EXPECT_EQ(n.opens, kCycles) << "each cycle's scan opens each camera once";
        EXPECT_EQ(n.opens, n.closes);
        EXPECT_EQ(n.current_claims, 0);
    }
    bus.reset();
}

}  // namespace
