// The program as a whole: the command line and its help, the real usbcam on a machine
// without cameras, the library's log, failures that carry the library's reason, one JSON document
// from every subcommand, host files that cannot be written, and lines drawn on a terminal.
// The faults hunted: a wrong command line taken or refused without a reason; help missing on a
// level; a failure that exits 0 or says nothing; JSON broken by log lines or progress; a host
// failure blamed on the camera; a line drawn in place that runs past the terminal; usbcam
// linking the simulator; a child ended by a signal that does not say which, or a signal sent to
// a group instead of one child.
#include <gtest/gtest-spi.h>

#include "cli/support.h"

namespace cli_test {
namespace {

// A child ended by a signal says which, and who it was: the report a stray Ctrl-C leaves. The
// child starts with SIGINT at its default action even when this test ignores it, as a shell's
// background job does.
TEST(ChildProcess, ASignalDeathIsReportedWithItsSenderCandidates) {
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGINT ignored in the test" : "SIGINT at its default");
        struct sigaction ign {
        }, saved{};
        ign.sa_handler = ignored ? SIG_IGN : SIG_DFL;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGINT, &ign, &saved);
        const Result r = run("/bin/sh", {"-c", "echo started; kill -INT $$; echo survived"});
        sigaction(SIGINT, &saved, nullptr);
        EXPECT_EQ(r.code, 130) << describe(r);
        EXPECT_EQ(r.signal, SIGINT);
        EXPECT_EQ(r.out, "started\n");
        const std::string said = describe(r);
        EXPECT_TRUE(contains(said, "killed by signal 2, Interrupt; child pid " +
                                       std::to_string(r.pid) + " in process group " +
                                       std::to_string(getpgrp())))
            << said;
        // The shell signalled itself: nothing this process sent went to that pid.
        EXPECT_TRUE(contains(said, "signals this test sent:")) << said;
        for (const auto& [pid, sig] : signals_sent()) {
            EXPECT_NE(pid, r.pid) << sig;
        }
    }
    // Never this test's own group, nor every process.
    for (pid_t none : {0, -1}) {
        int sent = 0;
        EXPECT_NONFATAL_FAILURE(sent = signal_child(none, SIGINT), "no child to signal");
        EXPECT_EQ(sent, -1);
    }
}

// Every camera command fails the same clear way when no camera answers the scan.
TEST_F(Cli, NoCameraFoundIsExitThree) {
    const std::string dir = tmp_.file("out");
    const std::vector<std::vector<std::string>> commands = {
        {"scan"}, {"info", "all"}, {"capture", "1"}, {"pull", "1", dir}, {"log", "1", dir}};
    for (const auto& cmd : commands) {
        std::vector<std::string> args = {"--cameras", "0"};
        args.insert(args.end(), cmd.begin(), cmd.end());
        const Result r = sim(args);
        EXPECT_EQ(r.code, 3) << cmd[0] << "\n" << describe(r);
        EXPECT_EQ(r.err, "usbcam-sim: no camera found\n") << cmd[0];
    }
}

// On this machine there is no camera: the real program must say so and fail, and it must not
// carry the simulator.
TEST_F(Cli, RealUsbcamReportsNoCameraAndLinksNoSimulator) {
    const Result r = run(USBCAM_BIN, {"scan"});
    EXPECT_NE(r.code, 0) << describe(r);
    EXPECT_TRUE(contains(r.err, "usbcam: no camera found") ||
                contains(r.err, "usbcam: cannot start USB"))
        << describe(r);
    const Result ldd = run("/usr/bin/ldd", {USBCAM_BIN});
    ASSERT_EQ(ldd.code, 0) << describe(ldd);
    EXPECT_TRUE(contains(ldd.out, "libusb_cam.so")) << ldd.out;
    EXPECT_FALSE(contains(ldd.out, "umockdev")) << ldd.out;
}

// The library's log goes to stderr, whole lines in the library's order; stdout keeps usbcam's
// own output alone.
TEST_F(Cli, DebugLevelShowsTheLibraryLogOnStderr) {
    const Result quiet = sim({"scan"});
    EXPECT_FALSE(contains(quiet.out + quiet.err, "init OK")) << describe(quiet);
    const Result loud = sim({"--debug", "2", "scan"});
    ASSERT_EQ(loud.code, 0) << describe(loud);
    EXPECT_EQ(loud.err.rfind("init OK !\n", 0), 0u) << loud.err;
    EXPECT_TRUE(std::regex_search(loud.err, std::regex("\n[0-9]+# sn is 1\n"))) << loud.err;
    EXPECT_TRUE(contains(loud.err, "exit OK !\n")) << loud.err;
    EXPECT_EQ(loud.out, quiet.out);
}

TEST_F(Cli, WrongCommandLinesAreRefusedWithAReason) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;  // in stderr
    };
    const std::string fw = tmp_.file("fw.bin");
    const std::vector<Case> cases = {
        {{"capture", "7"}, 2, "'7' is not a slot number from 1 to 5, a list (1,3,5), a range"},
        {{"capture", "0"}, 2, "'0' is not a slot number"},
        {{"capture", "x"}, 2, "'x' is not a slot number"},
        {{"capture", "3-1"}, 2, "'3-1' is not a slot number"},
        {{"capture", "1,,2"}, 2, "'1,,2' is not a slot number"},
        {{"capture", "4"}, 3, "no camera in slot 4 (cameras found in slots 1, 2, 3)"},
        {{"capture", "2-4"}, 3, "no camera in slot 4 (cameras found in slots 1, 2, 3)"},
        {{"log", "1,2", "x.log"}, 2, "'1,2' is not a slot number from 1 to 5\n"},
        {{"liveview", "1"}, 2, "--output or --stdout is required"},
        {{"liveview", "1", "-o", tmp_.file("x.jpg")}, 2, "the file must end in .bmp or .png"},
        {{"liveview", "1", "--format", "bmp", "-o", "x.bmp"}, 2, "--format requires --stdout"},
        {{"exposure", "1", "5"}, 2, "exposure takes two values (E1 E2), or none"},
        {{"exposure", "1", "5", "6", "7"}, 2, ""},
        {{"pull", "1"}, 2, "dir is required"},
        {{"pull", "1", "d", "--as", "raw"}, 2, "raw"},
        {{"pull", "1", "d", "--count", "-1"}, 2, "'-1' is not a count (0 or more)\n"},
        {{"pull", "1", "d", "--from", "3", "--to", "2"}, 2, "--to 2 comes before --from 3"},
        {{"pull", "1", "d", "--overwrite", "--skip-existing"}, 2, "excludes"},
        {{"capture", "1", "--interval", "1"}, 2, "--frames"},
        {{"clean", "1", "--image", "3", "--from", "2"}, 2, "excludes"},
        {{"clean", "1", "--count", "2"}, 2, "--count needs --from"},
        {{"upgrade", "1", fw, "--check-only", "--force"}, 2, "excludes"},
        {{"msh"}, 2, "subcommand"},
        {{"msh", "bogus"}, 2, "unknown subcommand 'msh bogus'\n"},
        {{"bogus"}, 2, "unknown subcommand 'bogus'"},
        {{"--debug", "9", "scan"}, 2, "--debug: Value 9 not in range 0 to 3"},
        {{"--virtual-fault", "2:loud", "scan"}, 2, "--virtual-fault 2:loud: not SLOT:unplug"},
        {{"--virtual-fault", "5:silent", "scan"}, 2, "no virtual camera in slot 5"},
        {{}, 2, "subcommand"},
    };
    for (const Case& c : cases) {
        const Result r = virt(3, c.args);
        std::string shown;
        for (auto& a : c.args) {
            shown += a + " ";
        }
        EXPECT_EQ(r.code, c.code) << shown << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, c.message)) << shown << "\n" << describe(r);
        EXPECT_TRUE(r.err.rfind("usbcam: ", 0) == 0) << shown << "\n" << describe(r);
    }
    // The options of usbcam-sim's own are checked against its cameras.
    for (const auto& [args, message] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--mute", "4", "scan"}, "--mute 4: there are only 3 virtual cameras"},
             {{"--unplug", "5", "scan"}, "--unplug 5: there are only 3 virtual cameras"}}) {
        std::vector<std::string> all = {"--cameras", "3"};
        all.insert(all.end(), args.begin(), args.end());
        const Result r = sim(all);
        EXPECT_EQ(r.code, 2) << describe(r);
        EXPECT_TRUE(contains(r.err, "usbcam-sim: " + message)) << describe(r);
    }
}

TEST_F(Cli, SimulatorOptionsAreChecked) {
    for (const char* n : {"6", "-1", "x"}) {
        const Result r = sim({"--cameras", n, "scan"});
        EXPECT_EQ(r.code, 2) << n << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, "--cameras")) << n << "\n" << r.err;
    }
}

TEST_F(Cli, HelpOnEveryLevel) {
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"--help"},
         {"scan", "pull", "liveview", "upgrade", "msh", "--cameras", "--json", "--debug",
          "Exit codes"}},
        {{"pull", "--help"}, {"--count", "--as", "dir"}},
        {{"upgrade", "--help"}, {"--check-only", "--force"}},
        {{"msh", "--help"}, {"param", "save", "count"}},
        {{"msh", "count", "--help"}, {"value"}},
    };
    for (const auto& [args, words] : cases) {
        const Result r = sim(args);
        EXPECT_EQ(r.code, 0) << args[0] << "\n" << describe(r);
        EXPECT_EQ(r.err, "");
        for (const auto& w : words) {
            EXPECT_TRUE(contains(r.out, w)) << args[0] << ": " << w << "\n" << r.out;
        }
    }
    const Result real = run(USBCAM_BIN, {"--help"});
    EXPECT_EQ(real.code, 0);
    EXPECT_TRUE(contains(real.out, "Usage: usbcam")) << real.out;
    EXPECT_FALSE(contains(real.out, "--cameras")) << real.out;
}

TEST_F(Cli, FailuresCarryTheLibrarysReason) {
    const std::string fw = tmp_.file("fw.bin");
    rig::write_file(fw, firmware("UCAM-S200", "2.1.3", 1, 20000));
    const auto code = [](int command) { return std::to_string(command); };
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string said;  // a whole line of stderr
    };
    const std::vector<Case> cases = {
        // A camera that fails: the reply that did not come.
        {{"--mute", "2", "format", "all", "--yes"},
         1,
         "slot 2: format card: the camera did not answer (-2): reply to command " +
             code(usb_cam::CMD_SET_FORMAT_CARD) + " failed (LIBUSB_ERROR_PIPE)"},
        {{"--mute", "1", "pull", "1", tmp_.file("p")},
         1,
         "slot 1: image count: the camera did not answer (-2): reply to command " +
             code(usb_cam::CMD_GET_IMG_CNT) + " failed (LIBUSB_ERROR_PIPE)"},
        {{"--mute", "2", "scan"},
         1,
         "slot 2: the camera did not answer (-2): reply to command " +
             code(usb_cam::CMD_GET_MODEL) + " failed (LIBUSB_ERROR_PIPE)"},
        {{"--mute", "2", "liveview", "2", "-o", tmp_.file("x.bmp")},
         1,
         "slot 2: no live-view frame arrived: reply to command " +
             code(usb_cam::CMD_GET_LIVEVIEW_FRAME) + " failed (LIBUSB_ERROR_PIPE)"},
        // A camera gone since the scan: no device to send to.
        {{"--unplug", "2", "capture", "2"},
         1,
         "slot 2: capture: the request could not be sent (-1): request of command " +
             code(usb_cam::CMD_SET_CAPTURE) + " failed (LIBUSB_ERROR_NO_DEVICE)"},
        {{"--unplug", "1", "upgrade", "1", fw},
         1,
         "slot 1: verdict unknown: the request could not be sent (-1): request of command " +
             code(usb_cam::CMD_GET_MODEL) + " failed (LIBUSB_ERROR_NO_DEVICE)"},
        // A host file: what the library did to it and what the system said.
        {{"log", "1", tmp_.file("none/cam.log")},
         4,
         "cannot open " + tmp_.file("none/cam.log") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--cameras", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = sim(args);
        SCOPED_TRACE(c.said);
        EXPECT_EQ(r.code, c.exit) << describe(r);
        EXPECT_TRUE(contains(r.err, "usbcam-sim: " + c.said + "\n")) << r.err;
        EXPECT_FALSE(std::regex_search(r.err, std::regex("slot [0-9]: .*slot [0-9]: "))) << r.err;
    }
}

TEST_F(Cli, JsonIsOneDocumentForEverySubcommand) {
    const std::string fw = tmp_.file("fw.bin");
    rig::write_file(fw, firmware("UCAM-S200", "2.1.3", 1, 20000));
    struct Case {
        std::vector<std::string> args;
        int code;
        std::function<void(const json&)> check;
    };
    const std::vector<Case> cases = {
        {{"scan"},
         0,
         [](const json& j) {
             ASSERT_TRUE(j.at("cameras").is_array());
             ASSERT_EQ(j.at("cameras").size(), 2u);
             EXPECT_EQ(j.at("cameras").at(1).at("slot"), 2);
             EXPECT_EQ(j.at("cameras").at(1).at("version"), "2.2.0");
             EXPECT_EQ(j.at("cameras").at(1).at("free_pictures"), 1997);
         }},
        {{"info", "1"},
         0,
         [](const json& j) {
             EXPECT_EQ(j.at("cameras").at(0).at("model"), "UCAM-S200");
             EXPECT_EQ(j.at("cameras").at(0).at("exposure").at(0), 4000);
         }},
        {{"capture", "all"},
         0,
         [](const json& j) {
             ASSERT_TRUE(j.at("results").is_array());
             EXPECT_EQ(j.at("results").size(), 2u);
             EXPECT_EQ(j.at("results").at(1).at("ok"), true);
         }},
        {{"--virtual-fault", "2:silent", "capture", "all"},
         1,
         [](const json& j) {
             EXPECT_EQ(j.at("results").at(1).at("ok"), false);
             EXPECT_EQ(j.at("results").at(1).at("code"), -2);
         }},
        {{"exposure", "2", "7", "8"},
         0,
         [](const json& j) { EXPECT_EQ(j.at("cameras").at(0).at("exposure").at(1), 8); }},
        {{"pull", "1", tmp_.file("j"), "--count", "2"},
         0,
         [](const json& j) {
             // The second run finds the first run's files and leaves them.
             EXPECT_EQ(j.at("pulled").get<int>() + j.at("skipped").get<int>(), 2);
             EXPECT_EQ(j.at("cameras").at(0).at("files").at(1).at("name"), "PIC_0002.JPG");
             EXPECT_EQ(j.at("interrupted"), false);
         }},
        {{"liveview", "2", "-o", tmp_.file("j.bmp"), "--frames", "2"},
         0,
         [](const json& j) {
             EXPECT_EQ(j.at("frames"), 2);
             EXPECT_EQ(j.at("width"), 336);  // the second camera's pattern
         }},
        {{"dirs", "1"},
         0,
         [](const json& j) { EXPECT_EQ(j.at("cameras").at(0).at("entries").at(0).at("low"), 3); }},
        {{"log", "1", tmp_.file("j.log")},
         0,
         [](const json& j) {
             ASSERT_TRUE(j.at("bytes").is_number_integer());
             EXPECT_GT(j.at("bytes").get<int64_t>(), 0);
         }},
        {{"upgrade", "all", fw},
         0,
         [](const json& j) {
             EXPECT_EQ(j.at("cameras").at(0).at("verdict"), "upgrade");
             EXPECT_EQ(j.at("cameras").at(0).at("pushed"), true);
             EXPECT_EQ(j.at("cameras").at(1).at("verdict"), "downgrade");
             EXPECT_EQ(j.at("cameras").at(1).at("pushed"), false);
         }},
        {{"msh", "count", "1"},
         0,
         [](const json& j) { EXPECT_EQ(j.at("cameras").at(0).at("msh_count"), 0); }},
        {{"capture", "5"},
         3,
         [](const json& j) {
             EXPECT_TRUE(contains(j.at("error").get<std::string>(), "no camera in slot 5"));
         }},
        // A failing run names its first failure; a camera that failed stays in the document.
        {{"--virtual-fault", "2:silent", "scan"},
         1,
         [](const json& j) {
             EXPECT_EQ(j.at("error"),
                       "slot 2: the camera did not answer (-2): reply to command "
                       "135 timed out (LIBUSB_ERROR_TIMEOUT)");
             EXPECT_TRUE(j.at("cameras").at(1).at("model").is_null());
         }},
        {{"--virtual-fault", "2:silent", "info", "2"},
         1,
         [](const json& j) {
             EXPECT_TRUE(contains(j.at("error").get<std::string>(), "slot 2: the camera did not"));
             EXPECT_TRUE(j.at("cameras").at(0).at("exposure").is_null());
         }},
        {{"--virtual-fault", "2:silent", "dirs", "all"},
         1,
         [](const json& j) {
             EXPECT_TRUE(contains(j.at("error").get<std::string>(), "slot 2: "));
             EXPECT_TRUE(j.at("cameras").at(1).at("entries").is_null());
         }},
        {{"--virtual-fault", "2:silent", "pull", "all", tmp_.file("js")},
         1,
         [](const json& j) {
             EXPECT_TRUE(contains(j.at("error").get<std::string>(), "slot 2: image count: "));
             ASSERT_EQ(j.at("cameras").size(), 2u);
             EXPECT_EQ(j.at("cameras").at(1).at("slot"), 2);
             EXPECT_TRUE(j.at("cameras").at(1).at("error").is_string());
         }},
        {{"--virtual-fault", "1:silent", "msh", "count", "1"},
         1,
         [](const json& j) {
             EXPECT_TRUE(contains(j.at("error").get<std::string>(), "slot 1: msh count: "));
         }},
        {{"header", tmp_.file("none.pkg")},
         4,
         [&](const json& j) {
             EXPECT_EQ(j.at("error"),
                       "cannot read " + tmp_.file("none.pkg") + ": No such file or directory");
         }},
        {{"pull", "1"}, 2, [](const json& j) { EXPECT_EQ(j.at("error"), "dir is required"); }},
    };
    for (const char* debug : {"0", "2"}) {
        for (const Case& c : cases) {
            std::vector<std::string> args = {"--json", "--debug", debug};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const Result r = virt(2, args);
            std::string shown = std::string("--debug ") + debug + " ";
            for (auto& a : c.args) {
                shown += a + " ";
            }
            SCOPED_TRACE(shown);
            EXPECT_EQ(r.code, c.code) << describe(r);
            // The library's log went to stderr, not nowhere.
            EXPECT_EQ(contains(r.err, "init OK !\n"),
                      debug[0] == '2' && r.code != 2 && c.args[0] != "header")
                << r.err;
            const json j = parse_json(r);
            try {
                EXPECT_EQ(j.at("exit_code"), r.code);
                c.check(j);
            } catch (const json::exception& e) {  // a member missing, or of another type
                ADD_FAILURE() << e.what() << "\n" << r.out;
            }
        }
    }
}

// A host file that cannot be written is told as such (exit 4, the absolute path and the system's
// reason), never blamed on the camera, and the summary still follows.
TEST_F(Cli, HostWriteFailuresNameThePathAndTheReason) {
    const std::string d = tmp_.path();
    std::filesystem::create_directories(d + "/a/100IMAGE/PIC_0001.JPG");
    std::filesystem::create_directories(d + "/b");
    rig::write_file(d + "/b/100IMAGE", {1});
    struct Case {
        std::string limit;  // "" none
        std::vector<std::string> args;
        std::string said;  // a whole line of stderr
    };
    const std::vector<Case> cases = {
        {"",
         {"pull", "1", d + "/a"},
         "cannot write " + d + "/a/100IMAGE/PIC_0001.JPG: Is a directory"},
        {"", {"pull", "1", d + "/b"}, "cannot use " + d + "/b/100IMAGE: Not a directory"},
        {"ulimit -f 1",
         {"pull", "1", d + "/c"},
         "cannot write " + d + "/c/100IMAGE/PIC_0001.JPG: File too large"},
        {"ulimit -f 1",
         {"pull", "1", d + "/e", "--as", "data"},
         "cannot write " + d + "/e/100-0001.JPG: File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const Result r = c.limit.empty() ? virt(1, c.args) : virt_limited(c.limit, 1, c.args);
        EXPECT_EQ(r.code, 4) << describe(r);
        EXPECT_EQ(r.err, "usbcam: " + c.said + "\n");
        EXPECT_TRUE(contains(r.out, "pulled 0 images (0 B) from slot 1 into ")) << r.out;
    }
}

// A line drawn in place never runs past the terminal's width (it would scroll): it is cut to
// one column less, and drawn whole where it fits.
TEST_F(Cli, LinesDrawnInPlaceFitTheTerminal) {
    const std::string fw = tmp_.file("fw.bin");
    rig::write_file(fw, firmware("UCAM-S200", "2.1.3", 1, 40000));
    struct Case {
        std::vector<std::string> args;
        int columns;
        std::string whole;  // drawn in full on a wide terminal; "" on a narrow one
    };
    const std::vector<Case> cases = {
        {{"--images", "3", "pull", "1", tmp_.file("wide")}, 200, "images  "},
        {{"--images", "3", "pull", "1", tmp_.file("narrow")}, 30, ""},
        {{"upgrade", "1", fw}, 200, "100%  39.1 KiB of 39.1 KiB"},
        {{"upgrade", "1", fw}, 25, ""},
        {{"liveview", "1", "-o", tmp_.file("lv.bmp"), "--frames", "3"}, 200, " fps"},
        {{"liveview", "1", "-o", tmp_.file("lv.bmp"), "--frames", "3"}, 12, ""},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.args) {
            what += a + " ";
        }
        SCOPED_TRACE(what + "at " + std::to_string(c.columns) + " columns");
        const Result r = on_terminal(c.args, c.columns);
        ASSERT_EQ(r.code, 0) << describe(r);
        const std::vector<std::string> lines = drawn_lines(r.out);
        size_t widest = 0;
        for (const std::string& line : lines) {
            widest = std::max(widest, line.size());
            EXPECT_LE(line.size(), static_cast<size_t>(c.columns - 1)) << line;
        }
        if (c.whole.empty()) {
            EXPECT_EQ(widest, static_cast<size_t>(c.columns - 1)) << "a line was cut\n" << r.out;
        } else {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return contains(l, c.whole);
            })) << r.out;
        }
    }
}

}  // namespace
}  // namespace cli_test
