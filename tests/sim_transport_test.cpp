// The umockdev transport seen from the real libusb, with a scripted peer of its own.
//
// Faults these tests hunt: a device that libusb lists with the wrong identity or address, or
// that list-order helpers misname; a configuration switch the peer accepts but libusb does not
// see (the sysfs attribute not rewritten); kernel-driver and claim answers that map to the wrong
// libusb code; an unplugged device that can still be opened; bulk data that reaches the wrong
// peer, is cut, is written past what the peer gave, or arrives as several peer calls; a status
// mapped to the wrong libusb error; a cancelled URB that is never handed back, which leaves the
// handle stuck or hands a stale URB to the next transfer.
#include <gtest/gtest.h>

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "sim/transport/umockdev/umockdev_bus.h"

namespace {

using sim::XferResult;
using sim::XferStatus;

constexpr uint16_t kCamVid = 0x2A2A;
constexpr uint16_t kCamPid = 0x2626;
constexpr unsigned char kEpOut = 0x01;
constexpr unsigned char kEpIn = 0x81;
constexpr unsigned kTimeoutMs = 2000;

// Device descriptor + one configuration (value 3): interface 0, class 6/1/1, bulk 0x01/0x81.
std::vector<uint8_t> descriptors(uint16_t vid, uint16_t pid) {
    return {
        18,
        1,
        0x00,
        0x02,
        0,
        0,
        0,
        64,
        uint8_t(vid),
        uint8_t(vid >> 8),
        uint8_t(pid),
        uint8_t(pid >> 8),
        0x00,
        0x01,
        0,
        0,
        0,
        1,  //
        9,
        2,
        32,
        0,
        1,
        3,
        0,
        0xC0,
        50,  //
        9,
        4,
        0,
        0,
        2,
        6,
        1,
        1,
        0,  //
        7,
        5,
        kEpOut,
        2,
        0x00,
        0x02,
        0,  //
        7,
        5,
        kEpIn,
        2,
        0x00,
        0x02,
        0,  //
    };
}

// Echoes what it is sent unless told otherwise; records what the transport asked of it.
class ScriptedPeer : public sim::UsbPeer {
  public:
    explicit ScriptedPeer(uint16_t vid = kCamVid, uint16_t pid = kCamPid) : vid_(vid), pid_(pid) {}

    sim::DeviceIdentity identity() const override { return {vid_, pid_, descriptors(vid_, pid_)}; }

    XferResult bulk_out(uint8_t endpoint, const uint8_t* data, size_t len) override {
        std::lock_guard<std::mutex> lock(m_);
        outs_.push_back({endpoint, std::vector<uint8_t>(data, data + len)});
        if (!out_script_.empty()) {
            const XferStatus s = out_script_.front();
            out_script_.pop_front();
            return {s, 0};
        }
        reply_.insert(reply_.end(), data, data + len);
        return {XferStatus::Ok, len};
    }

    XferResult bulk_in(uint8_t endpoint, uint8_t* buf, size_t len) override {
        std::lock_guard<std::mutex> lock(m_);
        in_asks_.push_back({endpoint, len});
        if (!in_script_.empty()) {
            const XferStatus s = in_script_.front();
            in_script_.pop_front();
            return {s, 0};
        }
        if (reply_.empty()) {
            return {XferStatus::Pending, 0};
        }
        const size_t n = std::min(len, reply_.size());
        std::copy_n(reply_.begin(), n, buf);
        reply_.erase(reply_.begin(), reply_.begin() + n);
        return {XferStatus::Ok, n};
    }

    int active_configuration() const override {
        std::lock_guard<std::mutex> lock(m_);
        return config_;
    }
    int set_configuration(int configuration) override {
        std::lock_guard<std::mutex> lock(m_);
        if (set_config_error_ != 0) {
            return set_config_error_;
        }
        config_ = configuration;
        return 0;
    }
    bool kernel_driver_bound(int) const override {
        std::lock_guard<std::mutex> lock(m_);
        return driver_bound_;
    }
    void detach_kernel_driver(int) override {
        std::lock_guard<std::mutex> lock(m_);
        driver_bound_ = false;
        ++detaches_;
    }
    int claim_interface(int) override {
        std::lock_guard<std::mutex> lock(m_);
        if (claim_error_ == 0) {
            ++claims_;
        }
        return claim_error_;
    }
    void release_interface(int) override {
        std::lock_guard<std::mutex> lock(m_);
        ++releases_;
    }
    void opened() override {
        std::lock_guard<std::mutex> lock(m_);
        ++opens_;
    }
    void closed() override {
        std::lock_guard<std::mutex> lock(m_);
        ++closes_;
    }

    // Script and inspection, from the test's thread.
    void set_reply(std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> lock(m_);
        reply_ = std::move(bytes);
    }
    void script_in(XferStatus s) {
        std::lock_guard<std::mutex> lock(m_);
        in_script_.push_back(s);
    }
    void script_out(XferStatus s) {
        std::lock_guard<std::mutex> lock(m_);
        out_script_.push_back(s);
    }
    void set(int config, int set_config_error, int claim_error) {
        std::lock_guard<std::mutex> lock(m_);
        config_ = config;
        set_config_error_ = set_config_error;
        claim_error_ = claim_error;
    }
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> outs() const {
        std::lock_guard<std::mutex> lock(m_);
        return outs_;
    }
    std::vector<std::pair<uint8_t, size_t>> in_asks() const {
        std::lock_guard<std::mutex> lock(m_);
        return in_asks_;
    }
    struct Counts {
        int opens, closes, claims, releases, detaches;
    };
    Counts counts() const {
        std::lock_guard<std::mutex> lock(m_);
        return {opens_, closes_, claims_, releases_, detaches_};
    }

  private:
    const uint16_t vid_;
    const uint16_t pid_;
    mutable std::mutex m_;
    int config_ = 3;
    int set_config_error_ = 0;
    int claim_error_ = 0;
    bool driver_bound_ = true;
    std::vector<uint8_t> reply_;
    std::deque<XferStatus> in_script_;
    std::deque<XferStatus> out_script_;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> outs_;
    std::vector<std::pair<uint8_t, size_t>> in_asks_;
    int opens_ = 0, closes_ = 0, claims_ = 0, releases_ = 0, detaches_ = 0;
};

// Peers first, so they outlive the bus; libusb ends in TearDown, before the bus.
class SimTransport : public ::testing::Test {
  protected:
    ScriptedPeer cam_a_;
    ScriptedPeer cam_b_;
    ScriptedPeer foreign_{0x1234, 0x5678};
    sim::Bus bus_;
    libusb_context* ctx_ = nullptr;
    std::vector<libusb_device_handle*> handles_;

    // Devices must be on the bus before libusb_init.
    void start(std::initializer_list<ScriptedPeer*> peers) {
        for (ScriptedPeer* p : peers) {
            bus_.add(*p);
        }
        ASSERT_EQ(libusb_init(&ctx_), 0);
    }

    void TearDown() override {
        for (libusb_device_handle* h : handles_) {
            libusb_close(h);
        }
        if (ctx_ != nullptr) {
            libusb_exit(ctx_);
        }
    }

    // libusb_open of the device at the peer's address, or the libusb error.
    int open(const ScriptedPeer& peer, libusb_device_handle** out) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        int rc = LIBUSB_ERROR_NOT_FOUND;
        for (ssize_t i = 0; i < n; ++i) {
            if (libusb_get_device_address(list[i]) == bus_.address_of(peer)) {
                rc = libusb_open(list[i], out);
            }
        }
        libusb_free_device_list(list, 1);
        if (rc == 0) {
            handles_.push_back(*out);
        }
        return rc;
    }

    libusb_device_handle* open_claimed(const ScriptedPeer& peer) {
        libusb_device_handle* h = nullptr;
        EXPECT_EQ(open(peer, &h), 0);
        if (h != nullptr) {
            EXPECT_EQ(libusb_claim_interface(h, 0), 0);
        }
        return h;
    }

    void close(libusb_device_handle* h) {
        handles_.erase(std::find(handles_.begin(), handles_.end(), h));
        libusb_close(h);
    }
};

int bulk(libusb_device_handle* h, unsigned char ep, std::vector<uint8_t>& buf, int* moved,
         unsigned timeout = kTimeoutMs) {
    return libusb_bulk_transfer(h, ep, buf.data(), static_cast<int>(buf.size()), moved, timeout);
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return v;
}

TEST_F(SimTransport, ListsEveryPeerWithItsIdentityAddressAndOrder) {
    start({&cam_a_, &cam_b_, &foreign_});
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    ASSERT_EQ(n, 3);
    std::vector<int> addresses;
    std::multiset<std::pair<int, int>> ids;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &desc), 0);
        ids.insert({desc.idVendor, desc.idProduct});
        addresses.push_back(libusb_get_device_address(list[i]));
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(libusb_get_config_descriptor(list[i], 0, &config), 0);
        EXPECT_EQ(config->bConfigurationValue, 3);
        ASSERT_EQ(config->bNumInterfaces, 1);
        EXPECT_EQ(config->interface[0].altsetting[0].endpoint[1].bEndpointAddress, kEpIn);
        libusb_free_config_descriptor(config);
    }
    libusb_free_device_list(list, 1);
    EXPECT_EQ(ids, (std::multiset<std::pair<int, int>>{
                       {kCamVid, kCamPid}, {kCamVid, kCamPid}, {0x1234, 0x5678}}));

    // Each peer has its own address, and the order helper names the peers by them.
    const std::set<int> distinct{bus_.address_of(cam_a_), bus_.address_of(cam_b_),
                                 bus_.address_of(foreign_)};
    EXPECT_EQ(distinct.size(), 3u);
    const std::vector<sim::UsbPeer*> order = bus_.libusb_order();
    ASSERT_EQ(order.size(), 3u);
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(bus_.address_of(*order[i]), addresses[i]) << "list position " << i;
    }
}

TEST_F(SimTransport, SwitchedConfigurationIsWhatLibusbReadsBack) {
    cam_a_.set(1, 0, 0);
    start({&cam_a_});
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(open(cam_a_, &h), 0);
    int config = -1;
    ASSERT_EQ(libusb_get_configuration(h, &config), 0);
    EXPECT_EQ(config, 1);
    ASSERT_EQ(libusb_set_configuration(h, 3), 0);
    EXPECT_EQ(cam_a_.active_configuration(), 3);
    ASSERT_EQ(libusb_get_configuration(h, &config), 0);
    EXPECT_EQ(config, 3);
}

TEST_F(SimTransport, RefusedConfigurationKeepsTheOldOne) {
    cam_a_.set(1, EBUSY, 0);
    start({&cam_a_});
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(open(cam_a_, &h), 0);
    EXPECT_EQ(libusb_set_configuration(h, 3), LIBUSB_ERROR_BUSY);
    int config = -1;
    ASSERT_EQ(libusb_get_configuration(h, &config), 0);
    EXPECT_EQ(config, 1);
}

TEST_F(SimTransport, KernelDriverIsReportedAndDetached) {
    start({&cam_a_});
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(open(cam_a_, &h), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
    EXPECT_EQ(libusb_detach_kernel_driver(h, 0), 0);
    EXPECT_EQ(cam_a_.counts().detaches, 1);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);
}

TEST_F(SimTransport, ClaimRefusedByThePeerIsBusy) {
    cam_a_.set(3, 0, EBUSY);
    start({&cam_a_});
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(open(cam_a_, &h), 0);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
}

// The kernel gives an interface to one descriptor at a time; closing gives it back.
TEST_F(SimTransport, InterfaceHeldByAnotherHandleIsBusyUntilThatHandleCloses) {
    start({&cam_a_});
    libusb_device_handle* first = open_claimed(cam_a_);
    ASSERT_NE(first, nullptr);
    libusb_device_handle* second = nullptr;
    ASSERT_EQ(open(cam_a_, &second), 0);
    EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_kernel_driver_active(second, 0), 0) << "held through usbfs, not a driver";

    close(first);  // without releasing: the close releases it
    ASSERT_TRUE(bus_.settle(30000));
    EXPECT_EQ(cam_a_.counts().releases, 1);
    EXPECT_EQ(libusb_claim_interface(second, 0), 0);
}

TEST_F(SimTransport, EveryOpenAndCloseReachesThePeer) {
    start({&cam_a_});
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(open(cam_a_, &h), 0);
    EXPECT_EQ(cam_a_.counts().opens, 1);
    close(h);
    ASSERT_EQ(open(cam_a_, &h), 0);
    close(h);
    ASSERT_TRUE(bus_.settle(30000));
    EXPECT_EQ(cam_a_.counts().opens, 2);
    EXPECT_EQ(cam_a_.counts().closes, 2);
}

TEST_F(SimTransport, UnpluggedDeviceCannotBeOpenedAndLeavesTheList) {
    start({&cam_a_, &cam_b_});
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx_, &list), 2);
    libusb_device* gone = nullptr;
    for (int i = 0; i < 2; ++i) {
        if (libusb_get_device_address(list[i]) == bus_.address_of(cam_a_)) {
            gone = list[i];
        }
    }
    ASSERT_NE(gone, nullptr);

    bus_.unplug(cam_a_);
    libusb_device_handle* h = nullptr;
    EXPECT_EQ(libusb_open(gone, &h), LIBUSB_ERROR_NO_DEVICE);
    libusb_free_device_list(list, 1);
    EXPECT_EQ(bus_.libusb_order(), std::vector<sim::UsbPeer*>{&cam_b_});
    EXPECT_EQ(open(cam_b_, &h), 0) << "the other device is untouched";
}

TEST_F(SimTransport, UnplugEndsTheTransfersOfAnOpenHandle) {
    start({&cam_a_});
    libusb_device_handle* h = open_claimed(cam_a_);
    ASSERT_NE(h, nullptr);
    bus_.unplug(cam_a_);
    std::vector<uint8_t> block(88, 0x11);
    int moved = -1;
    EXPECT_EQ(bulk(h, kEpOut, block, &moved), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(SimTransport, OutThenInCarriesTheBytesOfEachPeer) {
    start({&cam_a_, &cam_b_});
    libusb_device_handle* a = open_claimed(cam_a_);
    libusb_device_handle* b = open_claimed(cam_b_);
    ASSERT_TRUE(a != nullptr && b != nullptr);

    std::vector<uint8_t> to_a = pattern(88, 1), to_b = pattern(88, 2);
    int moved = -1;
    ASSERT_EQ(bulk(a, kEpOut, to_a, &moved), 0);
    EXPECT_EQ(moved, 88);
    ASSERT_EQ(bulk(b, kEpOut, to_b, &moved), 0);

    std::vector<uint8_t> reply(88, 0);
    ASSERT_EQ(bulk(a, kEpIn, reply, &moved), 0);
    EXPECT_EQ(moved, 88);
    EXPECT_EQ(reply, to_a);
    ASSERT_EQ(bulk(b, kEpIn, reply, &moved), 0);
    EXPECT_EQ(reply, to_b);

    ASSERT_EQ(cam_a_.outs().size(), 1u);
    EXPECT_EQ(cam_a_.outs()[0].first, kEpOut);
    EXPECT_EQ(cam_a_.outs()[0].second, to_a);
    EXPECT_EQ(cam_a_.in_asks(), (std::vector<std::pair<uint8_t, size_t>>{{kEpIn, 88}}));
}

TEST_F(SimTransport, ZeroLengthOutReachesThePeerEmpty) {
    start({&cam_a_});
    libusb_device_handle* h = open_claimed(cam_a_);
    ASSERT_NE(h, nullptr);
    int moved = -1;
    ASSERT_EQ(libusb_bulk_transfer(h, kEpOut, nullptr, 0, &moved, kTimeoutMs), 0);
    EXPECT_EQ(moved, 0);
    ASSERT_EQ(cam_a_.outs().size(), 1u);
    EXPECT_TRUE(cam_a_.outs()[0].second.empty());
}

struct StatusCase {
    const char* name;
    XferStatus status;
    int libusb_error;
};
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusMapping : public SimTransport, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusMapping, BothDirectionsGiveTheLibusbError) {
    start({&cam_a_});
    libusb_device_handle* h = open_claimed(cam_a_);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> block(88, 0x5A);
    int moved = -1;
    cam_a_.script_out(GetParam().status);
    EXPECT_EQ(bulk(h, kEpOut, block, &moved), GetParam().libusb_error) << "OUT";
    if (GetParam().status == XferStatus::NoDevice) {
        return;  // libusb treats the handle as gone from here on
    }
    cam_a_.set_reply(pattern(88, 3));
    cam_a_.script_in(GetParam().status);
    EXPECT_EQ(bulk(h, kEpIn, block, &moved), GetParam().libusb_error) << "IN";
    // The failed URB was handed back alone: the next IN gets the queued reply.
    ASSERT_EQ(bulk(h, kEpIn, block, &moved), 0);
    EXPECT_EQ(block, pattern(88, 3));
}

INSTANTIATE_TEST_SUITE_P(
    , StatusMapping,
    ::testing::Values(StatusCase{"Stall", XferStatus::Stall, LIBUSB_ERROR_PIPE},
                      StatusCase{"IoError", XferStatus::IoError, LIBUSB_ERROR_IO},
                      StatusCase{"NoDevice", XferStatus::NoDevice, LIBUSB_ERROR_NO_DEVICE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTransport, ShortInMovesOnlyWhatThePeerGave) {
    start({&cam_a_});
    libusb_device_handle* h = open_claimed(cam_a_);
    ASSERT_NE(h, nullptr);
    cam_a_.set_reply(pattern(100, 9));
    std::vector<uint8_t> buf(16384, 0xEE);
    int moved = -1;
    ASSERT_EQ(bulk(h, kEpIn, buf, &moved), 0);
    ASSERT_EQ(moved, 100);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, pattern(100, 9).begin()));
    EXPECT_TRUE(std::all_of(buf.begin() + 100, buf.end(), [](uint8_t b) { return b == 0xEE; }))
        << "bytes past the answer were overwritten";
}

TEST_F(SimTransport, UnansweredInTimesOutAndTheHandleStaysUsable) {
    start({&cam_a_});
    libusb_device_handle* h = open_claimed(cam_a_);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buf(88, 0);
    int moved = -1;
    EXPECT_EQ(bulk(h, kEpIn, buf, &moved, 50), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(cam_a_.in_asks().size(), 1u) << "a parked IN is asked once";

    std::vector<uint8_t> ping = pattern(88, 4);
    ASSERT_EQ(bulk(h, kEpOut, ping, &moved), 0);
    ASSERT_EQ(bulk(h, kEpIn, buf, &moved), 0);
    EXPECT_EQ(buf, ping);
}

TEST_F(SimTransport, OneMebibyteInIsOneUrb) {
    start({&cam_a_});
    libusb_device_handle* h = open_claimed(cam_a_);
    ASSERT_NE(h, nullptr);
    const std::vector<uint8_t> image = pattern(1 << 20, 5);
    cam_a_.set_reply(image);
    std::vector<uint8_t> buf(1 << 20, 0);
    int moved = -1;
    ASSERT_EQ(bulk(h, kEpIn, buf, &moved), 0);
    EXPECT_EQ(moved, 1 << 20);
    EXPECT_TRUE(buf == image);
    EXPECT_EQ(cam_a_.in_asks(), (std::vector<std::pair<uint8_t, size_t>>{{kEpIn, 1u << 20}}));
}

TEST_F(SimTransport, DeviceDescriptorByControlTransfer) {
    start({&foreign_});
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(open(foreign_, &h), 0);
    unsigned char desc[18] = {};
    ASSERT_EQ(libusb_get_descriptor(h, LIBUSB_DT_DEVICE, 0, desc, sizeof desc), 18);
    EXPECT_EQ(desc[8] | (desc[9] << 8), 0x1234);
    EXPECT_EQ(desc[10] | (desc[11] << 8), 0x5678);
    unsigned char none[8];
    EXPECT_EQ(libusb_control_transfer(h, 0x40, 0x55, 0, 0, none, 0, kTimeoutMs), LIBUSB_ERROR_PIPE);
}

}  // namespace
