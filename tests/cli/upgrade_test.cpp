// upgrade (tools/usbcam/upgrade.cpp). The faults hunted: a firmware pushed without (or
// against) its verdict; a file that is no firmware pushed; a push whose failure goes unnoticed;
// a push cut short by one Ctrl-C, or not stopped cleanly (and its state reported) by two.
#include "cli/support.h"

namespace cli_test {
namespace {

class Upgrade : public Cli {
  protected:
    void SetUp() override {
        fw_ = tmp_.file("fw.bin");
        image_ = firmware("UCAM-S200", "2.1.3", 1, 40000);  // 3 chunks
        rig::write_file(fw_, image_);
    }
    std::string fw_;
    std::vector<uint8_t> image_;
};

TEST_F(Upgrade, CheckOnlyReportsEachVerdictAndPushesNothing) {
    const Result r = traced(3, {"upgrade", "all", fw_, "--check-only"});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(contains(
        r.out,
        "firmware " + fw_ + ": model UCAM-S200, version 2.1.3, function number 1, 39.1 KiB\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "slot 1: camera UCAM-S200 2.1.0: upgrade (the firmware is newer)"));
    EXPECT_TRUE(
        contains(r.out, "slot 2: camera UCAM-S200 2.2.0: downgrade (the firmware is older)"));
    EXPECT_TRUE(contains(r.out, "slot 3: camera UCAM-S200 2.1.3: no upgrade (")) << r.out;
    for (int cam = 1; cam <= 3; ++cam) {
        EXPECT_TRUE(trace_of(r, cam).empty()) << cam;
    }
}

TEST_F(Upgrade, PushesOnlyAnUpgradeUnlessForced) {
    const Result up = traced(3, {"upgrade", "1", fw_});
    ASSERT_EQ(up.code, 0) << describe(up);
    EXPECT_EQ(trace_of(up, 1),
              std::vector<std::string>{"push \"fw.bin\" 40000 of 40000 bytes complete"});
    // Progress counts the bytes the camera acknowledged: none once the header and name block
    // are out, then 16 KiB, 32 KiB and all of it, a line each quarter passed.
    EXPECT_TRUE(contains(up.out,
                         "slot 1: sent 0% (0 B)\nslot 1: sent 40% (16.0 KiB)\n"
                         "slot 1: sent 81% (32.0 KiB)\nslot 1: sent 100% (39.1 KiB)\n"))
        << up.out;
    EXPECT_TRUE(contains(up.out, "slot 1: pushed fw.bin (39.1 KiB) in ")) << up.out;
    EXPECT_FALSE(contains(up.out + up.err, "transfer_cnt"))
        << "the library's lines stay hidden at level 0";

    const Result down = traced(3, {"upgrade", "2", fw_});
    EXPECT_EQ(down.code, 1) << describe(down);
    EXPECT_TRUE(contains(down.err,
                         "slot 2: not pushed: downgrade (the firmware is older); "
                         "--force pushes it anyway"))
        << down.err;
    EXPECT_TRUE(trace_of(down, 2).empty());

    const Result forced = traced(3, {"upgrade", "2", fw_, "--force"});
    ASSERT_EQ(forced.code, 0) << describe(forced);
    EXPECT_EQ(trace_of(forced, 2),
              std::vector<std::string>{"push \"fw.bin\" 40000 of 40000 bytes complete"});

    // For all: the upgrade goes where it is one; the other cameras are skipped, no failure.
    const Result all = traced(3, {"upgrade", "all", fw_});
    EXPECT_EQ(all.code, 0) << describe(all);
    EXPECT_EQ(trace_of(all, 1).size(), 1u);
    EXPECT_TRUE(trace_of(all, 2).empty());
    EXPECT_TRUE(trace_of(all, 3).empty());
    EXPECT_TRUE(contains(all.out, "slot 2: skipped\n")) << all.out;
    EXPECT_TRUE(contains(all.out, "slot 3: skipped\n")) << all.out;
}

TEST_F(Upgrade, UnsuitableFirmwareIsNotPushed) {
    rig::write_file(fw_, firmware("OTHER-CAM", "9.0.0", 1));
    const Result r = traced(1, {"upgrade", "1", fw_});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_TRUE(contains(r.out, "slot 1: camera UCAM-S200 2.1.0: no upgrade")) << r.out;
    EXPECT_TRUE(trace_of(r, 1).empty());
}

TEST_F(Upgrade, UnreadableFirmwareIsExitFour) {
    const Result missing = traced(1, {"upgrade", "1", tmp_.file("none.bin")});
    EXPECT_EQ(missing.code, 4) << describe(missing);
    EXPECT_TRUE(contains(missing.err,
                         "cannot read " + tmp_.file("none.bin") + ": No such file or directory"))
        << missing.err;
    const Result dir = traced(1, {"upgrade", "1", tmp_.path(), "--check-only"});
    EXPECT_EQ(dir.code, 4) << describe(dir);
    EXPECT_TRUE(contains(dir.err, "Is a directory")) << dir.err;
    EXPECT_TRUE(trace_of(missing, 1).empty());
}

// A push that fails says why, and what the camera was left holding.
TEST_F(Upgrade, AFailedPushIsAFailure) {
    const Result r = traced(2, {"--fail-push", "2", "upgrade", "2", fw_, "--force"});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_TRUE(contains(r.err,
                         "usbcam-sim: slot 2: the push failed: acknowledgement of chunk 1 of 3 "
                         "failed (LIBUSB_ERROR_PIPE); the camera acknowledged 0 of 3 chunks (0 B "
                         "of 39.1 KiB) and holds an incomplete push of fw.bin\n"))
        << r.err;
    EXPECT_FALSE(contains(r.out, "pushed fw.bin")) << r.out;
    // The camera received the one chunk it did not acknowledge.
    EXPECT_EQ(trace_of(r, 2),
              std::vector<std::string>{"push \"fw.bin\" 16384 of 40000 bytes incomplete"});
}

// A camera that does not answer is not judged "no upgrade" as if the file did not suit it.
TEST_F(Upgrade, SilentCameraIsAFailureNotAVerdict) {
    const Result r = traced(2, {"--mute", "2", "upgrade", "all", fw_, "--check-only"});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "slot 2: verdict unknown: the camera did not answer (-2)"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "slot 1: camera UCAM-S200 2.1.0: upgrade")) << r.out;
    EXPECT_FALSE(contains(r.out, "slot 2: camera")) << r.out;
}

TEST_F(Upgrade, DebugLevelTwoShowsTheLibrarysOwnProgress) {
    const Result r = traced(1, {"--debug", "2", "upgrade", "1", fw_});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(contains(r.err, "transfer_cnt = 3\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "send done: 100%\n")) << r.err;
    EXPECT_TRUE(contains(r.out, "slot 1: sent 100% (39.1 KiB)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "slot 1: pushed fw.bin")) << r.out;
}

// On a terminal the push's progress is one line redrawn in place, over the bytes acknowledged.
TEST_F(Upgrade, PushDrawsAProgressBarOnATerminal) {
    const Result r = on_terminal({"upgrade", "1", fw_});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(contains(r.out,
                         "\r\x1b[Kslot 1 [############------------------] 40%  16.0 KiB "
                         "of 39.1 KiB"))
        << r.out;
    EXPECT_TRUE(contains(r.out,
                         "\r\x1b[Kslot 1 [##############################] 100%  39.1 "
                         "KiB of 39.1 KiB\r\nslot 1: pushed fw.bin"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "sent 40%")) << "no plain lines on a terminal";
}

TEST_F(Cli, FilesThatAreNotFirmwareAreRefused) {
    const std::string shortf = tmp_.file("short.bin");
    rig::write_file(shortf, std::vector<uint8_t>(500, 0x41));
    const std::string binary = tmp_.file("binary.bin");
    auto fw = firmware("UCAM-S200", "2.1.3", 1, 4000);
    fw[21] = 0x01;
    rig::write_file(binary, fw);
    const std::string empty = tmp_.file("empty.bin");
    rig::write_file(empty, {});
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"upgrade", "1", shortf},
         4,
         shortf + " is not a firmware file: 500 bytes, shorter than the 1220-byte header\n"},
        {{"upgrade", "all", shortf}, 4, shortf + " is not a firmware file: 500 bytes"},
        {{"upgrade", "2", binary, "--check-only"},
         4,
         binary + " is not a firmware file: its model field is not text"},
        {{"upgrade", "1", empty, "--force"}, 4, empty + " is empty: there is nothing to push"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const Result r = virt(2, c.args);
        EXPECT_EQ(r.code, c.code) << describe(r);
        EXPECT_TRUE(contains(r.err, "usbcam: " + c.said)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // --force pushes a short file: the camera stores it, and it was its owner's choice.
    const Result forced = virt(1, {"upgrade", "1", shortf, "--force"});
    EXPECT_EQ(forced.code, 0) << describe(forced);
    EXPECT_TRUE(contains(forced.out, "slot 1: pushed short.bin")) << forced.out;
}

// Ctrl-C during a push. The file has 2048 chunks, so the push runs for seconds after the first
// progress line, long after the signals sent once it appeared.
class UpgradeCtrlC : public Cli {
  protected:
    static constexpr int kChunks = 2048;
    void SetUp() override {
        fw_ = tmp_.file("big.bin");
        rig::write_file(fw_, firmware("UCAM-S200", "2.1.3", 1, size_t{kChunks} * 16384));
    }
    // Starts the push and waits until the camera has the header and name block.
    std::unique_ptr<Child> start() {
        auto c = std::make_unique<Child>(USBCAM_SIM_BIN,
                                         std::vector<std::string>{"--trace", "upgrade", "1", fw_});
        EXPECT_TRUE(c->read_until(
            [](const std::string& out) { return contains(out, "slot 1: sent 0% (0 B)\n"); }));
        return c;
    }
    std::string fw_;
};

// The first Ctrl-C says the push goes on, and it does, to the last chunk.
TEST_F(UpgradeCtrlC, OneCtrlCLetsThePushFinish) {
    auto c = start();
    ASSERT_EQ(signal_child(c->pid(), SIGINT), 0);
    const Result r = c->finish();
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(contains(r.err, "\nfinishing the firmware push (Ctrl-C again to abandon it)\n"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "slot 1: sent 100% (32.00 MiB)\nslot 1: pushed big.bin")) << r.out;
    EXPECT_EQ(trace_of(r, 1),
              std::vector<std::string>{"push \"big.bin\" 33554432 of 33554432 bytes complete"});
}

// The second stops the push before its next chunk and reports the camera's state as the camera
// has it: the chunks it acknowledged, and nothing sent after them.
TEST_F(UpgradeCtrlC, TwoCtrlCsAbandonThePushBetweenChunks) {
    auto c = start();
    ASSERT_EQ(signal_child(c->pid(), SIGINT), 0);
    ASSERT_TRUE(c->read_err_until(
        [](const std::string& err) { return contains(err, "Ctrl-C again to abandon it)\n"); }));
    ASSERT_EQ(signal_child(c->pid(), SIGINT), 0);
    const Result r = c->finish();
    EXPECT_EQ(r.code, 130) << describe(r);
    EXPECT_TRUE(contains(r.err, "\nabandoning the firmware push after this chunk\n")) << r.err;
    const std::regex said(
        "usbcam-sim: slot 1: the push was abandoned at Ctrl-C: push stopped by its progress "
        "callback before chunk ([0-9]+) of 2048; the camera acknowledged ([0-9]+) of 2048 chunks "
        "\\([0-9.]+ (B|KiB|MiB) of 32\\.00 MiB\\) and holds an incomplete push of big\\.bin\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, said)) << r.err;
    const int acked = std::stoi(m[2]);
    EXPECT_EQ(std::stoi(m[1]), acked + 1);
    EXPECT_LT(acked, kChunks);
    EXPECT_EQ(trace_of(r, 1),
              std::vector<std::string>{"push \"big.bin\" " + std::to_string(acked * 16384) +
                                       " of 33554432 bytes incomplete"});
    EXPECT_FALSE(contains(r.out, "pushed big.bin")) << r.out;
}

}  // namespace
}  // namespace cli_test
