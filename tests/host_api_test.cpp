// The exports for host programs, through the real library against virtual cameras: the version,
// the log callback, the last-error text, the file push that reports its outcome, and calls made
// from inside the library's callbacks. The faults hunted: a log line lost, cut, merged or sent to
// both places; a reason left over from an earlier call or another thread; a push reported done
// that was not, a chunk sent after a cancel; a callback that deadlocks the library.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/cmd_block.h"
#include "virtual/camera_builders.h"
#include "support/case_name.h"
#include "support/fixture.h"
#include "support/wire.h"
#include "usb_cam.h"

namespace {

using namespace usb_cam;
using rig::capture_stdout;
using rig::outs;
using rig::pattern;
using sim::Fault;
using sim::XferStatus;

constexpr size_t kChunk = 16384;

std::string last_error() {
    char text[USB_CAM_NAME_SIZE * 8];
    const int n = usb_cam_last_error(text, sizeof(text));
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(text));
    return text;
}

// ---------------------------------------------------------------------------------------------
// Version

TEST(Version, IsTheProjectsAndNeedsNoInit) {
    int major = 0, minor = 0, patch = 0;
    ASSERT_EQ(std::sscanf(USB_CAM_PROJECT_VERSION, "%d.%d.%d", &major, &minor, &patch), 3);
    EXPECT_EQ(usb_cam_get_version(), major * 10000 + minor * 100 + patch);
}

// ---------------------------------------------------------------------------------------------
// Log callback

struct Line {
    int level;
    std::string text;
};

// Collects what a log callback receives.
struct Lines {
    std::vector<Line> got;
    std::string joined() const {
        std::string s;
        for (const Line& l : got) {
            s += l.text;
        }
        return s;
    }
    static void USB_CAM_CALL take(void* user, int level, const char* text) {
        static_cast<Lines*>(user)->got.push_back({level, text});
    }
};

class LogCallback : public rig::OneCamera {
  protected:
    void TearDown() override {
        usb_cam_set_log_callback(nullptr, nullptr);
        usb_cam_set_debug_level(0);
        OneCamera::TearDown();
    }
    rig::TempDir dir_;
};

struct LogCase {
    const char* what;
    int level;
    std::function<void(sim::VirtualCamera&, const std::string& dir)> run;
};
PRINTS_AS_WHAT(LogCase)

class LogLines : public LogCallback, public ::testing::WithParamInterface<LogCase> {};

// The same calls twice on the same camera: once printing, once to the callback. The callback gets
// exactly what standard output got, a line a call, each with its own threshold, and standard
// output gets nothing while the callback is set.
TEST_P(LogLines, AreExactlyWhatStandardOutputWouldHaveReceived) {
    const LogCase& c = GetParam();
    usb_cam_set_debug_level(c.level);
    const std::string printed = capture_stdout([&] { c.run(this->c(), dir_.path()); });
    ASSERT_FALSE(printed.empty()) << "the case must log something";

    Lines lines;
    ASSERT_EQ(usb_cam_set_log_callback(&Lines::take, &lines), USB_CAM_OK);
    const std::string leaked = capture_stdout([&] { c.run(this->c(), dir_.path()); });
    EXPECT_EQ(leaked, "");
    EXPECT_EQ(lines.joined(), printed);
    for (const Line& l : lines.got) {
        ASSERT_FALSE(l.text.empty());
        const size_t end = l.text.find_first_of("\r\n");
        EXPECT_EQ(end, l.text.size() - 1) << "one whole line a call: " << l.text;
        EXPECT_GE(l.level, 1);
        EXPECT_LE(l.level, c.level) << l.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, LogLines,
    ::testing::Values(LogCase{"scan_at_detail", 3,
                              [](sim::VirtualCamera&, const std::string&) {
                                  usb_cam_scan_devices(nullptr);
                              }},
                      LogCase{"failed_reply_at_errors", 1,
                              [](sim::VirtualCamera& c, const std::string&) {
                                  c.inject(Fault::reply(XferStatus::Stall));
                                  usb_cam_set_capture(1);
                              }},
                      LogCase{"download_at_detail", 3,
                              [](sim::VirtualCamera& c, const std::string& dir) {
                                  c.push_package("100IMAGE/PIC_0007.JPG", pattern(100));
                                  usb_cam_get_img_file(1, dir.c_str(), nullptr);
                              }},
                      LogCase{"push_with_progress_lines", 2,
                              [](sim::VirtualCamera&, const std::string& dir) {
                                  rig::write_file(dir + "/fw.bin", pattern(3 * kChunk));
                                  usb_cam_system_upgrade(1, dir.c_str(), "fw.bin");
                              }}),
    rig::NamedByWhat());

TEST_F(LogCallback, LevelsAreTheLinesThresholds) {
    usb_cam_set_debug_level(3);
    Lines lines;
    usb_cam_set_log_callback(&Lines::take, &lines);
    c().inject(Fault::reply(XferStatus::Stall));
    usb_cam_set_capture(1);
    usb_cam_func_exit();
    ASSERT_GE(lines.got.size(), 4u);
    EXPECT_EQ(lines.got[0].level, 3);  // get configuration (3)
    EXPECT_EQ(lines.got[0].text, "get configuration (3)\n");
    EXPECT_EQ(lines.got[1].level, 1);
    EXPECT_EQ(lines.got[1].text, "libusb_bulk_transfer recv error: -9\n");
    EXPECT_EQ(lines.got.back().level, 2);
    EXPECT_EQ(lines.got.back().text, "exit OK !\n");
}

TEST_F(LogCallback, NullRestoresStandardOutput) {
    usb_cam_set_debug_level(2);
    Lines lines;
    usb_cam_set_log_callback(&Lines::take, &lines);
    usb_cam_set_log_callback(nullptr, nullptr);
    EXPECT_EQ(capture_stdout([] { usb_cam_func_exit(); }), "exit OK !\n");
    EXPECT_TRUE(lines.got.empty());
}

// A second callback set from another thread in the middle of a push: every line reaches exactly
// one of them, whole, in order.
TEST_F(LogCallback, SwitchedFromAnotherThreadDuringACall) {
    usb_cam_set_debug_level(2);
    rig::write_file(dir_.file("fw.bin"), pattern(5 * kChunk));
    const std::string printed =
        capture_stdout([&] { usb_cam_system_upgrade(1, dir_.path().c_str(), "fw.bin"); });

    struct Switching {
        Lines first, second;
        static void USB_CAM_CALL take(void* user, int level, const char* text) {
            auto* self = static_cast<Switching*>(user);
            self->first.got.push_back({level, text});
            if (self->first.got.size() == 3) {
                std::thread other(
                    [self] { usb_cam_set_log_callback(&Lines::take, &self->second); });
                other.join();
            }
        }
    } s;
    usb_cam_set_log_callback(&Switching::take, &s);
    EXPECT_EQ(capture_stdout([&] { usb_cam_system_upgrade(1, dir_.path().c_str(), "fw.bin"); }),
              "");
    EXPECT_EQ(s.first.got.size(), 3u);
    EXPECT_FALSE(s.second.got.empty());
    EXPECT_EQ(s.first.joined() + s.second.joined(), printed);
}

// ---------------------------------------------------------------------------------------------
// Last error

struct ErrorCase {
    const char* what;
    std::function<void(sim::VirtualCamera&, const std::string& dir)> arrange;
    std::function<int(const std::string& dir)> call;
    int result;
    std::string text;  // "@" stands for the test's directory
    int code;          // usb_cam_last_error_code: the failure's kind
};
PRINTS_AS_WHAT(ErrorCase)

class LastError : public rig::OneCamera, public ::testing::WithParamInterface<ErrorCase> {
  protected:
    rig::TempDir dir_;
};

TEST_P(LastError, TellsTheSlotTheStepAndTheReasonUntilTheNextCall) {
    const ErrorCase& e = GetParam();
    if (e.arrange) {
        e.arrange(c(), dir_.path());
    }
    EXPECT_EQ(e.call(dir_.path()), e.result);
    std::string want = e.text;
    const size_t at = want.find('@');
    if (at != std::string::npos) {
        want.replace(at, 1, dir_.path());
    }
    EXPECT_EQ(last_error(), want);
    EXPECT_EQ(usb_cam_last_error_code(), e.code) << "the kind goes with the text";
    EXPECT_EQ(usb_cam_last_error_code(), e.code) << "reading the kind does not clear it";
    EXPECT_EQ(last_error(), want) << "reading the kind does not clear the text";
    // The next call that succeeds leaves nothing to tell.
    c().set_interface_busy(false);
    c().clear_faults();
    EXPECT_EQ(usb_cam_set_capture(1), 0);
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(usb_cam_last_error(nullptr, 0), 0);
    EXPECT_EQ(usb_cam_last_error_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Families, LastError,
    ::testing::Values(
        ErrorCase{"slot_not_scanned", nullptr,
                  [](const std::string&) { return usb_cam_set_capture(4); }, -99,
                  "slot 4: no camera (not found by the last scan)", USB_CAM_E_NO_CAMERA},
        ErrorCase{"no_such_slot", nullptr,
                  [](const std::string&) { return usb_cam_get_img_package(9, nullptr); }, -1,
                  "slot 9: no such slot (slots are 1 to 5)", USB_CAM_E_NO_CAMERA},
        ErrorCase{"interface_busy",
                  [](sim::VirtualCamera& c, const std::string&) { c.set_interface_busy(true); },
                  [](const std::string&) { return usb_cam_get_log_file(1, nullptr); }, -1,
                  "slot 1: interface 0 could not be claimed (LIBUSB_ERROR_BUSY)",
                  USB_CAM_E_NO_CAMERA},
        ErrorCase{"request_not_sent",
                  [](sim::VirtualCamera& c, const std::string&) {
                      c.inject(Fault::request_write(XferStatus::IoError));
                  },
                  [](const std::string&) { return usb_cam_set_capture(1); }, -1,
                  "slot 1: request of command 1 failed (LIBUSB_ERROR_IO)", USB_CAM_E_TRANSFER},
        ErrorCase{"reply_failed",
                  [](sim::VirtualCamera& c, const std::string&) {
                      c.inject(Fault::reply(XferStatus::Stall));
                  },
                  [](const std::string&) {
                      int v = 0;
                      return usb_cam_get_img_cnt(1, &v);
                  },
                  -2, "slot 1: reply to command 145 failed (LIBUSB_ERROR_PIPE)",
                  USB_CAM_E_TRANSFER},
        // The always-0 exports return 0 whatever happened; the text says what did.
        ErrorCase{"always_zero_export_failing",
                  [](sim::VirtualCamera& c, const std::string&) {
                      c.inject(Fault::reply(XferStatus::Stall, 2));
                  },
                  [](const std::string&) { return usb_cam_set_exposure_param(1, 5, 6); }, 0,
                  "slot 1: reply to command 4 failed (LIBUSB_ERROR_PIPE)", USB_CAM_E_TRANSFER},
        ErrorCase{
            "data_cut_short",
            [](sim::VirtualCamera& c, const std::string&) {
                c.push_package("100IMAGE/PIC_0001.JPG", pattern(40000));
                c.inject(Fault::data_read(XferStatus::IoError, 2));
            },
            [](const std::string&) { return usb_cam_get_img_data(1, nullptr, nullptr, nullptr); },
            0, "slot 1: data of command 137 failed after 16384 of 40156 bytes (LIBUSB_ERROR_IO)",
            USB_CAM_E_TRANSFER},
        ErrorCase{
            "no_image_package",
            [](sim::VirtualCamera& c, const std::string&) {
                c.push_package(std::vector<uint8_t>(200, 0x11));
            },
            [](const std::string& dir) { return usb_cam_get_img_file(1, dir.c_str(), nullptr); }, 0,
            "slot 1: the camera sent no image package (its magic is wrong)", USB_CAM_E_REFUSED},
        // Ten bytes: no header arrived, so no magic is read from what did not.
        ErrorCase{
            "package_shorter_than_its_header",
            [](sim::VirtualCamera& c, const std::string&) {
                c.push_package(std::vector<uint8_t>(10, 0x11));
            },
            [](const std::string& dir) { return usb_cam_get_img_file(1, dir.c_str(), nullptr); }, 0,
            "slot 1: the camera sent 10 bytes, fewer than an image package's header",
            USB_CAM_E_REFUSED},
        // The sub-directory exists as a file: the host system says why the image is not written.
        ErrorCase{
            "host_file_not_opened",
            [](sim::VirtualCamera& c, const std::string& dir) {
                c.push_package("100IMAGE/PIC_0001.JPG", pattern(10));
                rig::write_file(dir + "/100IMAGE", {1});
            },
            [](const std::string& dir) { return usb_cam_get_img_file(1, dir.c_str(), nullptr); }, 0,
            "open @/100IMAGE/PIC_0001.JPG: Not a directory", USB_CAM_E_HOST_FILE},
        ErrorCase{"host_file_not_written",
                  [](sim::VirtualCamera& c, const std::string&) { c.set_log(pattern(5000)); },
                  [](const std::string&) { return usb_cam_get_log_file(1, "/dev/full"); }, -3,
                  "write /dev/full: No space left on device", USB_CAM_E_HOST_FILE},
        ErrorCase{"unreadable_firmware", nullptr,
                  [](const std::string& dir) {
                      return usb_cam_check_upgrade(1, dir.c_str(), "missing.bin");
                  },
                  0, "open @/missing.bin: No such file or directory", USB_CAM_E_HOST_FILE},
        ErrorCase{"no_directory_given", nullptr,
                  [](const std::string&) { return usb_cam_get_img_file(1, nullptr, nullptr); }, 0,
                  "slot 1: no directory to save the image in", USB_CAM_E_ARGUMENT},
        ErrorCase{
            "push_without_a_name", nullptr,
            [](const std::string&
                   dir) { return usb_cam_push_file(1, dir.c_str(), nullptr, nullptr, nullptr); },
            USB_CAM_E_ARGUMENT, "no file name to push", USB_CAM_E_ARGUMENT},
        ErrorCase{"push_acknowledged_short",
                  [](sim::VirtualCamera& c, const std::string& dir) {
                      rig::write_file(dir + "/fw.bin", pattern(100));
                      c.inject(Fault::ack_short(80, 1));
                  },
                  [](const std::string& dir) {
                      return usb_cam_push_file(1, dir.c_str(), "fw.bin", nullptr, nullptr);
                  },
                  USB_CAM_E_REFUSED, "slot 1: acknowledgement of chunk 1 of 1 too short (8 bytes)",
                  USB_CAM_E_REFUSED},
        ErrorCase{"push_cancelled",
                  [](sim::VirtualCamera&, const std::string& dir) {
                      rig::write_file(dir + "/fw.bin", pattern(100));
                  },
                  [](const std::string& dir) {
                      return usb_cam_push_file(
                          1, dir.c_str(), "fw.bin",
                          [](void*, usb_cam_int64, usb_cam_int64) { return 1; }, nullptr);
                  },
                  USB_CAM_E_CANCELLED,
                  "slot 1: push stopped by its progress callback before chunk 1 of 1",
                  USB_CAM_E_CANCELLED},
        ErrorCase{"virtual_cameras_chosen_while_running", nullptr,
                  [](const std::string&) { return usb_cam_use_virtual_cameras(2, nullptr); },
                  USB_CAM_E_BUSY, "virtual cameras are chosen before init, or after exit",
                  USB_CAM_E_BUSY},
        // A camera that holds no image answered as it should: the reason, and no failure kind.
        ErrorCase{
            "camera_holds_no_image", nullptr,
            [](const std::string&) { return usb_cam_get_img_data(1, nullptr, nullptr, nullptr); },
            0, "slot 1: the camera sent no image (it announced 0 bytes)", 0},
        // What is no regular file is refused before anything is sent: a directory, a device, a
        // FIFO (opening which would wait for a writer).
        ErrorCase{"push_of_a_directory",
                  [](sim::VirtualCamera&, const std::string& dir) {
                      ::mkdir((dir + "/sub").c_str(), 0755);
                  },
                  [](const std::string& dir) {
                      return usb_cam_push_file(1, dir.c_str(), "sub", nullptr, nullptr);
                  },
                  USB_CAM_E_HOST_FILE, "@/sub: is a directory", USB_CAM_E_HOST_FILE},
        ErrorCase{
            "push_of_a_device", nullptr,
            [](const std::
                   string&) { return usb_cam_push_file(1, nullptr, "/dev/zero", nullptr, nullptr); },
            USB_CAM_E_HOST_FILE, "/dev/zero: not a regular file (a device, FIFO or socket)",
            USB_CAM_E_HOST_FILE},
        ErrorCase{"push_of_a_fifo",
                  [](sim::VirtualCamera&, const std::string& dir) {
                      ::mkfifo((dir + "/pipe").c_str(), 0600);
                  },
                  [](const std::string& dir) {
                      return usb_cam_push_file(1, dir.c_str(), "pipe", nullptr, nullptr);
                  },
                  USB_CAM_E_HOST_FILE, "@/pipe: not a regular file (a device, FIFO or socket)",
                  USB_CAM_E_HOST_FILE}),
    rig::NamedByWhat());

TEST(LastErrorText, NotInitialisedAndCutLikeSnprintf) {
    EXPECT_EQ(usb_cam_set_capture(1), -99);
    const std::string whole = "slot 1: no camera (the library is not initialised)";
    char small[8];
    std::memset(small, 'x', sizeof(small));
    EXPECT_EQ(usb_cam_last_error(small, sizeof(small)), static_cast<int>(whole.size()));
    EXPECT_STREQ(small, whole.substr(0, 7).c_str());
    char untouched = 'u';
    EXPECT_EQ(usb_cam_last_error(&untouched, 0), static_cast<int>(whole.size()));
    EXPECT_EQ(untouched, 'u');
    EXPECT_EQ(usb_cam_last_error(nullptr, 100), static_cast<int>(whole.size()));
    // Reading it is no call that clears it.
    EXPECT_EQ(last_error(), whole);
}

class LastErrorThreads : public rig::Rig {};

// Each thread keeps its own reason: two threads failing differently, each reads its own.
TEST_F(LastErrorThreads, EachThreadReadsItsOwn) {
    add_camera(1).inject(Fault::reply(XferStatus::Stall).repeat(-1));
    start_and_scan();
    const std::string scan_failure = last_error();  // the scan's own, on this thread
    std::string a, b;
    std::thread ta([&] {
        int v = 0;
        usb_cam_get_img_cnt(1, &v);
        a = last_error();
    });
    std::thread tb([&] {
        usb_cam_set_capture(3);
        b = last_error();
    });
    ta.join();
    tb.join();
    EXPECT_EQ(a, "slot 1: reply to command 145 failed (LIBUSB_ERROR_PIPE)");
    EXPECT_EQ(b, "slot 3: no camera (not found by the last scan)");
    EXPECT_EQ(last_error(), scan_failure) << "another thread's failure landed here";
}

// ---------------------------------------------------------------------------------------------
// The push that reports its outcome

struct Progress {
    std::vector<std::pair<long long, long long>> calls;
    int stop_at_call = 0;  // 1-based call that returns nonzero; 0: never
    std::function<void()> on_call;
    static int USB_CAM_CALL take(void* user, long long done, long long total) {
        auto* self = static_cast<Progress*>(user);
        self->calls.emplace_back(done, total);
        if (self->on_call) {
            self->on_call();
        }
        return static_cast<int>(self->calls.size()) == self->stop_at_call ? 1 : 0;
    }
};

class PushFile : public rig::OneCamera {
  protected:
    int push(size_t size, Progress* progress, const char* name = "fw.bin") {
        file_ = pattern(size);
        rig::write_file(dir_.file("fw.bin"), file_);
        const int rc = usb_cam_push_file(1, dir_.path().c_str(), name,
                                         progress != nullptr ? &Progress::take : nullptr, progress);
        settle();
        return rc;
    }
    size_t chunks_sent() const {
        const auto p = cameras_[0]->pushes();
        return p.empty() ? 0 : p.back().chunk_sizes.size();
    }
    rig::TempDir dir_;
    std::vector<uint8_t> file_;
};

TEST_F(PushFile, CompleteIsOkWithProgressBeforeAndAfterEachChunk) {
    Progress p;
    EXPECT_EQ(push(2 * kChunk + 10, &p), USB_CAM_OK);
    EXPECT_EQ(last_error(), "");
    const long long total = 2 * kChunk + 10;
    EXPECT_EQ(p.calls, (std::vector<std::pair<long long, long long>>{
                           {0, total}, {kChunk, total}, {2 * kChunk, total}, {total, total}}));
    const auto pushes = c().pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_TRUE(pushes[0].complete);
    EXPECT_EQ(pushes[0].data, file_);
}

TEST_F(PushFile, TheWireAndTheLogAreThoseOfTheOldPush) {
    usb_cam_set_debug_level(2);
    rig::write_file(dir_.file("fw.bin"), pattern(3 * kChunk));
    const std::string old_log =
        capture_stdout([&] { usb_cam_system_upgrade(1, dir_.path().c_str(), "fw.bin"); });
    settle();
    const auto old_wire = outs(c());
    clear_records();
    const std::string new_log = capture_stdout(
        [&] { usb_cam_push_file(1, dir_.path().c_str(), "fw.bin", nullptr, nullptr); });
    settle();
    EXPECT_EQ(new_log, old_log);
    const auto new_wire = outs(c());
    ASSERT_EQ(new_wire.size(), old_wire.size());
    for (size_t i = 0; i < new_wire.size(); ++i) {
        EXPECT_EQ(new_wire[i].bytes, old_wire[i].bytes) << i;
    }
}

TEST_F(PushFile, EmptyFileIsOneProgressCallAndOk) {
    Progress p;
    p.stop_at_call = 1;  // after the last (and only) chunk boundary: changes nothing
    EXPECT_EQ(push(0, &p), USB_CAM_OK);
    EXPECT_EQ(p.calls, (std::vector<std::pair<long long, long long>>{{0, 0}}));
}

struct PushFaultCase {
    const char* what;
    Fault fault;
    int result;
    const char* text;
};
PRINTS_AS_WHAT(PushFaultCase)

class PushFaults : public PushFile, public ::testing::WithParamInterface<PushFaultCase> {};

TEST_P(PushFaults, AreReportedWithTheChunkAndTheReason) {
    const PushFaultCase& f = GetParam();
    c().inject(f.fault);
    EXPECT_EQ(push(5 * kChunk, nullptr), f.result);
    EXPECT_EQ(last_error(), f.text);
    EXPECT_EQ(usb_cam_last_error_code(), f.result);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PushFaults,
    ::testing::Values(
        PushFaultCase{"header_not_sent", Fault::request_write(XferStatus::IoError, 1),
                      USB_CAM_E_TRANSFER,
                      "slot 1: the push's header block not sent (LIBUSB_ERROR_IO)"},
        // The chunks follow a name block that failed, as for the old push: the outcome is no
        // success however they fare.
        PushFaultCase{"name_block_not_sent", Fault::request_write(XferStatus::Stall, 2),
                      USB_CAM_E_TRANSFER,
                      "slot 1: acknowledgement of chunk 1 of 5 failed (LIBUSB_ERROR_PIPE)"},
        PushFaultCase{"chunk_not_sent", Fault::request_write(XferStatus::Stall, 4),
                      USB_CAM_E_TRANSFER, "slot 1: chunk 2 of 5 not sent (LIBUSB_ERROR_PIPE)"},
        PushFaultCase{"acknowledgement_failed", Fault::ack_fail(XferStatus::IoError, 3),
                      USB_CAM_E_TRANSFER,
                      "slot 1: acknowledgement of chunk 3 of 5 failed (LIBUSB_ERROR_IO)"},
        PushFaultCase{"acknowledgement_short", Fault::ack_short(80, 2), USB_CAM_E_REFUSED,
                      "slot 1: acknowledgement of chunk 2 of 5 too short (8 bytes)"},
        PushFaultCase{"acknowledgement_miscounts", Fault::ack_count(100, 4), USB_CAM_E_REFUSED,
                      "slot 1: acknowledgement of chunk 4 of 5 counts 100 bytes, 16384 were "
                      "sent"}),
    rig::NamedByWhat());

TEST_F(PushFile, HostFileAndArgumentFailures) {
    EXPECT_EQ(usb_cam_push_file(1, dir_.path().c_str(), nullptr, nullptr, nullptr),
              USB_CAM_E_ARGUMENT);
    EXPECT_EQ(last_error(), "no file name to push");
    EXPECT_EQ(usb_cam_push_file(1, dir_.path().c_str(), "missing.bin", nullptr, nullptr),
              USB_CAM_E_HOST_FILE);
    EXPECT_EQ(last_error(), "open " + dir_.path() + "/missing.bin: No such file or directory");
    EXPECT_EQ(usb_cam_push_file(1, nullptr, std::string(300, 'n').c_str(), nullptr, nullptr),
              USB_CAM_E_ARGUMENT);
    EXPECT_EQ(usb_cam_push_file(3, dir_.path().c_str(), "fw.bin", nullptr, nullptr),
              USB_CAM_E_NO_CAMERA);
    EXPECT_EQ(last_error(), "slot 3: no camera (not found by the last scan)");
    EXPECT_TRUE(c().pushes().empty());
}

// A directory, a device or a FIFO is no file to push: refused before anything is sent. The old
// push keeps opening whatever the path names (/dev/zero is an empty push to it).
TEST_F(PushFile, WhatIsNoRegularFileSendsNothing) {
    ASSERT_EQ(::mkdir(dir_.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(dir_.file("pipe").c_str(), 0600), 0);
    for (const std::string& path :
         {dir_.file("sub"), std::string("/dev/zero"), dir_.file("pipe")}) {
        EXPECT_EQ(usb_cam_push_file(1, nullptr, path.c_str(), nullptr, nullptr),
                  USB_CAM_E_HOST_FILE)
            << path;
        EXPECT_EQ(usb_cam_last_error_code(), USB_CAM_E_HOST_FILE) << path;
    }
    settle();
    EXPECT_TRUE(c().pushes().empty()) << "nothing went out";
    EXPECT_TRUE(outs(c()).empty()) << "nothing went out";
    EXPECT_EQ(usb_cam_system_upgrade(1, nullptr, "/dev/zero"), 0);
    settle();
    EXPECT_EQ(c().pushes().size(), 1u) << "the old push is as it was";
}

// The file shrinks under the push (the host rewrites it after the first chunk).
TEST_F(PushFile, ShrinkingFileIsAHostFileFailure) {
    Progress p;
    const std::string path = dir_.file("fw.bin");
    p.on_call = [&] {
        if (p.calls.size() == 2) {
            EXPECT_EQ(::truncate(path.c_str(), kChunk + 100), 0);
        }
    };
    EXPECT_EQ(push(3 * kChunk, &p), USB_CAM_E_HOST_FILE);
    EXPECT_EQ(last_error(),
              "slot 1: chunk 2 of 3: the file gave 100 of 16384 bytes (did it shrink?)");
    EXPECT_EQ(chunks_sent(), 1u);
}

struct CancelCase {
    const char* what;
    int stop_at_call;  // 1: before the first chunk
    int result;
    size_t chunks_sent;
};
PRINTS_AS_WHAT(CancelCase)

class PushCancel : public PushFile, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(PushCancel, StopsBeforeTheNextChunk) {
    const CancelCase& k = GetParam();
    Progress p;
    p.stop_at_call = k.stop_at_call;
    EXPECT_EQ(push(4 * kChunk, &p), k.result);
    EXPECT_EQ(chunks_sent(), k.chunks_sent) << "nothing is sent after the cancel";
    EXPECT_EQ(p.calls.size(), static_cast<size_t>(k.stop_at_call));
    if (k.result == USB_CAM_E_CANCELLED) {
        EXPECT_NE(last_error().find("stopped by its progress callback"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, PushCancel,
    ::testing::Values(CancelCase{"before_the_first_chunk", 1, USB_CAM_E_CANCELLED, 0},
                      CancelCase{"after_chunk_2", 3, USB_CAM_E_CANCELLED, 2},
                      CancelCase{"after_the_last_chunk_changes_nothing", 5, USB_CAM_OK, 4}),
    rig::NamedByWhat());

// ---------------------------------------------------------------------------------------------
// Calls from inside the library's callbacks

TEST_F(PushFile, CallsFromInsideTheProgressCallbackReturnAtOnce) {
    Progress p;
    int capture = 0, count = 0, nested = 0, why_code = 0, frame = -2, frame_len = -2;
    std::string why;
    p.on_call = [&] {
        if (p.calls.size() == 2) {
            int v = 0;
            capture = usb_cam_set_capture(1);
            count = usb_cam_get_img_cnt(1, &v);
            nested = usb_cam_push_file(1, dir_.path().c_str(), "fw.bin", nullptr, nullptr);
            why = last_error();
            why_code = usb_cam_last_error_code();
            unsigned char bmp[16];
            frame_len = 77;
            frame = usb_cam_get_liveview_frame(1, bmp, &frame_len);
            usb_cam_func_exit();  // returns at once too, and frees nothing under the push
        }
    };
    EXPECT_EQ(push(3 * kChunk, &p), USB_CAM_OK);
    EXPECT_EQ(capture, -99);
    EXPECT_EQ(count, -99);
    EXPECT_EQ(nested, USB_CAM_E_BUSY);
    EXPECT_EQ(why, "slot 1: called from inside one of the library's callbacks on the same thread");
    EXPECT_EQ(why_code, USB_CAM_E_BUSY);
    // The old live-view export's "camera not reached": 0 and no frame, never the -1 that means
    // a working buffer is missing.
    EXPECT_EQ(frame, 0);
    EXPECT_EQ(frame_len, 0);
    EXPECT_EQ(c().pushes().size(), 1u);
    EXPECT_EQ(usb_cam_set_capture(1), 0) << "the library is still initialised and unlocked";
}

TEST_F(LogCallback, CallsFromInsideTheLogCallbackReturnAtOnce) {
    struct Reentering {
        std::vector<int> results;
        static void USB_CAM_CALL take(void* user, int, const char*) {
            auto* self = static_cast<Reentering*>(user);
            int slots[5];
            self->results.push_back(usb_cam_set_capture(1));
            self->results.push_back(usb_cam_scan_devices(slots));
            self->results.push_back(usb_cam_func_init());
        }
    } r;
    usb_cam_set_debug_level(3);
    usb_cam_set_log_callback(&Reentering::take, &r);
    EXPECT_EQ(usb_cam_set_capture(1), 0);
    usb_cam_set_log_callback(nullptr, nullptr);
    ASSERT_FALSE(r.results.empty());
    for (size_t i = 0; i < r.results.size(); i += 3) {
        EXPECT_EQ(r.results[i], -99);
        EXPECT_EQ(r.results[i + 1], 0);
        EXPECT_EQ(r.results[i + 2], -1);
    }
}

}  // namespace
