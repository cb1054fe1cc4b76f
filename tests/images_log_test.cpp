// Saving the camera's log through usb_cam_get_log_file against a virtual camera.
// The faults hunted: a result code that does not match its cause (a transfer failure reported as
// a file failure or the reverse), a file created when no log arrived, a file that keeps an older
// longer log's tail, a log that could not be written completely left behind as if it were whole,
// a device at the caller's path removed as if it were a partial file, and a session left open.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/cmd_block.h"
#include "core/test_access.h"
#include "support/fixture.h"
#include "support/wire.h"

namespace {

using namespace usb_cam;
using rig::capture_stdout;
using rig::pattern;
using sim::Fault;
using sim::XferStatus;

class LogFile : public rig::OneCamera {
  protected:
    size_t log_requests() const { return cameras_[0]->requests(CMD_GET_LOG_FILE).size(); }
    rig::TempDir dir_;
};

TEST_F(LogFile, IsWrittenByteForByteOverAnOlderFile) {
    const std::string path = dir_.file("cam.log");
    rig::write_file(path, std::vector<uint8_t>(9000, 'o'));  // longer than the new log
    const std::vector<uint8_t> log = pattern(5000);
    c().set_log(log);
    usb_cam_set_debug_level(2);
    const std::string out =
        capture_stdout([&] { EXPECT_EQ(usb_cam_get_log_file(1, path.c_str()), 0); });
    EXPECT_EQ(out, "save " + path + " done \n");
    EXPECT_EQ(rig::read_file(path), log);
    const auto req = c().requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].direction, CMD_DIR_GET);
    EXPECT_EQ(req[0].command, 146);
    EXPECT_EQ(req[0].value, 0);
    EXPECT_EQ(req[0].length, 0x1C00000);
    settle();
    EXPECT_EQ(c().counters().opens, 1);
    EXPECT_EQ(c().counters().closes, 1);
    EXPECT_EQ(c().counters().current_claims, 0);
}

TEST_F(LogFile, NullPathStillOpensTheCameraButFetchesNothing) {
    EXPECT_EQ(usb_cam_get_log_file(1, nullptr), 0);
    EXPECT_EQ(log_requests(), 0u);
    EXPECT_TRUE(c().requests().empty());
    settle();
    const sim::Counters n = c().counters();
    EXPECT_EQ(n.opens, 1);
    EXPECT_EQ(n.claims, 1);
    EXPECT_EQ(n.releases, 1);
    EXPECT_EQ(n.closes, 1);
    // A camera that cannot be opened is reported even then.
    EXPECT_EQ(usb_cam_get_log_file(2, nullptr), -1);
    bus_->unplug(c());
    EXPECT_EQ(usb_cam_get_log_file(1, nullptr), -1);
}

TEST_F(LogFile, NoCameraGivesMinusOneAndKeepsTheSlot) {
    const std::string path = dir_.file("cam.log");
    for (int slot : {0, 6, -1, 2}) {
        EXPECT_EQ(usb_cam_get_log_file(slot, path.c_str()), -1) << slot;
    }
    bus_->unplug(c());
    usb_cam_set_debug_level(1);
    for (int i = 0; i < 2; ++i) {
        const std::string out =
            capture_stdout([&] { EXPECT_EQ(usb_cam_get_log_file(1, path.c_str()), -1); });
        EXPECT_EQ(out, "libusb_open fail, return (-4)\n");
        EXPECT_TRUE(LibraryTestAccess::slot_known(1));
    }
    EXPECT_FALSE(rig::file_exists(path));
}

TEST_F(LogFile, MissingDirectoryIsAFileFailureAfterTheTransfer) {
    const std::string path = dir_.file("no-such-dir/cam.log");
    usb_cam_set_debug_level(1);
    const std::string out =
        capture_stdout([&] { EXPECT_EQ(usb_cam_get_log_file(1, path.c_str()), -3); });
    EXPECT_EQ(out, "open " + path + " failed!\n");
    EXPECT_EQ(log_requests(), 1u);
    EXPECT_EQ(c().queued_bytes(), 0u);  // the whole log was read first
}

struct NoLog {
    const char* what;
    std::function<void(sim::VirtualCamera&)> arm;
};
void PrintTo(const NoLog& k, std::ostream* os) {
    *os << k.what;
}

class NoLogArrives : public LogFile, public ::testing::WithParamInterface<NoLog> {};

TEST_P(NoLogArrives, IsMinusFourAndCreatesNoFile) {
    GetParam().arm(c());
    const std::string path = dir_.file("cam.log");
    EXPECT_EQ(usb_cam_get_log_file(1, path.c_str()), -4);
    EXPECT_FALSE(rig::file_exists(path));
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, NoLogArrives,
    ::testing::Values(NoLog{"EmptyLog", [](auto& c) { c.set_log({}); }},
                      NoLog{"AnnouncesNegative", [](auto& c) { c.inject(Fault::data_length(-1)); }},
                      NoLog{"RequestNotSent",
                            [](auto& c) { c.inject(Fault::request_write(XferStatus::Stall)); }},
                      NoLog{"NoReply", [](auto& c) { c.inject(Fault::reply(XferStatus::Stall)); }},
                      NoLog{"StreamBreaksOff",
                            [](auto& c) {
                                c.set_log(pattern(40000));
                                c.inject(Fault::data_read(XferStatus::IoError, 3));
                            }},
                      NoLog{"MoreThanTheTransferBuffer",
                            [](auto& c) { c.inject(Fault::data_length(DATA_CAPACITY + 1)); }}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(LogFile, WithoutTheTransferBufferNothingIsFetched) {
    const std::string path = dir_.file("cam.log");
    int result = 0;
    {
        LibraryTestAccess::WithoutDataBuffer missing;
        result = usb_cam_get_log_file(1, path.c_str());
    }
    EXPECT_EQ(result, -4);
    EXPECT_TRUE(c().requests().empty());
    EXPECT_FALSE(rig::file_exists(path));
}

// ---------------------------------------------------------------------------------------------
// No data silently lost

TEST_F(LogFile, FullDeviceIsAFileFailureAndTheDeviceStays) {
    struct stat dev;
    ASSERT_EQ(::stat("/dev/full", &dev), 0);
    ASSERT_TRUE(S_ISCHR(dev.st_mode));
    c().set_log(pattern(5000));
    // First through a link of our own: a library that removes what it could not fill removes
    // only the link here, and the test stops before /dev/full itself is at stake.
    const std::string link = dir_.file("full");
    ASSERT_EQ(::symlink("/dev/full", link.c_str()), 0);
    usb_cam_set_debug_level(1);
    std::string out = capture_stdout([&] { EXPECT_EQ(usb_cam_get_log_file(1, link.c_str()), -3); });
    EXPECT_EQ(out, "write " + link + " failed!\n");
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0) << "a device path was removed as a partial file";

    out = capture_stdout([&] { EXPECT_EQ(usb_cam_get_log_file(1, "/dev/full"), -3); });
    EXPECT_EQ(out, "write /dev/full failed!\n");
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, dev.st_rdev);
}

TEST_F(LogFile, LogThatCannotBeWrittenCompletelyIsRemoved) {
    const std::string path = dir_.file("cam.log");
    rig::write_file(path, pattern(100));  // an older log there goes too: it was replaced
    c().set_log(pattern(50000));
    int result = 0;
    {
        rig::FileSizeLimit limit(8192);
        result = usb_cam_get_log_file(1, path.c_str());
    }
    EXPECT_EQ(result, -3);
    EXPECT_FALSE(rig::file_exists(path));
    EXPECT_EQ(usb_cam_get_log_file(1, path.c_str()), 0);
    EXPECT_EQ(rig::read_file(path), pattern(50000));
}

}  // namespace
