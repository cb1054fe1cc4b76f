// The library frame through its exports against virtual cameras: lifecycle and log levels, the
// exact bytes of every exchange and their result codes, and the device session around them.
// The faults hunted: a wrong byte on the wire, a failed transfer reported as success, a short
// stream that looks complete, a write past a destination, freed state used again, a handle or
// claim left behind, and two sessions running at once.
#include <atomic>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "protocol/cmd_block.h"
#include "core/test_access.h"
#include "support/fixture.h"
#include "support/wire.h"

namespace {

using namespace usb_cam;
using rig::capture_stdout;
using rig::in_sizes_asked;
using rig::outs;
using rig::pattern;
using rig::wire;
using sim::Fault;
using sim::XferStatus;

// ---------------------------------------------------------------------------------------------
// Lifecycle and log levels

class Lifecycle : public rig::Rig {
  protected:
    // The hooks go first, so that the base class cleans up with normal allocation and locking and
    // no hook is left pointing at variables of the finished test.
    void TearDown() override {
        LibraryTestAccess::hooks() = TestHooks{};
        Rig::TearDown();
    }
};

TEST_F(Lifecycle, LevelZeroPrintsNothingThroughInitScanExit) {
    add_camera(1);
    // No level is set in this test, so the silence has to come from the level the fixture starts
    // with.
    const std::string out = capture_stdout([] {
        EXPECT_EQ(usb_cam_func_init(), 0);
        EXPECT_EQ(usb_cam_scan_devices(nullptr), 1);
        EXPECT_EQ(usb_cam_set_capture(1), 0);
        usb_cam_func_exit();
    });
    EXPECT_EQ(out, "");
}

TEST_F(Lifecycle, LevelTwoShowsProgressButNoDetail) {
    add_camera(1);
    EXPECT_EQ(usb_cam_set_debug_level(2), 2);
    std::string out = capture_stdout([] {
        EXPECT_EQ(usb_cam_func_init(), 0);
        EXPECT_EQ(usb_cam_scan_devices(nullptr), 1);
    });
    // rfind with start position 0 can match only at the very beginning, so the check means "starts
    // with" and not merely "contains".
    EXPECT_EQ(out.rfind("init OK !\n", 0), 0u) << out;
    EXPECT_NE(out.find("dev_list_cnt: 1\n"), std::string::npos) << out;
    // These two texts belong to a higher level; the configuration line, for one, is expected at
    // level 3 further down.
    EXPECT_EQ(out.find("Configuration-"), std::string::npos) << out;
    EXPECT_EQ(out.find("get configuration"), std::string::npos) << out;
    out = capture_stdout([] { usb_cam_func_exit(); });
    EXPECT_EQ(out, "exit OK !\n");
}

TEST_F(Lifecycle, NegativeLevelIsAcceptedAndSilent) {
    // The setter hands back the level it was given, and -5 has to count as lower than any printing
    // level, not wrap round to a large one.
    EXPECT_EQ(usb_cam_set_debug_level(-5), -5);
    EXPECT_EQ(LibraryTestAccess::log_level(), -5);
    add_camera(9).inject(Fault::reply(XferStatus::Stall));  // would print at level 1
    const std::string out = capture_stdout([] {
        EXPECT_EQ(usb_cam_func_init(), 0);
        EXPECT_EQ(usb_cam_scan_devices(nullptr), 1);
        usb_cam_func_exit();
    });
    EXPECT_EQ(out, "");
}

// One allocation failure and what init must answer. fail_at counts the allocations inside one
// init, so the table also fixes their order; if that order changes, the codes and messages must
// move with it.
struct AllocCase {
    int fail_at;  // which allocation fails: 1 transfer, 2 BGR, 3 BMP buffer
    int result;
    const char* message;
};
void PrintTo(const AllocCase& c, std::ostream* os) {
    *os << c.message;
}

class InitAllocation : public Lifecycle, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(InitAllocation, FailureFreesWhatWasAllocatedAndSaysWhy) {
    const AllocCase c = GetParam();
    int calls = 0;
    // Counts the calls and refuses exactly one of them; the others get real memory. With fail_at 3
    // the transfer and BGR buffers exist by the time the BMP buffer fails, which makes it the case
    // with the most to undo.
    LibraryTestAccess::hooks().alloc = [&](size_t n) -> void* {
        return ++calls == c.fail_at ? nullptr : std::malloc(n);
    };
    usb_cam_set_debug_level(1);
    const std::string out = capture_stdout([&] { EXPECT_EQ(usb_cam_func_init(), c.result); });
    EXPECT_EQ(out, c.message);
    // All three pointers must be null whichever allocation failed; one that still named freed
    // memory would be taken for a usable buffer by later code.
    EXPECT_EQ(LibraryTestAccess::data_buf(), nullptr);
    EXPECT_EQ(LibraryTestAccess::bgr_buf(), nullptr);
    EXPECT_EQ(LibraryTestAccess::bmp_buf(), nullptr);
    // The context stays; a later init completes the job, and a download no longer finds a
    // missing buffer.
    LibraryTestAccess::hooks().alloc = nullptr;
    EXPECT_EQ(usb_cam_func_init(), 0);
    EXPECT_NE(LibraryTestAccess::data_buf(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Buffers, InitAllocation,
                         ::testing::Values(AllocCase{1, -1, "Cannot allocate buffer\n"},
                                           AllocCase{2, -3, "Cannot allocate prv buffer\n"},
                                           AllocCase{3, -4, "Cannot allocate prv buffer2\n"}));

TEST_F(Lifecycle, BuffersAreZeroAfterInit) {
    // Dirty the heap so zeros cannot come from fresh pages by luck.
    LibraryTestAccess::hooks().alloc = [](size_t n) {
        void* p = std::malloc(n);
        std::memset(p, 0xA5, n);
        return p;
    };
    ASSERT_EQ(usb_cam_func_init(), 0);
    // One block of zeros serves all three comparisons, so DATA_CAPACITY must not be smaller than
    // the other two sizes, or memcmp would read past its end.
    const std::vector<unsigned char> zeros(DATA_CAPACITY, 0);
    EXPECT_EQ(std::memcmp(LibraryTestAccess::data_buf(), zeros.data(), DATA_CAPACITY), 0);
    EXPECT_EQ(std::memcmp(LibraryTestAccess::bgr_buf(), zeros.data(), BGR_BUF_SIZE), 0);
    EXPECT_EQ(std::memcmp(LibraryTestAccess::bmp_buf(), zeros.data(), BMP_BUF_SIZE), 0);
}

TEST_F(Lifecycle, RepeatedAndMisorderedCallsUseNothingFreed) {
    add_camera(2);
    // The sevens show that a scan which cannot run leaves the caller's array alone.
    int slots[5] = {7, 7, 7, 7, 7};
    // Before init: no context to scan with, no camera to talk to.
    EXPECT_EQ(usb_cam_scan_devices(slots), 0);
    EXPECT_EQ(slots[0], 7);
    EXPECT_EQ(usb_cam_set_capture(2), -99);
    usb_cam_func_exit();  // exit without init
    // A second init keeps the first one's context and buffers instead of leaking them.
    ASSERT_EQ(usb_cam_func_init(), 0);
    // Pointer and start count are noted between the two inits: an equal pointer shows that the
    // buffer was kept, an equal count that the USB side was not started again.
    const unsigned char* first = LibraryTestAccess::data_buf();
    const int starts = LibraryTestAccess::backend_starts();
    ASSERT_EQ(usb_cam_func_init(), 0);
    EXPECT_EQ(LibraryTestAccess::data_buf(), first);
    EXPECT_EQ(LibraryTestAccess::backend_starts(), starts);  // no second USB context
    ASSERT_EQ(usb_cam_scan_devices(slots), 1);
    EXPECT_EQ(usb_cam_set_capture(2), 0);
    usb_cam_func_exit();
    // The second exit finds nothing left to free and must do no harm. The calls after it repeat
    // the answers from before init: -99 for a command and 0 for a scan.
    usb_cam_func_exit();  // twice
    // After exit the slot table no longer names the freed devices.
    EXPECT_FALSE(LibraryTestAccess::slot_known(2));
    EXPECT_EQ(usb_cam_set_capture(2), -99);
    EXPECT_EQ(usb_cam_scan_devices(slots), 0);
    // And the library comes back.
    ASSERT_EQ(usb_cam_func_init(), 0);
    EXPECT_EQ(usb_cam_scan_devices(slots), 1);
    EXPECT_EQ(usb_cam_set_capture(2), 0);
}

TEST_F(Lifecycle, FailingLockBecomesEachExportsFailureResult) {
    add_camera(1);
    start_and_scan();
    // Makes each attempt to take the lock fail. The exports turn that into their own failure
    // results: 0 devices for the scan, -99 for commands and queries, an empty string for the
    // model, and 0 for the reboot, whose result says nothing about the outcome.
    LibraryTestAccess::hooks().lock_fails = [] { return true; };
    int slots[5] = {7, 7, 7, 7, 7};
    int value = 5;
    char text[USB_CAM_NAME_SIZE] = "x";
    EXPECT_EQ(usb_cam_scan_devices(slots), 0);
    EXPECT_EQ(slots[0], 7);
    EXPECT_EQ(usb_cam_set_capture(1), -99);
    EXPECT_EQ(usb_cam_get_img_cnt(1, &value), -99);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(usb_cam_get_model(1, text), -99);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(usb_cam_set_reboot(1), 0);
    LibraryTestAccess::hooks().lock_fails = nullptr;
    EXPECT_EQ(usb_cam_set_capture(1), 0);  // the lock was never left held
}

// ---------------------------------------------------------------------------------------------
// Exchanges

class Exchange : public rig::OneCamera {};

TEST_F(Exchange, SetRequestBytesAndPayload) {
    ASSERT_EQ(usb_cam_set_capture(1), 0);
    ASSERT_EQ(usb_cam_set_clean_img_idx_cnt(1, 5, 3), 0);
    const auto o = outs(c());
    ASSERT_EQ(o.size(), 2u);
    // The arguments of wire are direction, command, value, length and payload; 0x123 marks a set
    // and 0xABC a get.
    EXPECT_EQ(o[0].bytes, wire(0x123, 1, 0, 64));
    EXPECT_EQ(o[1].bytes, wire(0x123, 20, 0, 64, {5, 0, 0, 0, 3, 0, 0, 0}));
    // Each command reads one 88-byte reply: the 64 payload bytes and six 4-byte fields around
    // them.
    EXPECT_EQ(in_sizes_asked(c()), (std::vector<size_t>{88, 88}));
}

TEST_F(Exchange, GetSendsCallersValueAndStoresTheAnswer) {
    c().set_number(CMD_GET_IMG_CNT, 42);
    // The variable works both ways: 12345 goes out in the request, then the answer 42 replaces it.
    int value = 12345;
    ASSERT_EQ(usb_cam_get_img_cnt(1, &value), 0);
    EXPECT_EQ(value, 42);
    ASSERT_EQ(usb_cam_get_img_cnt(1, nullptr), 0);  // null: 0 is sent, nothing stored
    const auto o = outs(c());
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0].bytes, wire(0xABC, 145, 12345, 64));
    EXPECT_EQ(o[1].bytes, wire(0xABC, 145, 0, 64));
}

TEST_F(Exchange, ShortReplyKeepsTheFieldsItDidNotReach) {
    c().set_number(CMD_GET_IMG_CNT, 42);
    // The argument is the number of bytes cut off, so 88 - 12 leaves 12: the head, direction and
    // command fields. The value field never arrives, and the query returns 0 with the caller's own
    // number still in place.
    c().inject(Fault::reply_short(88 - 12));  // 12 bytes: stops before `value`
    int value = 12345;
    EXPECT_EQ(usb_cam_get_img_cnt(1, &value), 0);
    EXPECT_EQ(value, 12345);
    c().inject(Fault::reply_short(87));  // one byte is still an answer to a set
    EXPECT_EQ(usb_cam_set_capture(1), 0);
}

// One broken transfer, with the code and the log it must produce. The expected code holds for the
// get as well as the set, since both run the same exchange.
struct FailCase {
    const char* name;
    Fault fault;
    int set_result;
    std::string log;
};
void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.name;
}

class ExchangeFailure : public Exchange, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ExchangeFailure, ResultAndMessages) {
    const FailCase& f = GetParam();
    usb_cam_set_debug_level(1);
    c().inject(f.fault);
    int value = 77;
    std::string out = capture_stdout([&] { EXPECT_EQ(usb_cam_set_capture(1), f.set_result); });
    EXPECT_EQ(out, f.log);
    // The fault is used up by the call above, so it is injected again for the get.
    c().inject(f.fault);
    out = capture_stdout([&] { EXPECT_EQ(usb_cam_get_img_cnt(1, &value), f.set_result); });
    EXPECT_EQ(out, f.log);
    EXPECT_EQ(value, 77);  // a failed get writes nothing
    // The session still released and closed: the next call opens the camera again and works.
    EXPECT_EQ(usb_cam_set_capture(1), 0);
    settle();
    // Three sessions took place: the failed set, the failed get and the set that worked. Equal
    // opens and closes with no claim left show that the failure paths clean up like the successful
    // one.
    const sim::Counters n = c().counters();
    EXPECT_EQ(n.opens, 3);
    EXPECT_EQ(n.closes, 3);
    EXPECT_EQ(n.current_claims, 0);
}

// Each failure logs two lines: the transfer with its libusb code, then the step that failed. In
// the last case the transfer itself succeeds with 0 bytes, and an empty reply must still count as
// a failure.
INSTANTIATE_TEST_SUITE_P(
    Transfers, ExchangeFailure,
    ::testing::Values(FailCase{"RequestStall", Fault::request_write(XferStatus::Stall), -1,
                               "libusb_bulk_transfer send error: -9\nSend failed\n"},
                      FailCase{"RequestIo", Fault::request_write(XferStatus::IoError), -1,
                               "libusb_bulk_transfer send error: -1\nSend failed\n"},
                      FailCase{"ReplyStall", Fault::reply(XferStatus::Stall), -2,
                               "libusb_bulk_transfer recv error: -9\nRecv failed\n"},
                      FailCase{"ReplyEmpty", Fault::reply_short(88), -2,
                               "libusb_bulk_transfer recv error: 0\nRecv failed\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Exchange, DataStreamIsReadInChunksOfSixteenKiB) {
    rig::TempDir dir;
    // 40000 bytes make two full chunks of 16384 and a rest of 7232. The 88 in front of them is the
    // reply block that announces the length.
    const auto log = pattern(40000);
    c().set_log(log);
    ASSERT_EQ(usb_cam_get_log_file(1, dir.file("log").c_str()), 0);
    EXPECT_EQ(rig::read_file(dir.file("log")), log);
    EXPECT_EQ(outs(c())[0].bytes, wire(0xABC, 146, 0, 0x1C00000));
    EXPECT_EQ(in_sizes_asked(c()), (std::vector<size_t>{88, 16384, 16384, 7232}));
}

TEST_F(Exchange, ShortDataReadIsContinuedFromWhereItStopped) {
    rig::TempDir dir;
    const auto log = pattern(20000);
    c().set_log(log);
    // Here the number is what the read delivers, not what is cut off. After 100 bytes 19900 are
    // missing, so the next reads ask for 16384 and then 3516. Starting again at a chunk border
    // would leave a hole in the file, which the comparison with the pattern would show.
    c().inject(Fault::data_short(100));
    ASSERT_EQ(usb_cam_get_log_file(1, dir.file("log").c_str()), 0);
    EXPECT_EQ(rig::read_file(dir.file("log")), log);
    EXPECT_EQ(in_sizes_asked(c()), (std::vector<size_t>{88, 16384, 16384, 3516}));
}

TEST_F(Exchange, AnnouncedZeroOrNegativeReadsNothingMore) {
    rig::TempDir dir;
    c().set_log(pattern(500));
    // The camera does hold 500 bytes, but the announced length decides: with 0 there is no data
    // read, the export returns -4 and no file is created.
    c().inject(Fault::data_length(0));
    EXPECT_EQ(usb_cam_get_log_file(1, dir.file("log").c_str()), -4);
    EXPECT_FALSE(rig::file_exists(dir.file("log")));
    EXPECT_EQ(in_sizes_asked(c()), (std::vector<size_t>{88}));
    // The download passes a negative announcement through unchanged.
    c().push_package("100IMAGE/PIC_0001.JPG", pattern(10));
    c().inject(Fault::data_length(-5));
    EXPECT_EQ(usb_cam_get_img_file(1, dir.path().c_str(), nullptr), -5);
}

TEST_F(Exchange, FailedDataReadIsAFailureNotTheAnnouncedTotal) {
    rig::TempDir dir;
    c().set_log(pattern(40000));
    // The second data read is the one that stalls, so a good first chunk is already in memory when
    // the failure comes; it must not end up in a file.
    c().inject(Fault::data_read(XferStatus::Stall, 2));
    usb_cam_set_debug_level(1);
    const std::string out =
        capture_stdout([&] { EXPECT_EQ(usb_cam_get_log_file(1, dir.file("log").c_str()), -4); });
    // 3 chunks announced, one read succeeded: 2 are still counted.
    EXPECT_EQ(out, "libusb_bulk_transfer recv error: -9\nrecv error, 2\n");
    EXPECT_FALSE(rig::file_exists(dir.file("log")));
    // 20000 bytes need two chunks, so the stall hits the last one. The image download reports -3
    // where the log download reports -4.
    c().push_package("100IMAGE/PIC_0001.JPG", pattern(20000));
    c().inject(Fault::data_read(XferStatus::Stall, 2));
    EXPECT_EQ(usb_cam_get_img_file(1, dir.path().c_str(), nullptr), -3);
}

TEST_F(Exchange, OversizedAnnouncementIsRefusedBeforeAnyRead) {
    rig::TempDir dir;
    c().set_log(pattern(100));
    // One byte more than the buffer holds is the smallest length that must be refused. The only
    // read seen is the reply block, so the check comes before any data could run past the buffer.
    c().inject(Fault::data_length(DATA_CAPACITY + 1));
    EXPECT_EQ(usb_cam_get_log_file(1, dir.file("log").c_str()), -4);
    EXPECT_EQ(in_sizes_asked(c()), (std::vector<size_t>{88}));
    c().inject(Fault::data_length(DATA_CAPACITY + 1));
    EXPECT_EQ(usb_cam_get_img_file(1, dir.path().c_str(), nullptr), -3);
}

TEST_F(Exchange, DataReplyTooShortToAnnounceALengthIsNoReply) {
    rig::TempDir dir;
    c().set_log(pattern(100));
    // 18 bytes hold the first four fields, 16 bytes in all, and half of the length. Half a number
    // must not be used as a length. A set is content with a single byte, as tested above, but a
    // data request needs this field complete.
    c().inject(Fault::reply_short(88 - 18));  // stops inside `length`
    EXPECT_EQ(usb_cam_get_log_file(1, dir.file("log").c_str()), -4);
    EXPECT_EQ(in_sizes_asked(c()), (std::vector<size_t>{88}));
}

// The missing destination is noticed before the camera is asked, so no announced data is left
// waiting on the wire; the result is 0.
TEST_F(Exchange, NullDestinationSendsNothing) {
    EXPECT_EQ(usb_cam_get_img_package(1, nullptr), 0);
    EXPECT_TRUE(c().requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Sessions

class Sessions : public rig::Rig {};

TEST_F(Sessions, SlotsOutsideOneToFiveTouchNoEntry) {
    add_camera(1);
    start_and_scan();
    const auto before = LibraryTestAccess::slot_table();
    // Even at level 3, the highest these tests use, a slot outside the table is turned down
    // without a message.
    usb_cam_set_debug_level(3);
    for (int slot : {0, 6, -1, 1000}) {
        int value = 3;
        const std::string out = capture_stdout([&] {
            EXPECT_EQ(usb_cam_set_capture(slot), -99);
            EXPECT_EQ(usb_cam_get_img_cnt(slot, &value), -99);
        });
        EXPECT_EQ(out, "") << slot;
        EXPECT_EQ(value, 3);
    }
    EXPECT_EQ(LibraryTestAccess::slot_table(), before);
    EXPECT_EQ(usb_cam_set_capture(2), -99);  // never filled by the scan
}

// The failed open clears the slot, and that is why the second call is silent: it has no device
// left to try. The first message carries libusb's own code, -4 for a missing device, while the
// caller gets -99.
TEST_F(Sessions, UnpluggedCameraFailsOnceLoudlyThenAtOnce) {
    auto& cam = add_camera(1);
    start_and_scan();
    bus_->unplug(cam);
    usb_cam_set_debug_level(1);
    std::string out = capture_stdout([] { EXPECT_EQ(usb_cam_set_capture(1), -99); });
    EXPECT_EQ(out, "libusb_open fail, return (-4)\n");
    EXPECT_FALSE(LibraryTestAccess::slot_known(1));
    out = capture_stdout([] { EXPECT_EQ(usb_cam_set_capture(1), -99); });
    EXPECT_EQ(out, "");
}

TEST_F(Sessions, ConfigurationIsSwitchedOnlyWhenNotThree) {
    auto& in3 = add_camera(1);
    // This camera starts in configuration 1 and the other is left as the fixture makes it, so one
    // scan covers both the case that must switch and the case that must not.
    auto& in1 = add_camera(2, [](sim::VirtualCamera& c) { c.set_active_configuration(1); });
    start_and_scan();  // the scan's session switches camera 2 already
    EXPECT_EQ(in3.counters().set_configuration_calls, 0);
    EXPECT_EQ(in1.counters().set_configuration_calls, 1);
    EXPECT_EQ(in1.active_configuration(), 3);
    usb_cam_set_debug_level(3);
    // At level 3 the session prints the configuration it finds. It is already 3, so no "set
    // configuration" line follows and the count stays at 1.
    const std::string out = capture_stdout([] { EXPECT_EQ(usb_cam_set_capture(2), 0); });
    EXPECT_EQ(out, "get configuration (3)\n");
    EXPECT_EQ(in1.counters().set_configuration_calls, 1);
}

TEST_F(Sessions, FailedConfigurationSwitchClosesTheHandle) {
    auto& cam = add_camera(1, [](sim::VirtualCamera& c) {
        c.set_active_configuration(1);
        // The camera opens normally but refuses the switch. The scan must leave it out and send it
        // no command, and the handle it opened has to be closed again: one open, one close.
        c.set_configuration_error(EIO);
    });
    start();
    usb_cam_set_debug_level(1);
    const std::string out = capture_stdout([] { EXPECT_EQ(usb_cam_scan_devices(nullptr), 0); });
    EXPECT_EQ(out, "set configuration 3 return (-99)\n");
    EXPECT_TRUE(cam.requests().empty());
    settle();
    EXPECT_EQ(cam.counters().opens, 1);
    EXPECT_EQ(cam.counters().closes, 1);
}

TEST_F(Sessions, KernelDriverIsDetachedBeforeTheClaim) {
    auto& cam = add_camera(1);
    cam.set_kernel_driver_bound(true);
    start_and_scan();
    // The scan's session already took the driver off. The count is still 1 after the next command,
    // since there is nothing left to detach.
    EXPECT_EQ(cam.counters().detaches, 1);
    EXPECT_FALSE(cam.kernel_driver_bound(0));
    EXPECT_EQ(usb_cam_set_capture(1), 0);
    EXPECT_EQ(cam.counters().detaches, 1);
}

TEST_F(Sessions, BusyInterfaceFailsTheClaimAndClearsTheSlot) {
    auto& cam = add_camera(1);
    start_and_scan();
    // Set only after the scan, so the slot is filled and the open succeeds; it is the claim that
    // fails, with libusb's busy code -6.
    cam.set_interface_busy(true);
    usb_cam_set_debug_level(1);
    std::string out = capture_stdout([] { EXPECT_EQ(usb_cam_set_capture(1), -99); });
    EXPECT_EQ(out, "claim_interface 0 return (-6)\n");
    // The interface is free again, yet the call still fails without a message, because the failed
    // claim cleared the slot and only a new scan can fill it.
    cam.set_interface_busy(false);
    out = capture_stdout([] { EXPECT_EQ(usb_cam_set_capture(1), -99); });  // until a rescan
    EXPECT_EQ(out, "");
    settle();
    // Compares the two counts with each other, so it holds however many sessions ran: each handle
    // opened was closed, also the one whose claim failed.
    EXPECT_EQ(cam.counters().opens, cam.counters().closes);
}

// Counts interfaces claimed at the same moment across every camera of the test.
class ClaimWatch : public sim::VirtualCamera {
  public:
    // Both cameras get the same two counters by reference, so the counters must outlive them.
    explicit ClaimWatch(std::atomic<int>& now, std::atomic<int>& peak) : now_(now), peak_(peak) {}
    int claim_interface(int i) override {
        const int rc = VirtualCamera::claim_interface(i);
        // Only a claim that succeeded is counted, because only such a claim is followed by a
        // release that counts down.
        if (rc == 0) {
            const int n = ++now_;
            int p = peak_.load();
            // Raises the peak to n without losing a higher value from another thread. When the
            // exchange fails, p is reloaded with the current peak, so the loop ends as soon as the
            // peak is n or more. With a peak of 1 and n equal to 2, for example, it stores 2.
            while (n > p && !peak_.compare_exchange_weak(p, n)) {
            }
        }
        return rc;
    }
    void release_interface(int i) override {
        // Counts down before the real release. The other way round, the next session could claim
        // and count up first, and the peak would show an overlap that never happened.
        --now_;
        VirtualCamera::release_interface(i);
    }

  private:
    std::atomic<int>& now_;
    std::atomic<int>& peak_;
};

TEST_F(Sessions, TwoThreadsOnTwoCamerasNeverOverlap) {
    std::atomic<int> now{0};
    std::atomic<int> peak{0};
    ClaimWatch a(now, peak);
    ClaimWatch b(now, peak);
    a.set_slot_number(1);
    b.set_slot_number(2);
    bus_->add(a);
    bus_->add(b);
    start();
    ASSERT_EQ(usb_cam_scan_devices(nullptr), 2);
    // Atomic because both workers add to it; it is read only after both threads have been joined.
    std::atomic<int> failures{0};
    // Each round runs two sessions, a set and a get, so the two threads compete for the library
    // 160 times in all.
    auto worker = [&](int slot) {
        for (int i = 0; i < 40; ++i) {
            int v = 0;
            if (usb_cam_set_capture(slot) != 0 || usb_cam_get_img_cnt(slot, &v) != 0) {
                ++failures;
            }
        }
    };
    std::thread t1(worker, 1);
    std::thread t2(worker, 2);
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    // Serial mode: one claim at a time over both cameras. Per-camera mode lets the two cameras'
    // sessions overlap (never two on one camera: each camera counts its own).
    if (rig::concurrency() == rig::Concurrency::Serial) {
        EXPECT_EQ(peak.load(), 1);
    } else {
        EXPECT_LE(peak.load(), 2);
    }
    // Each camera got exactly its own 40 captures, so no command was lost or sent to the other
    // slot's camera.
    EXPECT_EQ(a.set_count(CMD_SET_CAPTURE), 40);
    EXPECT_EQ(b.set_count(CMD_SET_CAPTURE), 40);
    // The library has to let go of its devices first, and only then may the bus that carries them
    // be destroyed.
    usb_cam_func_exit();
    bus_.reset();  // a and b live on this stack frame
}

}  // namespace
