// clean, prepare and the command table's rows (tools/usbcam/control_cmds.cpp): one command to
// each camera named. The faults hunted: a command sent to the wrong camera or with its arguments
// swapped or dropped; a table row no subcommand reaches; a silent camera that fails the others;
// cleaning everything without asking a person at a terminal.
#include "cli/support.h"

namespace cli_test {
namespace {

TEST_F(Cli, ControlCommandsReachOnlyTheNamedCamera) {
    struct Case {
        std::vector<std::string> args;
        int camera;
        std::vector<std::string> sent;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"capture", "2"}, 2, {"set 1 value 0"}, "slot 2: capture: done"},
        {{"format", "3", "--yes"}, 3, {"set 24 value 1"}, "slot 3: format card: done"},
        {{"reboot", "1"}, 1, {"set 22 value 0"}, "slot 1: reboot: sent"},
        {{"shutdown", "2"}, 2, {"set 15 value 0"}, "slot 2: shut down: sent"},
        {{"clean", "1", "--yes"}, 1, {"set 20 value 0"}, "slot 1: clean all images: done"},
        {{"clean", "3", "--image", "12", "--yes"}, 3, {"set 20 value 12"}, "clean image 12: done"},
        {{"clean", "2", "--from", "5", "--count", "3", "--yes"},
         2,
         {"set 20 value 0 payload 05000000 03"},
         "clean 3 images from 5: done"},
        {{"prepare", "3", "7", "513", "-1"},
         3,
         {"set 26 value 7", "set 16 value 7 payload 01020000 ffffff"},
         "prepare images 7 (513, -1): done"},
        {{"host-link", "2", "1"}, 2, {"set 25 value 1"}, "host link 1: done"},
        {{"msh", "param", "1", "4"}, 1, {"set 27 value 4"}, "msh param 4: done"},
        {{"msh", "save", "3", "2"}, 3, {"set 28 value 2"}, "msh save 2: done"},
        {{"msh", "count", "2", "9"}, 2, {"set 30 value 9"}, "msh count 9: done"},
        {{"exposure", "1", "500", "-60"},
         1,
         {"set 3 value 500", "set 4 value -60"},
         "slot 1: exposure set to 500 -60; the camera reports 500 -60"},
    };
    for (const Case& c : cases) {
        const Result r = traced(3, c.args);
        EXPECT_EQ(r.code, 0) << c.args[0] << "\n" << describe(r);
        EXPECT_TRUE(contains(r.out, c.said)) << c.args[0] << "\n" << r.out;
        for (int cam = 1; cam <= 3; ++cam) {
            const auto got = trace_of(r, cam);
            EXPECT_EQ(got, cam == c.camera ? c.sent : std::vector<std::string>{})
                << c.args[0] << " camera " << cam;
        }
    }
}

// Every export the command table makes reaches the cameras through usbcam: a set row through a
// subcommand that puts its code and value on the wire, a read row through a line of info.
TEST_F(Cli, EveryExportTheTableMakesIsReachable) {
    const Result info = sim({"info", "1"});
    ASSERT_EQ(info.code, 0) << describe(info);
    for (const usb_cam::CommandRow& row : usb_cam::COMMANDS) {
        SCOPED_TRACE(std::string(row.name) + " (" + row.exports + ")");
        const bool set =
            row.shape == usb_cam::CmdShape::SetFixed || row.shape == usb_cam::CmdShape::SetValue;
        const bool read =
            row.shape == usb_cam::CmdShape::GetNumber || row.shape == usb_cam::CmdShape::GetString;
        if (set) {
            const usbcam::TableSubcommand* sub = nullptr;
            for (const usbcam::TableSubcommand& t : usbcam::kTableSubcommands) {
                sub = t.code == row.code ? &t : sub;
            }
            if (sub == nullptr) {
                ADD_FAILURE() << "no usbcam subcommand sends it";
                continue;
            }
            std::vector<std::string> args;
            if (sub->group[0] != '\0') {
                args.push_back(sub->group);
            }
            args.insert(args.end(), {sub->name, "1"});
            const bool valued = row.shape == usb_cam::CmdShape::SetValue;
            if (valued) {
                args.push_back("7");
            }
            if (row.code == usb_cam::CMD_SET_FORMAT_CARD) {
                args.push_back("--yes");  // it destroys what the camera holds
            }
            const Result r = traced(1, args);
            EXPECT_EQ(r.code, 0) << describe(r);
            EXPECT_EQ(trace_of(r, 1),
                      std::vector<std::string>{"set " + std::to_string(row.code) + " value " +
                                               std::to_string(valued ? 7 : row.fixed)});
        } else if (read) {
            const usbcam::InfoRead* line = usbcam::info_read(row.code);
            if (line == nullptr) {
                ADD_FAILURE() << "no line of usbcam info reads it";
                continue;
            }
            EXPECT_TRUE(contains(info.out, std::string("\n  ") + line->label + " ")) << info.out;
        }
    }
}

TEST_F(Cli, AllSendsToEveryCamera) {
    const Result r = traced(3, {"capture", "all"});
    ASSERT_EQ(r.code, 0) << describe(r);
    for (int cam = 1; cam <= 3; ++cam) {
        EXPECT_EQ(trace_of(r, cam), std::vector<std::string>{"set 1 value 0"}) << cam;
        EXPECT_TRUE(contains(r.out, "slot " + std::to_string(cam) + ": capture: done"));
    }
}

// A camera that stops answering fails its own command; the others still get theirs.
TEST_F(Cli, SilentCameraFailsItsCommandOnly) {
    const Result r = traced(3, {"--mute", "2", "format", "all", "--yes"});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "usbcam-sim: slot 2: format card: the camera did not answer (-2)"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "slot 1: format card: done")) << r.out;
    EXPECT_TRUE(contains(r.out, "slot 3: format card: done")) << r.out;
    EXPECT_FALSE(contains(r.out, "slot 2: format card: done")) << r.out;
    EXPECT_EQ(trace_of(r, 3), std::vector<std::string>{"set 24 value 1"});

    const Result scan = sim({"--cameras", "3", "--mute", "2", "scan"});
    EXPECT_EQ(scan.code, 1) << describe(scan);
    EXPECT_TRUE(contains(scan.out, "2     ?          ?        ?       ?")) << scan.out;
    EXPECT_TRUE(contains(scan.err, "slot 2: the camera did not answer (-2)")) << scan.err;
}

TEST_F(Cli, ReadsShowWhatTheCameraHolds) {
    const Result e = sim({"--cameras", "2", "exposure", "all"});
    ASSERT_EQ(e.code, 0) << describe(e);
    EXPECT_TRUE(contains(e.out, "slot 1: exposure 4000 100\nslot 2: exposure 4000 100\n")) << e.out;
    const Result m = sim({"msh", "count", "1"});
    ASSERT_EQ(m.code, 0) << describe(m);
    EXPECT_EQ(m.out, "slot 1: msh count 0\n");
    const Result silent = sim({"--cameras", "2", "--mute", "2", "msh", "count", "2"});
    EXPECT_EQ(silent.code, 1) << describe(silent);
    EXPECT_TRUE(contains(silent.err, "slot 2: msh count: the camera did not answer (-2)"));
}

// clean with no image named asks first when its input is a terminal; only a yes cleans, and
// --yes (or naming the images) cleans without asking.
TEST_F(VirtualFolder, CleanAllAsksOnATerminal) {
    struct Case {
        std::vector<std::string> args;
        std::string answer;  // typed once the question is out; "" asks nothing
        std::string question;
        int code;
        size_t left[2];  // images left on camera 1 and 2
    };
    const std::string no = "usbcam: nothing cleaned (--yes cleans without asking)\n";
    const std::vector<Case> cases = {
        {{"clean", "1"}, "n\n", "clean all images of slot 1? [y/N] ", 1, {3, 3}},
        {{"clean", "all"}, "\n", "clean all images of slots 1, 2? [y/N] ", 1, {3, 3}},
        {{"clean", "2"}, "y\n", "clean all images of slot 2? [y/N] ", 0, {3, 0}},
        {{"clean", "all", "--yes"}, "", "", 0, {0, 0}},
        {{"clean", "1", "--image", "2"}, "y\n", "clean image 2 of slot 1? [y/N] ", 0, {2, 3}},
        // format asks as clean does, and empties the camera's folder
        {{"format", "2"}, "n\n", "format the card (every image goes) of slot 2? [y/N] ", 1, {3, 3}},
        {{"format", "2"}, "y\n", "format the card (every image goes) of slot 2? [y/N] ", 0, {3, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "") + " answered '" +
                     c.answer + "'");
        std::filesystem::remove_all(tmp_.file("cams"));
        std::filesystem::remove_all(tmp_.file("src"));
        SetUp();  // three images on each camera again
        Terminal t;
        std::vector<std::string> args = {"--virtual", "2", "--virtual-dir", tmp_.file("cams")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child child(USBCAM_BIN, args, -1, t.slave);
        t.close_slave();
        if (c.answer.empty()) {
            t.close_master();  // a question now would read no answer, and clean nothing
        } else {
            ASSERT_TRUE(child.read_err_until(
                [&](const std::string& err) { return contains(err, c.question); }));
            ASSERT_EQ(write(t.master, c.answer.data(), c.answer.size()),
                      static_cast<ssize_t>(c.answer.size()));
        }
        const Result r = child.finish();
        EXPECT_EQ(r.code, c.code) << describe(r);
        const std::string refused =
            c.args[0] == "format" ? "usbcam: nothing formatted (--yes formats without asking)\n"
                                  : no;
        EXPECT_EQ(r.err, c.code == 0 ? c.question : c.question + refused);
        EXPECT_EQ(files_under(folder(1)), c.left[0]);
        EXPECT_EQ(files_under(folder(2)), c.left[1]);
    }
}

}  // namespace
}  // namespace cli_test
