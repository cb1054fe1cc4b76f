// The synchronized trigger (usb_cam_capture_slots, and usb_cam_capture_slots_at with the cameras
// armed ahead of an instant) and the concurrency mode (usb_cam_set_concurrency). The faults these
// hunt: a trigger that waits for one camera's reply before the next camera's request (the spread
// is a sum again), a camera that cannot be reached stopping the others, results or log lines that
// differ from usb_cam_set_capture's, offsets measured from the wrong moment; an armed trigger that
// opens or claims a camera after its instant, sends a request before it, waits with no camera to
// fire or hides its lateness; and, for the mode, a per-camera session that still waits for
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

// Microseconds since the epoch on this computer's clock, the clock of a fire instant.
int64_t wall_now() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The order in which the bulk transfers of several cameras reached them, over all of them, and
// when each camera was opened, claimed and sent a request, on the clock of a fire instant.
struct WireOrder {
    enum What { Open, Claim, Request };
    struct Event {
        int camera;
        What what;
        int64_t wall_us;
    };
    std::mutex mu;
    std::vector<std::pair<int, bool>> seen;  // (camera number, true for an OUT)
    std::vector<Event> events;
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
    void opened() override {
        happened(WireOrder::Open);
        VirtualCamera::opened();
    }
    int claim_interface(int interface) override {
        happened(WireOrder::Claim);
        return VirtualCamera::claim_interface(interface);
    }

  private:
    void note(bool out) {
        std::lock_guard<std::mutex> hold(order_.mu);
        order_.seen.emplace_back(number_, out);
        if (out) {
            order_.events.push_back({number_, WireOrder::Request, wall_now()});
        }
    }
    void happened(WireOrder::What what) {
        std::lock_guard<std::mutex> hold(order_.mu);
        order_.events.push_back({number_, what, wall_now()});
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
        order_.events.clear();
    }
    void TearDown() override {
        Rig::TearDown();
        bus_.reset();  // before the cameras it serves
    }
    WireOrder order_;
    std::vector<std::unique_ptr<OrderedCamera>> cams_;
};

// Both triggers refuse what breaks their shared rules, and the armed one an instant before the
// epoch or farther ahead than the cameras may be held; none of them opens a camera.
TEST_F(Trigger, ArgumentsOutsideTheRulesSendNothing) {
    start_cameras(2);
    const int two[] = {1, 2};
    const int zero[] = {0};
    const int six[] = {6};
    const int twice[] = {2, 1, 2};
    int results[6] = {};
    usb_cam_int64 sent[6] = {};
    const int64_t soon = wall_now() + 1000000;
    const int64_t too_far = wall_now() + 61 * 1000000LL;
    struct Case {
        const char* what;
        const int* slots;
        int count;
        int* results;
        int64_t at;    // the instant for usb_cam_capture_slots_at
        bool at_only;  // a rule of the armed trigger alone
    } cases[] = {
        {"null slots", nullptr, 2, results, soon, false},
        {"null results", two, 2, nullptr, soon, false},
        {"count 0", two, 0, results, soon, false},
        {"count 6", two, 6, results, soon, false},
        {"slot 0", zero, 1, results, soon, false},
        {"slot 6", six, 1, results, soon, false},
        {"a slot named twice", twice, 3, results, soon, false},
        {"an instant before the epoch", two, 2, results, -1, true},
        {"an instant 61 s ahead", two, 2, results, too_far, true},
    };
    for (const Case& c : cases) {
        if (!c.at_only) {
            EXPECT_EQ(usb_cam_capture_slots(c.slots, c.count, c.results, sent), USB_CAM_E_ARGUMENT)
                << c.what;
            char text[128];
            EXPECT_GT(usb_cam_last_error(text, sizeof text), 0) << c.what;
        }
        EXPECT_EQ(usb_cam_capture_slots_at(c.slots, c.count, c.results, sent, c.at),
                  USB_CAM_E_ARGUMENT)
            << c.what << " (armed)";
        char text[128];
        EXPECT_GT(usb_cam_last_error(text, sizeof text), 0) << c.what << " (armed)";
        EXPECT_EQ(usb_cam_last_error_code(), USB_CAM_E_ARGUMENT) << c.what << " (armed)";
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

// How far ahead to arm in a test: ten times what opening, firing and closing these cameras
// takes here (a sanitizer or valgrind slows that many times over), and at least 300 ms.
int64_t arming_margin_us(const int* slots, int count) {
    int results[SLOT_COUNT] = {};
    const int64_t begin = wall_now();
    usb_cam_capture_slots(slots, count, results, nullptr);
    return std::max<int64_t>(300000, 10 * (wall_now() - begin));
}

// Armed ahead of an instant: every camera is opened and claimed before it, every request reaches
// its camera after it, all of them before any reply is read, and each offset runs from the
// instant to that camera's request's completion: at least the moment the camera saw the request,
// at most the moment the call returned.
TEST_F(Trigger, AnArmedTriggerOpensAndClaimsBeforeTheInstantAndSendsAfterIt) {
    start_cameras(5);
    const int slots[] = {3, 1, 5, 2, 4};
    const int64_t at = wall_now() + arming_margin_us(slots, 5);
    for (auto& c : cams_) {
        c->tap().clear_record();
    }
    {
        std::lock_guard<std::mutex> hold(order_.mu);
        order_.seen.clear();
        order_.events.clear();
    }
    int results[5] = {-7, -7, -7, -7, -7};
    usb_cam_int64 offset[5] = {-7, -7, -7, -7, -7};
    EXPECT_EQ(usb_cam_capture_slots_at(slots, 5, results, offset, at), 5);
    const int64_t returned = wall_now();
    std::lock_guard<std::mutex> hold(order_.mu);
    int opens[6] = {};
    int claims[6] = {};
    int64_t request_seen[6] = {};
    for (const WireOrder::Event& e : order_.events) {
        if (e.what == WireOrder::Request) {
            EXPECT_GE(e.wall_us, at) << "camera " << e.camera << ": a request before the instant";
            request_seen[e.camera] = e.wall_us;
        } else {
            EXPECT_LT(e.wall_us, at)
                << "camera " << e.camera << ": "
                << (e.what == WireOrder::Open ? "opened" : "claimed") << " only after the instant";
            ++(e.what == WireOrder::Open ? opens : claims)[e.camera];
        }
    }
    for (int i = 0; i < 5; ++i) {
        const int slot = slots[i];
        EXPECT_EQ(results[i], 0) << "slot " << slot;
        EXPECT_EQ(opens[slot], 1) << "slot " << slot;
        EXPECT_EQ(claims[slot], 1) << "slot " << slot;
        EXPECT_EQ(cams_[slot - 1]->tap().requests(CMD_SET_CAPTURE).size(), 1u) << "slot " << slot;
        EXPECT_GE(offset[i], 0) << "slot " << slot;
        EXPECT_LE(offset[i], returned - at) << "slot " << slot;
        // The camera saw its request before its completion was told (1 ms for the two clocks).
        EXPECT_LE(request_seen[slot] - at, offset[i] + 1000) << "slot " << slot;
    }
    ASSERT_EQ(order_.seen.size(), 10u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(order_.seen[i], std::make_pair(slots[i], true)) << i;
        EXPECT_FALSE(order_.seen[5 + i].second) << "a reply among the requests at " << 5 + i;
    }
}

// An instant already past when the cameras are armed fires at once, and the offsets carry the
// lateness rather than hiding it.
TEST_F(Trigger, AnInstantAlreadyPastFiresAtOnceAndTheOffsetsShowHowLate) {
    start_cameras(2);
    const int slots[] = {1, 2};
    const int64_t at = wall_now() - 50000;
    int results[2] = {};
    usb_cam_int64 offset[2] = {};
    EXPECT_EQ(usb_cam_capture_slots_at(slots, 2, results, offset, at), 2);
    const int64_t returned = wall_now();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i], 0) << i;
        EXPECT_GE(offset[i], 50000) << i;
        EXPECT_LE(offset[i], returned - at) << i;
        EXPECT_EQ(cams_[i]->set_count(CMD_SET_CAPTURE), 1) << i;
    }
}

// With no camera that could be armed there is nothing to fire: the call returns at once, not at
// an instant half a minute away.
TEST_F(Trigger, AnArmedTriggerWithNoCameraDoesNotWaitForTheInstant) {
    start_cameras(1);
    const int slots[] = {4, 5};
    const int64_t at = wall_now() + 30 * 1000000LL;
    int results[2] = {};
    usb_cam_int64 offset[2] = {};
    EXPECT_EQ(usb_cam_capture_slots_at(slots, 2, results, offset, at), 0);
    EXPECT_LT(wall_now(), at) << "it waited for the instant";
    EXPECT_EQ(results[0], -99);
    EXPECT_EQ(results[1], -99);
    EXPECT_EQ(offset[0], -1);
    EXPECT_EQ(offset[1], -1);
}

// The failures below, through either trigger: the plain one, or the armed one with its instant
// shortly ahead.
class BothTriggers : public Trigger, public ::testing::WithParamInterface<bool> {
  protected:
    bool armed() const { return GetParam(); }
    int fire(const int* slots, int count, int* results, usb_cam_int64* offsets) {
        if (!armed()) {
            return usb_cam_capture_slots(slots, count, results, offsets);
        }
        return usb_cam_capture_slots_at(slots, count, results, offsets, wall_now() + 100000);
    }
};

// One camera of each failure beside healthy ones: each result is the one usb_cam_set_capture
// gives for that camera, the others fire, and the log carries each camera's own lines.
TEST_P(BothTriggers, ACameraThatFailsDoesNotStopTheOthers) {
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
        EXPECT_EQ(fire(slots, 4, results, sent), 1);
        usb_cam_last_error(text, sizeof text);
    });
    usb_cam_set_debug_level(0);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], -99);
    EXPECT_EQ(results[2], -1);
    EXPECT_EQ(results[3], -2);
    EXPECT_GE(sent[0], 0);
    if (!armed()) {
        EXPECT_EQ(sent[0], 0);  // the first completion is the plain trigger's origin
    }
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

TEST_P(BothTriggers, ASlotThatNamesNoCameraGivesNoCameraAlone) {
    start_cameras(1);
    const int slots[] = {4, 1};
    int results[2] = {};
    EXPECT_EQ(fire(slots, 2, results, nullptr), 1);
    EXPECT_EQ(results[0], -99);
    EXPECT_EQ(results[1], 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndArmed, BothTriggers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Armed" : "Plain";
                         });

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

// Armed on slot 1, the trigger holds what usb_cam_capture_slots holds until it has fired: in
// serial mode a command to slot 2 waits past the instant; in per-camera mode it is done long
// before it. Either way slot 1 fires.
TEST_P(Modes, AnArmedTriggerHoldsTheLocksOfItsModeUntilTheFire) {
    ASSERT_EQ(usb_cam_virtual_fault(1, USB_CAM_VIRTUAL_SLOW, 0), USB_CAM_OK);
    const int64_t at = wall_now() + 500000;
    std::atomic<int> fired{-7};
    std::thread trigger([&] {
        const int slot = 1;
        int result = -7;
        fired = usb_cam_capture_slots_at(&slot, 1, &result, nullptr, at) == 1 ? result : -7;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (LibraryTestAccess::lock_free() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(usb_cam_set_capture(2), 0);
    const int64_t done = wall_now();
    trigger.join();
    EXPECT_EQ(fired, 0);
    if (GetParam() == USB_CAM_SERIAL) {
        EXPECT_GE(done, at) << "serial mode: the command ran while slot 1 was armed";
    } else {
        EXPECT_LT(done, at) << "per-camera mode: the command waited for slot 1's instant";
    }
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
