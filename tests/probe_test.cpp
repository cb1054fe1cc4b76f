// What a host learns about the cameras it could not use: the scan's reason for each camera it saw
// and left out, and usb_cam_probe_devices' account of every device of the vendor. The faults
// hunted: a camera left out in silence (the host sees fewer cameras and no reason), a reason that
// names the wrong device or step, the others renumbered because one failed, a probe that changes
// the slot table or talks to a camera beyond its two questions, a silent camera that stalls the
// probe for the exports' whole timeout, reports written past the caller's capacity.
#include <linux/usbdevice_fs.h>

#include <cstring>
#include <string>

#include "protocol/cmd_block.h"
#include "core/test_access.h"
#include "support/fixture.h"

namespace {

using namespace usb_cam;
using sim::Fault;

std::string last_error() {
    char text[1024] = {};
    usb_cam_last_error(text, sizeof text);
    return text;
}

constexpr int kAccess = -3;  // LIBUSB_ERROR_ACCESS
constexpr int kBusy = -6;    // LIBUSB_ERROR_BUSY

class Probe : public rig::Rig {
  protected:
    // Runs fn with file permissions applying to this thread, as for an ordinary user.
    template <typename F>
    void as_user(F&& fn) {
        sim::FilePermissionsApply user;
        fn();
    }
    // How the library names the device's place: bus 1 on the emulated bus, 0 for virtual ones.
    std::string addr(const sim::UsbPeer& p) {
        return std::string(rig::transport() == rig::Transport::Virtual ? "bus 0" : "bus 1") +
               " address " + std::to_string(bus_->address_of(p));
    }
};

// How a camera the scan cannot use is left out: the others keep their numbers and the reason
// names the device and what the USB stack said.
struct Unusable {
    const char* name;
    bool node_closed;  // no udev rule: the node is not readable
    bool busy;         // another program holds interface 0
    const char* reason;
    friend void PrintTo(const Unusable& u, std::ostream* os) { *os << u.name; }
};

class ScanReason : public Probe, public ::testing::WithParamInterface<Unusable> {};

TEST_P(ScanReason, OthersKeepTheirSlotsAndTheReasonNamesTheCamera) {
    const Unusable& u = GetParam();
    auto& bad = add_camera(2);
    add_camera(1);
    add_camera(3);
    bad.set_interface_busy(u.busy);
    start();
    if (u.node_closed && !bus_->set_node_access(bad, false)) {
        GTEST_SKIP() << "the virtual transport has no device nodes";
    }
    int slots[5] = {};
    int n = 0;
    as_user([&] { n = usb_cam_scan_devices(slots); });
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::vector<int>(slots, slots + 5), (std::vector<int>{1, 3, 0, 0, 0}));
    EXPECT_EQ(last_error(), "scan: 3 cameras seen, 2 recorded; " + addr(bad) + ": " + u.reason);
    EXPECT_EQ(usb_cam_last_error_code(), USB_CAM_E_NO_CAMERA);
    EXPECT_TRUE(bad.requests().empty());
    EXPECT_EQ(usb_cam_set_capture(2), -99);
    EXPECT_EQ(usb_cam_set_capture(3), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanReason,
    ::testing::Values(Unusable{"PermissionDenied", true, false,
                               "the camera could not be opened (LIBUSB_ERROR_ACCESS)"},
                      Unusable{"HeldByAnotherProgram", false, true,
                               "interface 0 could not be claimed (LIBUSB_ERROR_BUSY)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Probe, ScanOfUsableCamerasLeavesNoReason) {
    add_camera(1);
    add_camera(2);
    start();
    EXPECT_EQ(usb_cam_scan_devices(nullptr), 2);
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(usb_cam_last_error_code(), 0);
}

TEST_F(Probe, SixthCameraIsReportedAsHavingNoSlot) {
    for (int i = 0; i < 6; ++i) {
        add_camera(0);
    }
    start();
    EXPECT_EQ(usb_cam_scan_devices(nullptr), 5);
    const auto order = bus_->libusb_order();
    EXPECT_EQ(last_error(), "scan: 6 cameras seen, 5 recorded; " + addr(*order[5]) +
                                ": no slot left (five cameras are recorded)");
}

TEST_F(Probe, EveryDeviceOfTheVendorWithEachStep) {
    auto& ok = add_camera(1, [](sim::VirtualCamera& c) { c.set_active_configuration(1); });
    ok.set_version("2.1.0");
    auto& busy = add_camera(2);
    auto& silent = add_camera(3);
    add_foreign(0x046D, 0xC31C);                // another vendor: not listed
    auto& other = add_foreign(0x2A2A, 0x0001);  // the vendor's other product: listed, not opened
    start();
    ASSERT_EQ(usb_cam_scan_devices(nullptr), 3);
    busy.set_interface_busy(true);
    silent.set_hang_when_idle(true);
    silent.inject(Fault::silent());
    clear_records();

    char stack[USB_CAM_NAME_SIZE] = "x";
    usb_cam_device_report r[6];
    std::memset(r, 0x5A, sizeof r);
    ASSERT_EQ(usb_cam_probe_devices(stack, r, 6, 200), 4);
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(std::string(stack).rfind(
                  rig::transport() == rig::Transport::Virtual ? "virtual" : "libusb 1.0.", 0),
              0u)
        << stack;

    auto find = [&](const sim::UsbPeer& p) -> const usb_cam_device_report& {
        for (int i = 0; i < 4; ++i) {
            if (r[i].address == bus_->address_of(p)) {
                return r[i];
            }
        }
        ADD_FAILURE() << "no report for " << addr(p);
        return r[0];
    };
    const auto& a = find(ok);
    EXPECT_EQ(a.vendor, 0x2A2A);
    EXPECT_EQ(a.product, 0x2626);
    EXPECT_EQ(a.slot, 1);
    EXPECT_EQ(a.open_result, 0);
    EXPECT_EQ(a.configuration, 3);
    EXPECT_EQ(a.kernel_driver, 0);
    EXPECT_EQ(a.claim_result, 0);
    EXPECT_EQ(a.sn_result, USB_CAM_OK);
    EXPECT_EQ(a.sn, 1);
    EXPECT_EQ(a.version_result, USB_CAM_OK);
    EXPECT_STREQ(a.version, "2.1.0");
    EXPECT_STREQ(a.reason, "");
    EXPECT_EQ(a.speed_kbps, 480000);
    EXPECT_NE(a.port_path[0], '\0');

    const auto& b = find(busy);
    EXPECT_EQ(b.slot, 2);
    EXPECT_EQ(b.open_result, 0);
    EXPECT_EQ(b.claim_result, kBusy);
    EXPECT_EQ(b.sn_result, USB_CAM_PROBE_NOT_TRIED);
    EXPECT_STREQ(b.reason, "interface 0 could not be claimed (LIBUSB_ERROR_BUSY)");

    const auto& c = find(silent);
    EXPECT_EQ(c.claim_result, 0);
    EXPECT_EQ(c.sn_result, USB_CAM_E_TRANSFER);
    EXPECT_EQ(c.version_result, USB_CAM_PROBE_NOT_TRIED);
    EXPECT_EQ(std::string(c.reason), "reply to command " + std::to_string(CMD_GET_SN) +
                                         " timed out (LIBUSB_ERROR_TIMEOUT)");

    const auto& d = find(other);
    EXPECT_EQ(d.product, 0x0001);
    EXPECT_EQ(d.slot, 0);
    EXPECT_EQ(d.open_result, USB_CAM_PROBE_NOT_TRIED);

    // Two questions for the cameras that answer, nothing set, and the slot table as it was.
    std::vector<int> asked;
    for (const CmdBlock& q : ok.requests()) {
        asked.push_back(q.command);
        EXPECT_EQ(q.direction, CMD_DIR_GET);
    }
    EXPECT_EQ(asked, (std::vector<int>{CMD_GET_SN, CMD_GET_DEV_VER}));
    EXPECT_TRUE(busy.requests().empty());
    EXPECT_EQ(usb_cam_set_capture(1), 0);
    for (int i = 4; i < 6; ++i) {
        EXPECT_EQ(r[i].address, 0x5A5A5A5A) << "report " << i << " written past the count";
    }
}

TEST_F(Probe, PermissionDeniedIsTheOpenStep) {
    auto& cam = add_camera(1);
    start();
    if (!bus_->set_node_access(cam, false)) {
        GTEST_SKIP() << "the virtual transport has no device nodes";
    }
    usb_cam_device_report r{};
    int n = 0;
    as_user([&] { n = usb_cam_probe_devices(nullptr, &r, 1, 200); });
    ASSERT_EQ(n, 1);
    EXPECT_EQ(r.open_result, kAccess);
    EXPECT_EQ(r.kernel_driver, USB_CAM_PROBE_NOT_TRIED);
    EXPECT_EQ(r.claim_result, USB_CAM_PROBE_NOT_TRIED);
    EXPECT_EQ(r.sn_result, USB_CAM_PROBE_NOT_TRIED);
    EXPECT_STREQ(r.reason, "the device could not be opened (LIBUSB_ERROR_ACCESS)");
    // With the node open again, the same camera goes through every step.
    bus_->set_node_access(cam, true);
    as_user([&] { n = usb_cam_probe_devices(nullptr, &r, 1, 200); });
    EXPECT_EQ(r.open_result, 0);
    EXPECT_EQ(r.sn_result, USB_CAM_OK);
}

TEST_F(Probe, CountOnlyAndCapacityBelowTheCount) {
    add_camera(1);
    add_camera(2);
    start();
    EXPECT_EQ(usb_cam_probe_devices(nullptr, nullptr, 0, 200), 2);
    usb_cam_device_report r[2];
    std::memset(r, 0x5A, sizeof r);
    EXPECT_EQ(usb_cam_probe_devices(nullptr, r, 1, 200), 2);
    EXPECT_EQ(r[0].open_result, 0);
    EXPECT_EQ(r[1].address, 0x5A5A5A5A);
}

TEST_F(Probe, ArgumentsAndInit) {
    usb_cam_device_report r{};
    char stack[USB_CAM_NAME_SIZE] = "x";
    EXPECT_EQ(usb_cam_probe_devices(stack, &r, 1, 0), USB_CAM_E_NO_CAMERA);
    EXPECT_STREQ(stack, "");
    EXPECT_EQ(last_error(), "no camera (the library is not initialised)");
    add_camera(1);
    start();
    EXPECT_EQ(usb_cam_probe_devices(nullptr, nullptr, 1, 0), USB_CAM_E_ARGUMENT);
    EXPECT_EQ(usb_cam_probe_devices(nullptr, &r, -1, 0), USB_CAM_E_ARGUMENT);
}

}  // namespace
