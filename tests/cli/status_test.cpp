// scan, info, exposure, dirs and log (tools/usbcam/status_cmds.cpp): what the cameras report
// about themselves. The faults hunted: a value of another camera, or an unanswered read shown as
// 0; a listing out of order; a log saved badly or a full disk blamed on the camera.
#include "cli/support.h"

namespace cli_test {
namespace {

// The three versions differ, so a row built from another camera's reply would fail here. Images
// and free pictures add up to 2000 in each row: 4 + 1996.
TEST_F(Cli, ScanShowsWhatEachCameraReports) {
    const Result r = sim({"--cameras", "3", "--images", "4", "scan"});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "SLOT  MODEL      VERSION  IMAGES  FREE\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "1     UCAM-S200  2.1.0    4       1996\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "2     UCAM-S200  2.2.0    4       1996\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "3     UCAM-S200  2.1.3    4       1996\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "3 cameras found")) << r.out;
    // A clean scan must leave stderr empty, not just exit 0.
    EXPECT_EQ(r.err, "");
}

// Slot 2 is asked for while slot 1 is also connected. 2.2.0 is the version the scan test expects
// for slot 2, so an answer taken from the first camera would show.
TEST_F(Cli, InfoShowsEveryStatusValueOfTheNamedCamera) {
    const Result r = sim({"--cameras", "2", "info", "2"});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "slot 2\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "slot 1")) << r.out;
    // No --images is passed, so 6 is the simulator's own default, and 1994 free again makes 2000.
    // Each entry is looked for on its own, so the order of the lines is not checked.
    for (const char* line : {"  version        2.2.0", "  camera type    1", "  images         6",
                             "  free pictures  1994", "  image ready    1", "  msh count      0",
                             "  exposure       4000 100"}) {
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    }
}

// The exposure calls report nothing: the program tells an unanswered read itself.
TEST_F(Cli, UnansweredReadsAreUnknownNotZero) {
    // Only slot 2 is silent. The exact match on stdout shows both that slot 1 is still reported
    // and that slot 2 gets no exposure line at all, while the exit code still turns to 1.
    const Result e = virt(2, {"--virtual-fault", "2:silent", "exposure", "all"});
    EXPECT_EQ(e.code, 1) << describe(e);
    EXPECT_EQ(e.out, "slot 1: exposure 4000 100\n");
    EXPECT_EQ(e.err,
              "usbcam: slot 2: the camera did not answer the exposure read: reply to command " +
                  std::to_string(usb_cam::CMD_GET_EXPOSURE_2) +
                  " timed out (LIBUSB_ERROR_TIMEOUT)\n");
    // One unanswered value does not suppress the listing: info prints "?" in its place and exits
    // 1.
    const Result info = virt(2, {"--virtual-fault", "2:silent", "info", "2"});
    EXPECT_EQ(info.code, 1) << describe(info);
    EXPECT_TRUE(contains(info.out, "  exposure       ?\n")) << info.out;
}

// HIGH and LOW are the upper and lower 16 bits of the entry: 0x00660032 gives 0x66 = 102 and 0x32
// = 50. The low halves add up to the images asked for: 100 + 100 + 50 = 250.
TEST_F(Cli, DirsListsEntriesSorted) {
    const Result r = sim({"--images", "250", "dirs", "1"});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(r.out,
              "slot 1: 3 directory entries\n"
              "  ENTRY       HIGH  LOW\n"
              "  0x00640064  100   100\n"
              "  0x00650064  101   100\n"
              "  0x00660032  102   50\n");
    // An empty camera is a success with wording of its own, unlike a camera that does not answer.
    const Result none = sim({"--images", "0", "dirs", "1"});
    EXPECT_EQ(none.code, 0) << describe(none);
    EXPECT_EQ(none.out, "slot 1: no directory entries\n");
    // The muted camera comes first, so slot 2's listing proves that the run goes on after a
    // failure.
    const Result silent = sim({"--cameras", "2", "--mute", "1", "dirs", "all"});
    EXPECT_EQ(silent.code, 1) << describe(silent);
    EXPECT_TRUE(contains(silent.err, "slot 1: the camera did not answer (-2)")) << silent.err;
    EXPECT_TRUE(contains(silent.out, "slot 2: 1 directory entry\n")) << silent.out;
}

TEST_F(Cli, LogIsSavedOrTheFailureNamed) {
    const std::string path = tmp_.file("cam2.log");
    // The old content is long so that a log written over it without truncation would leave a tail
    // of x, and the size read back would then differ from the size reported.
    rig::write_file(path, std::vector<uint8_t>(10000, 'x'));  // replaced
    const Result r = sim({"--cameras", "2", "log", "2", path});
    ASSERT_EQ(r.code, 0) << describe(r);
    const auto log = bytes_of(path);
    const std::string text(log.begin(), log.end());
    // rfind with position 0 can match only at the start, so this checks that the log begins with
    // the boot line.
    EXPECT_EQ(text.rfind("[   0.000] UCAM-S200 boot, firmware 2.2.0\n", 0), 0u) << text;
    EXPECT_TRUE(contains(text, "slot 2\n")) << text;
    EXPECT_EQ(r.out, "slot 2: log saved to " + path + " (" + std::to_string(log.size()) + " B)\n");

    // The library's words for the host file: what it did to it and what the system said.
    const Result bad = sim({"log", "1", tmp_.file("missing-dir/cam.log")});
    // A host file that cannot be opened gives 4; a camera that sends no log gives 1, as checked
    // next.
    EXPECT_EQ(bad.code, 4) << describe(bad);
    EXPECT_EQ(bad.err, "usbcam-sim: cannot open " + tmp_.file("missing-dir/cam.log") +
                           ": No such file or directory\n");
    const Result silent = sim({"--mute", "1", "log", "1", tmp_.file("silent.log")});
    EXPECT_EQ(silent.code, 1) << describe(silent);
    EXPECT_TRUE(contains(silent.err, "slot 1: the camera sent no log (-4): reply to command " +
                                         std::to_string(usb_cam::CMD_GET_LOG_FILE) +
                                         " failed (LIBUSB_ERROR_PIPE)\n"))
        << silent.err;
    EXPECT_FALSE(rig::file_exists(tmp_.file("silent.log")));
}

// A log the disk cannot take: exit 4, the absolute path and the system's reason, no file left.
TEST_F(Cli, LogOnAFullDiskNamesThePathAndTheReason) {
    struct Case {
        // Shell commands that set the conditions for the run; "true" changes nothing.
        std::string limit;
        std::string file;  // as given
        std::string path;  // as told
        std::string reason;
    };
    // /dev/full refuses each write for lack of space. Under ulimit -f 0 a regular file cannot
    // grow, and the write raises SIGXFSZ, which by default ends the process, so the expected
    // message also shows that the program outlives the signal. The last case changes directory
    // first, so that rel.log must be reported by its absolute path.
    const std::vector<Case> cases = {
        {"true", "/dev/full", "/dev/full", "No space left on device"},
        {"ulimit -f 0", tmp_.file("cam.log"), tmp_.file("cam.log"), "File too large"},
        {"ulimit -f 0; cd '" + tmp_.path() + "'", "rel.log", tmp_.file("rel.log"),
         "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Result r = virt_limited(c.limit, 1, {"log", "1", c.file});
        EXPECT_EQ(r.code, 4) << describe(r);
        EXPECT_EQ(r.err, "usbcam: cannot write " + c.path + ": " + c.reason + "\n");
        EXPECT_EQ(r.out, "");
        // /dev/full is a device that exists whatever the program does, so only the regular files
        // can show that nothing was left behind.
        if (c.path != "/dev/full") {
            EXPECT_FALSE(rig::file_exists(c.path));
        }
    }
}

}  // namespace
}  // namespace cli_test
