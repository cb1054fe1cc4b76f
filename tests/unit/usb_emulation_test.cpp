// The host side every USB emulation shares (the virtual backend, the stand-in libusb, the
// benchmarks' peer backend), against the virtual camera: libusb's codes for the device's errno
// values and transfer outcomes, the claims a handle holds and gives back when it closes, a
// device that is gone, and the configuration walk. The faults hunted: a shell that answers with
// other codes than libusb does (EINVAL of a configuration switch taken for INVALID_PARAM, EIO
// for IO where libusb says OTHER), a close that leaves an interface claimed, a release of an
// interface never claimed that succeeds, a gone device that still answers, a pending transfer
// that does not time out.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/cmd_block.h"
#include "virtual/camera.h"
#include "virtual/usb_emulation.h"

namespace {

using namespace usb_cam;

struct ErrnoCase {
    const char* what;
    int err;
    int switch_code;  // set_configuration
    int claim_code;   // claim_interface
};

void PrintTo(const ErrnoCase& c, std::ostream* os) {
    *os << c.what;
}

class ErrnoCodes : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoCodes, AreLibusbsForEachCall) {
    EXPECT_EQ(configuration_code(GetParam().err), GetParam().switch_code);
    EXPECT_EQ(claim_code(GetParam().err), GetParam().claim_code);
}

INSTANTIATE_TEST_SUITE_P(
    UsbEmulation, ErrnoCodes,
    ::testing::Values(ErrnoCase{"None", 0, USB_SUCCESS, USB_SUCCESS},
                      // no such configuration / no such interface: each call's own errno
                      ErrnoCase{"Einval", EINVAL, USB_ERROR_NOT_FOUND, USB_ERROR_OTHER},
                      ErrnoCase{"Enoent", ENOENT, USB_ERROR_OTHER, USB_ERROR_NOT_FOUND},
                      ErrnoCase{"Ebusy", EBUSY, USB_ERROR_BUSY, USB_ERROR_BUSY},
                      ErrnoCase{"Enodev", ENODEV, USB_ERROR_NO_DEVICE, USB_ERROR_NO_DEVICE},
                      ErrnoCase{"Eio", EIO, USB_ERROR_OTHER, USB_ERROR_OTHER}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(UsbEmulation, TransferOutcomesAreLibusbsCodes) {
    EXPECT_EQ(transfer_code(sim::XferStatus::Ok), USB_SUCCESS);
    EXPECT_EQ(transfer_code(sim::XferStatus::Stall), USB_ERROR_PIPE);
    EXPECT_EQ(transfer_code(sim::XferStatus::IoError), USB_ERROR_IO);
    EXPECT_EQ(transfer_code(sim::XferStatus::NoDevice), USB_ERROR_NO_DEVICE);
    EXPECT_EQ(transfer_code(sim::XferStatus::Pending), USB_ERROR_TIMEOUT);
}

TEST(UsbEmulation, TheCamerasCallsGetTheirCodes) {
    sim::VirtualCamera cam;
    EmulatedDevice host(cam);
    ASSERT_EQ(host.open(), USB_SUCCESS);
    EXPECT_EQ(host.set_configuration(7), USB_ERROR_NOT_FOUND);  // the camera has no 7
    ASSERT_EQ(host.set_configuration(0), USB_SUCCESS);          // unconfigured
    EXPECT_EQ(host.claim_interface(0), USB_ERROR_NOT_FOUND);    // no interface 0 then
    ASSERT_EQ(host.set_configuration(CAM_CONFIGURATION), USB_SUCCESS);
    cam.set_interface_busy(true);
    EXPECT_EQ(host.claim_interface(0), USB_ERROR_BUSY);
    EXPECT_FALSE(host.claimed(0));
    cam.set_interface_busy(false);
    EXPECT_EQ(host.claim_interface(32), USB_ERROR_INVALID_PARAM);
    host.close();
}

TEST(UsbEmulation, CloseGivesBackWhatItClaimedAndReleaseNeedsAClaim) {
    sim::VirtualCamera cam;
    EmulatedDevice host(cam);
    ASSERT_EQ(host.open(), USB_SUCCESS);
    ASSERT_EQ(host.set_configuration(CAM_CONFIGURATION), USB_SUCCESS);
    EXPECT_EQ(host.release_interface(0), USB_ERROR_NOT_FOUND);  // never claimed
    ASSERT_EQ(host.claim_interface(0), USB_SUCCESS);
    EXPECT_TRUE(host.claimed(0));
    EXPECT_EQ(cam.counters().current_claims, 1);
    host.close();
    EXPECT_FALSE(host.claimed(0));
    EXPECT_EQ(cam.counters().current_claims, 0);
    EXPECT_EQ(cam.counters().closes, 1);
}

TEST(UsbEmulation, AGoneDeviceAnswersNoDeviceToEverything) {
    sim::VirtualCamera cam;
    EmulatedDevice host(cam);
    ASSERT_EQ(host.open(), USB_SUCCESS);
    ASSERT_EQ(host.set_configuration(CAM_CONFIGURATION), USB_SUCCESS);
    ASSERT_EQ(host.claim_interface(0), USB_SUCCESS);
    host.unplug();
    EXPECT_TRUE(host.gone());
    int configuration = -1;
    unsigned char block[CMD_BLOCK_SIZE] = {};
    int moved = 99;
    EXPECT_EQ(host.get_configuration(&configuration), USB_ERROR_NO_DEVICE);
    EXPECT_EQ(host.set_configuration(CAM_CONFIGURATION), USB_ERROR_NO_DEVICE);
    EXPECT_EQ(host.kernel_driver_active(0), USB_ERROR_NO_DEVICE);
    EXPECT_EQ(host.bulk(EP_OUT, block, CMD_BLOCK_SIZE, &moved), USB_ERROR_NO_DEVICE);
    EXPECT_EQ(moved, 0);
    EXPECT_TRUE(cam.requests().empty());
    // The claim the handle held is still given back, with the device's answer that it is gone.
    EXPECT_EQ(host.release_interface(0), USB_ERROR_NO_DEVICE);
    EXPECT_EQ(cam.counters().current_claims, 0);
    host.close();
    EXPECT_EQ(host.open(), USB_ERROR_NO_DEVICE);
}

TEST(UsbEmulation, APendingTransferTimesOut) {
    sim::VirtualCamera cam;
    cam.set_hang_when_idle(true);  // nothing queued: the read stays pending
    EmulatedDevice host(cam);
    ASSERT_EQ(host.open(), USB_SUCCESS);
    ASSERT_EQ(host.set_configuration(CAM_CONFIGURATION), USB_SUCCESS);
    ASSERT_EQ(host.claim_interface(0), USB_SUCCESS);
    unsigned char block[CMD_BLOCK_SIZE] = {};
    int moved = 99;
    EXPECT_EQ(host.bulk(EP_IN, block, CMD_BLOCK_SIZE, &moved), USB_ERROR_TIMEOUT);
    EXPECT_EQ(moved, 0);
    host.close();
}

// The camera's one configuration (3) as a USB stack walks it: interface 0, and nothing past it.
TEST(UsbEmulation, TheWalkFollowsTheCamerasDescriptors) {
    sim::VirtualCamera cam;
    EmulatedDevice host(cam);
    ASSERT_EQ(host.configurations(), 1);
    std::vector<EmulatedAlt> seen;
    const auto collect = [](void* out, const EmulatedAlt& alt) {
        static_cast<std::vector<EmulatedAlt>*>(out)->push_back(alt);
    };
    ASSERT_TRUE(host.walk_configuration(0, collect, &seen));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].interface_index, 0);
    EXPECT_EQ(seen[0].alt_index, 0);
    EXPECT_EQ(seen[0].number, CAM_INTERFACE);
    EXPECT_FALSE(host.walk_configuration(1, collect, &seen));
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(configuration_spans(cam.identity().descriptors).size(), 1u);
}

}  // namespace
