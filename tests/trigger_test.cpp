// The synchronized trigger (usb_cam_capture_slots) and the concurrency mode
// (usb_cam_set_concurrency). The faults these hunt: a trigger that waits for one camera's reply
// before the next camera's request (the spread is a sum again), a camera that cannot be reached
// stopping the others, results or log lines that differ from usb_cam_set_capture's, offsets
// measured from the wrong moment; and, for the mode, a per-camera session that still waits for
// another camera, or a scan or exit that does not wait for the sessions that run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/cmd_block.h"
#include "core/test_access.h"
#include "support/fixture.h"

namespace {

using namespace usb_cam;

// The order in which the bulk transfers of several cameras reached them, over all of them.
struct WireOrder {
    std::mutex mu;
    std::vector<std::pair<int, bool>> seen;  // (camera number, true for an OUT)
};

class OrderedCamera : public sim::VirtualCamera {
  public:
    OrderedCamera(WireOrder& order, int number) : order_(order), number_(number) {
        set_slot_number(number);
    }
    sim::XferResult bulk_out(uint8_t ep, const uint8_t* data, size_t len) override {
        note(true);
        return VirtualCamera::bulk_out(ep, data, len);
    }
    sim::XferResult bulk_in(uint8_t ep, uint8_t* buf, size_t len) override {
        note(false);
        return VirtualCamera::bulk_in(ep, buf, len);
    }

  private:
    void note(bool out) {
        std::lock_guard<std::mutex> hold(order_.mu);
        order_.seen.emplace_back(number_, out);
    }
    WireOrder& order_;
    int number_;
};

class Trigger : public rig::Rig {
  protected:
    // Cameras numbered 1..n, scanned, their records cleared.
    void start_cameras(int n) {
        for (int i = 1; i <= n; ++i) {
            cams_.push_back(std::make_unique<OrderedCamera>(order_, i));
            bus_->add(*cams_.back());
        }
        start();
        ASSERT_EQ(usb_cam_scan_devices(nullptr), n);
        settle();
        for (auto& c : cams_) {
            c->tap().clear_record();
        }
        std::lock_guard<std::mutex> hold(order_.mu);
        order_.seen.clear();
    }
    void TearDown() override {
        Rig::TearDown();
        bus_.reset();  // before the cameras it serves
    }
    WireOrder order_;
    std::vector<std::unique_ptr<OrderedCamera>> cams_;
};

TEST_F(Trigger, ArgumentsOutsideTheRulesSendNothing) {
    start_cameras(2);
    const int two[] = {1, 2};
    const int zero[] = {0};
    const int six[] = {6};
    const int twice[] = {2, 1, 2};
    int results[6] = {};
    usb_cam_int64 sent[6] = {};
    struct Case {
        const char* what;
        const int* slots;
        int count;
        int* results;
    } cases[] = {
        {"null slots", nullptr, 2, results},
        {"null results", two, 2, nullptr},
        {"count 0", two, 0, results},
        {"count 6", two, 6, results},
        {"slot 0", zero, 1, results},
        {"slot 6", six, 1, results},
        {"a slot named twice", twice, 3, results},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usb_cam_capture_slots(c.slots, c.count, c.results, sent), USB_CAM_E_ARGUMENT)
            << c.what;
        char text[128];
        EXPECT_GT(usb_cam_last_error(text, sizeof text), 0) << c.what;
    }
    for (auto& cam : cams_) {
        EXPECT_EQ(cam->set_count(CMD_SET_CAPTURE), 0);
        EXPECT_EQ(cam->tap().opens(), 0);
    }
}

TEST_F(Trigger, EveryRequestGoesOutBeforeAnyReplyIsRead) {
    start_cameras(5);
    const int slots[] = {3, 1, 5, 2, 4};
    int results[5] = {-7, -7, -7, -7, -7};
    usb_cam_int64 sent[5] = {};
    EXPECT_EQ(usb_cam_capture_slots(slots, 5, results, sent), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(results[i], 0) << "slot " << slots[i];
        EXPECT_EQ(cams_[slots[i] - 1]->set_count(CMD_SET_CAPTURE), 1) << "slot " << slots[i];
    }
    // Offsets from the first request's completion: the first is 0, none negative, in the
    // order the requests were submitted.
    EXPECT_EQ(sent[0], 0);
    for (int i = 1; i < 5; ++i) {
        EXPECT_GE(sent[i], sent[i - 1]) << i;
    }
    {
        std::lock_guard<std::mutex> hold(order_.mu);
        ASSERT_EQ(order_.seen.size(), 10u);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(order_.seen[i], std::make_pair(slots[i], true)) << i;
            EXPECT_FALSE(order_.seen[5 + i].second) << "a reply among the requests at " << 5 + i;
        }
    }
    settle();
    for (auto& cam : cams_) {
        EXPECT_EQ(cam->tap().opens(), 1);
        EXPECT_EQ(cam->tap().closes(), 1);
    }
    EXPECT_TRUE(LibraryTestAccess::lock_free());
}

// One camera of each failure beside healthy ones: each result is the one usb_cam_set_capture
// gives for that camera, the others fire, and the log carries each camera's own lines.
TEST_F(Trigger, ACameraThatFailsDoesNotStopTheOthers) {
    start_cameras(4);
    bus_->unplug(*cams_[1]);                                              // slot 2: no camera
    cams_[2]->inject(sim::Fault::request_write(sim::XferStatus::Stall));  // slot 3: not sent
    cams_[3]->inject(sim::Fault::reply(sim::XferStatus::IoError));        // slot 4: no reply
    const int slots[] = {1, 2, 3, 4};
    int results[4] = {};
    usb_cam_int64 sent[4] = {};
    usb_cam_set_debug_level(1);
    char text[256] = {};
    const std::string log = rig::capture_stdout([&] {
        EXPECT_EQ(usb_cam_capture_slots(slots, 4, results, sent), 1);
        usb_cam_last_error(text, sizeof text);
    });
    usb_cam_set_debug_level(0);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], -99);
    EXPECT_EQ(results[2], -1);
    EXPECT_EQ(results[3], -2);
    EXPECT_EQ(sent[0], 0);
    EXPECT_EQ(sent[1], -1);
    EXPECT_EQ(sent[2], -1);
    EXPECT_GE(sent[3], 0);
    EXPECT_EQ(cams_[0]->set_count(CMD_SET_CAPTURE), 1);
    EXPECT_EQ(cams_[3]->set_count(CMD_SET_CAPTURE), 1);
    // The lines usb_cam_set_capture prints for each of these cameras, one camera after another.
    EXPECT_EQ(log,
              "libusb_open fail, return (-4)\n"
              "libusb_bulk_transfer send error: -9\nSend failed\n"
              "libusb_bulk_transfer recv error: -1\nRecv failed\n");
    EXPECT_FALSE(LibraryTestAccess::slot_known(2));  // cleared, as set_capture clears it
    EXPECT_EQ(std::string(text), "slot 4: reply to command 1 failed (LIBUSB_ERROR_IO)");
}

TEST_F(Trigger, ASlotThatNamesNoCameraGivesNoCameraAlone) {
    start_cameras(1);
    const int slots[] = {4, 1};
    int results[2] = {};
    EXPECT_EQ(usb_cam_capture_slots(slots, 2, results, nullptr), 1);
    EXPECT_EQ(results[0], -99);
    EXPECT_EQ(results[1], 0);
}

TEST(Concurrency, TheModeIsChosenBeforeInitOnly) {
    const int run_mode =
        rig::concurrency() == rig::Concurrency::PerCamera ? USB_CAM_PER_CAMERA : USB_CAM_SERIAL;
    for (int bad : {-1, 2, 100}) {
        EXPECT_EQ(usb_cam_set_concurrency(bad), USB_CAM_E_ARGUMENT) << bad;
    }
    ASSERT_EQ(usb_cam_use_virtual_cameras(1, nullptr), USB_CAM_OK);
    ASSERT_EQ(usb_cam_func_init(), 0);
    EXPECT_EQ(usb_cam_set_concurrency(USB_CAM_SERIAL), USB_CAM_E_BUSY);
    EXPECT_EQ(usb_cam_set_concurrency(USB_CAM_PER_CAMERA), USB_CAM_E_BUSY);
    EXPECT_EQ(usb_cam_set_virtual_link_rate(40), USB_CAM_E_BUSY);
    usb_cam_func_exit();
    EXPECT_EQ(usb_cam_set_virtual_link_rate(-1), USB_CAM_E_ARGUMENT);
    EXPECT_EQ(usb_cam_set_virtual_link_rate(100001), USB_CAM_E_ARGUMENT);
    EXPECT_EQ(usb_cam_set_concurrency(run_mode), USB_CAM_OK);
    ASSERT_EQ(usb_cam_use_virtual_cameras(0, nullptr), USB_CAM_OK);
    LibraryTestAccess::forget_virtual_choice();
}

// Two virtual cameras, slot 1 slow to answer; a download on slot 1 runs on another thread while
// this one talks to slot 2, scans or ends the library. In each mode the mode's lock rule decides
// what waits for the download.
class Modes : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        ASSERT_EQ(usb_cam_set_concurrency(GetParam()), USB_CAM_OK);
        ASSERT_EQ(usb_cam_use_virtual_cameras(2, nullptr), USB_CAM_OK);
        ASSERT_EQ(usb_cam_func_init(), 0);
        ASSERT_EQ(usb_cam_scan_devices(nullptr), 2);
        ASSERT_EQ(usb_cam_virtual_fault(1, USB_CAM_VIRTUAL_SLOW, 200), USB_CAM_OK);
    }
    void TearDown() override {
        if (download_.joinable()) {
            download_.join();
        }
        usb_cam_func_exit();
        usb_cam_set_concurrency(rig::concurrency() == rig::Concurrency::PerCamera
                                    ? USB_CAM_PER_CAMERA
                                    : USB_CAM_SERIAL);
        usb_cam_use_virtual_cameras(0, nullptr);
        LibraryTestAccess::forget_virtual_choice();
    }
    // Starts the slow download on slot 1 and returns once it holds its session (two answers of
    // 200 ms each follow, so it is still running then).
    void start_download() {
        download_ = std::thread([this] {
            int size = 0;
            char name[USB_CAM_NAME_SIZE] = {};
            result_ = usb_cam_get_img_data(1, data_.data(), &size, name);
        });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (LibraryTestAccess::lock_free() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::vector<unsigned char> data_ = std::vector<unsigned char>(USB_CAM_DATA_CAPACITY);
    std::thread download_;
    std::atomic<int> result_{0};
};

// The download answers twice, 200 ms each, once it holds its session: in serial mode the command
// waits for at least the second answer; in per-camera mode it is done while the download still
// runs (what it took is no measure: ThreadSanitizer slows the command many times over).
TEST_P(Modes, ACommandToAnotherCameraWaitsOnlyInSerialMode) {
    start_download();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(usb_cam_set_capture(2), 0);
    const auto waited = std::chrono::steady_clock::now() - begin;
    if (GetParam() == USB_CAM_SERIAL) {
        EXPECT_GE(waited, std::chrono::milliseconds(150))
            << "serial mode: the command ran beside the download";
    } else {
        // The download still holds its session.
        EXPECT_FALSE(LibraryTestAccess::lock_free())
            << "per-camera mode: the command waited for the download";
    }
    download_.join();
    EXPECT_GT(result_, 0);
}

// In both modes a scan and an exit wait for the download's session (at least its second slow
// answer), and the download still arrives whole.
TEST_P(Modes, AScanWaitsForTheRunningSessionWhichFinishesWhole) {
    start_download();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(usb_cam_scan_devices(nullptr), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(150));
    download_.join();
    EXPECT_GT(result_, 0);
}

TEST_P(Modes, ExitWaitsForEverySession) {
    start_download();
    const auto begin = std::chrono::steady_clock::now();
    usb_cam_func_exit();
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(150));
    download_.join();
    EXPECT_GT(result_, 0);
}

INSTANTIATE_TEST_SUITE_P(BothModes, Modes, ::testing::Values(USB_CAM_SERIAL, USB_CAM_PER_CAMERA),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param == USB_CAM_SERIAL ? "Serial" : "PerCamera";
                         });

}  // namespace
