// The scan: which devices are cameras, the clock each one receives, and the slot numbers they
// keep or are given. The faults hunted: a camera renumbered that should keep its number (or the
// reverse), two cameras on one slot, a sixth camera that takes a slot, a wrong clock byte, the
// caller's array written when it must not be, and a stale device list or slot table.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "protocol/cmd_block.h"
#include "core/test_access.h"
#include "support/fixture.h"

namespace {

using namespace usb_cam;
using rig::capture_stdout;
using sim::Fault;
using sim::XferStatus;

class Scan : public rig::Rig {
  protected:
    void TearDown() override {
        LibraryTestAccess::hooks() = TestHooks{};
        Rig::TearDown();
    }
    // The cameras in the order libusb lists them.
    std::vector<sim::VirtualCamera*> in_list_order() {
        std::vector<sim::VirtualCamera*> r;
        for (sim::UsbPeer* p : bus_->libusb_order()) {
            if (auto* c = dynamic_cast<sim::VirtualCamera*>(p)) {
                r.push_back(c);
            }
        }
        return r;
    }
    static std::vector<int> set_sn_values(const sim::VirtualCamera& c) {
        return c.values_sent(CMD_SET_SN);
    }
};

TEST_F(Scan, NoCameraLeavesTheArrayAlone) {
    add_foreign();
    add_foreign(0x1234, 0x2626);  // the product id alone does not make a camera
    add_foreign(0x2A2A, 0x0001);  // nor the vendor id alone
    start();
    int slots[5] = {9, 9, 9, 9, 9};
    usb_cam_set_debug_level(2);
    const std::string out = capture_stdout([&] { EXPECT_EQ(usb_cam_scan_devices(slots), 0); });
    EXPECT_EQ(out, "dev_list_cnt: 3\n");
    for (int s : slots) {
        EXPECT_EQ(s, 9);
    }
    for (int i = 1; i <= SLOT_COUNT; ++i) {
        EXPECT_FALSE(LibraryTestAccess::slot_known(i));
    }
}

TEST_F(Scan, CameraKeepsAUsableNumber) {
    auto& cam = add_camera(3);
    add_foreign();
    start();
    int slots[5] = {9, 9, 9, 9, 9};
    ASSERT_EQ(usb_cam_scan_devices(slots), 1);
    EXPECT_EQ(std::vector<int>(slots, slots + 5), (std::vector<int>{3, 0, 0, 0, 0}));
    EXPECT_EQ(cam.values_sent(CMD_GET_SN), std::vector<int>{241});
    EXPECT_TRUE(set_sn_values(cam).empty());
    EXPECT_EQ(cam.values_sent(CMD_SET_TIME), std::vector<int>{1});
    EXPECT_EQ(usb_cam_set_capture(3), 0);
}

TEST_F(Scan, DuplicateNumberGoesToTheLowestFreeSlot) {
    add_camera(2);
    add_camera(2);
    start();
    int slots[5] = {};
    ASSERT_EQ(usb_cam_scan_devices(slots), 2);
    EXPECT_EQ(std::vector<int>(slots, slots + 5), (std::vector<int>{1, 2, 0, 0, 0}));
    const auto order = in_list_order();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_TRUE(set_sn_values(*order[0]).empty());  // first in list order keeps 2
    EXPECT_EQ(set_sn_values(*order[1]), std::vector<int>{1});
    EXPECT_EQ(order[1]->slot_number(), 1);
}

class Renumbered : public Scan, public ::testing::WithParamInterface<int> {};

TEST_P(Renumbered, NumberOutsideOneToFive) {
    auto& keeps = add_camera(3);
    auto& odd = add_camera(GetParam());
    start();
    int slots[5] = {};
    ASSERT_EQ(usb_cam_scan_devices(slots), 2);
    EXPECT_EQ(std::vector<int>(slots, slots + 2), (std::vector<int>{1, 3}));
    EXPECT_TRUE(set_sn_values(keeps).empty());
    EXPECT_EQ(set_sn_values(odd), std::vector<int>{1});
}

INSTANTIATE_TEST_SUITE_P(Numbers, Renumbered, ::testing::Values(0, 6, 7, -1, 241, 0x7FFFFFFF));

TEST_F(Scan, CameraThatDoesNotAnswerTheNumberQueryIsRenumbered) {
    auto& cam = add_camera(4);
    cam.inject(Fault::reply(XferStatus::Stall));
    start();
    usb_cam_set_debug_level(2);
    int slots[5] = {};
    const std::string out = capture_stdout([&] { EXPECT_EQ(usb_cam_scan_devices(slots), 1); });
    const int addr = bus_->address_of(cam);
    EXPECT_NE(out.find(std::to_string(addr) + "# sn is 241\n"), std::string::npos) << out;
    EXPECT_NE(out.find("set " + std::to_string(addr) + "# sn 1 \n"), std::string::npos) << out;
    EXPECT_EQ(slots[0], 1);
    EXPECT_EQ(set_sn_values(cam), std::vector<int>{1});
}

TEST_F(Scan, SixCamerasFillFiveSlots) {
    for (int i = 0; i < 6; ++i) {
        add_camera(0);
    }
    start();
    int slots[5] = {};
    ASSERT_EQ(usb_cam_scan_devices(slots), 5);
    EXPECT_EQ(std::vector<int>(slots, slots + 5), (std::vector<int>{1, 2, 3, 4, 5}));
    const auto order = in_list_order();
    ASSERT_EQ(order.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(set_sn_values(*order[i]), std::vector<int>{i + 1});
    }
    EXPECT_TRUE(set_sn_values(*order[5]).empty());  // asked and clocked, but given nothing
    EXPECT_EQ(order[5]->values_sent(CMD_GET_SN).size(), 1u);
    settle();
    EXPECT_EQ(order[5]->counters().closes, order[5]->counters().opens);
}

TEST_F(Scan, ClockPayloadIsTheLocalTime) {
    auto& a = add_camera(1);
    auto& b = add_camera(2);
    LibraryTestAccess::hooks().local_time = [] {
        std::tm tm{};
        tm.tm_sec = 9;
        tm.tm_min = 7;
        tm.tm_hour = 14;
        tm.tm_mday = 5;
        tm.tm_mon = 2;  // March
        tm.tm_year = 2024 - 1900;
        return tm;
    };
    start();
    ASSERT_EQ(usb_cam_scan_devices(nullptr), 2);
    std::vector<uint8_t> expected = {0x09, 0x07, 0x0E, 0x05, 0x03, 0xE8, 0x07};
    expected.resize(64, 0);
    for (auto* cam : {&a, &b}) {
        const auto rec = cam->last_set(CMD_SET_TIME);
        ASSERT_TRUE(rec.has_value());
        EXPECT_EQ(rec->value, 1);
        EXPECT_EQ(std::vector<uint8_t>(rec->payload.begin(), rec->payload.end()), expected);
    }
}

// The clock hook gives the seconds the real clock would; 2040 is past a 32-bit time_t's end.
TEST_F(Scan, ClockPayloadRunsPast2038) {
    auto& cam = add_camera(1);
    const char* tz = std::getenv("TZ");
    const std::string saved = tz != nullptr ? tz : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    LibraryTestAccess::hooks().now = [] { return 2223376496LL; };  // 2040-06-15 12:34:56 UTC
    start();
    ASSERT_EQ(usb_cam_scan_devices(nullptr), 1);
    if (tz != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    std::vector<uint8_t> expected = {56, 34, 12, 15, 6, 2040 & 0xFF, 2040 >> 8};
    expected.resize(64, 0);
    const auto rec = cam.last_set(CMD_SET_TIME);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(std::vector<uint8_t>(rec->payload.begin(), rec->payload.end()), expected);
}

TEST_F(Scan, NullArrayGetsTheCountOnly) {
    add_camera(5);
    add_camera(0);
    start();
    EXPECT_EQ(usb_cam_scan_devices(nullptr), 2);
    EXPECT_EQ(usb_cam_set_capture(5), 0);
    EXPECT_EQ(usb_cam_set_capture(1), 0);
}

TEST_F(Scan, CameraThatCannotBeOpenedGetsNoSlot) {
    auto& busy = add_camera(1);
    busy.set_interface_busy(true);
    add_camera(2);
    start();
    int slots[5] = {};
    ASSERT_EQ(usb_cam_scan_devices(slots), 1);
    EXPECT_EQ(slots[0], 2);
    EXPECT_TRUE(busy.requests().empty());
}

TEST_F(Scan, RescanReplacesTheTableAndRefillsClearedSlots) {
    auto& a = add_camera(1);
    auto& b = add_camera(2);
    start();
    ASSERT_EQ(usb_cam_scan_devices(nullptr), 2);
    a.set_interface_busy(true);
    EXPECT_EQ(usb_cam_set_capture(1), -99);  // clears slot 1
    a.set_interface_busy(false);
    EXPECT_EQ(usb_cam_set_capture(1), -99);
    bus_->unplug(b);
    int slots[5] = {};
    ASSERT_EQ(usb_cam_scan_devices(slots), 1);
    EXPECT_EQ(std::vector<int>(slots, slots + 5), (std::vector<int>{1, 0, 0, 0, 0}));
    EXPECT_EQ(usb_cam_set_capture(1), 0);
    EXPECT_EQ(usb_cam_set_capture(2), -99);
    EXPECT_FALSE(LibraryTestAccess::slot_known(2));
}

TEST_F(Scan, DescriptorWalkAtDetailLevel) {
    auto& cam = add_camera(1);
    start();
    usb_cam_set_debug_level(3);
    const std::string out = capture_stdout([] { EXPECT_EQ(usb_cam_scan_devices(nullptr), 1); });
    const std::string addr = std::to_string(bus_->address_of(cam));
    EXPECT_EQ(out,
              "dev_list_cnt: 1\n"
              "dev-" +
                  addr +
                  ": 2A2A:2626, ConfigNum 1\n"
                  "Configuration-0:\n"
                  "intf 0,alt 0, bInterfaceNumber 0\n"
                  "get configuration (3)\n" +
                  addr + "# sn is 1\n");
}

}  // namespace
