// doctor (tools/usbcam/doctor.cpp) and what scan says about the cameras it left out: a support
// engineer's questions answered from the emulated bus (a device node this user may not open, an
// interface another program holds, a camera that never answers) and from virtual cameras. The
// faults hunted: a camera left out in silence, a problem without its fix or with another
// camera's, the healthy cameras renumbered or reported as broken, a camera that never answers
// holding the doctor for the exports' whole timeout, a missing udev rule not told (or told when
// it is there), and the exit code that scripts test.
#include <fstream>

#include "advice.h"
#include "cli/support.h"

namespace cli_test {
namespace {

class Doctor : public Cli {
  protected:
    // A system root holding the udev rule (or not), for --system-root.
    std::string root(bool with_rule) {
        const std::string dir = tmp_.file(with_rule ? "with-rule" : "without-rule");
        std::filesystem::create_directories(dir + "/usr/lib/udev/rules.d");
        if (with_rule) {
            std::ofstream(dir + "/usr/lib/udev/rules.d/70-usb-cam.rules") << "# the rule\n";
        }
        return dir;
    }
    // The device whose number query answered `sn`, or the one that did not answer.
    static json device(const json& doc, const json& sn) {
        for (const json& d : doc["devices"]) {
            if (d["sn"] == sn) {
                return d;
            }
        }
        ADD_FAILURE() << "no device with sn " << sn << " in\n" << doc.dump(2);
        return json::object();
    }
};

// The fix each reason calls for, each once, in the order the reason names the failures; the
// Windows driver's and the kernel driver's reasons are only made on the bus of a real machine.
TEST(Advice, EachReasonItsFix) {
    using usbcam::fixes_for;
    EXPECT_EQ(fixes_for("bus 1 address 2: the camera could not be opened (LIBUSB_ERROR_ACCESS)"),
              std::vector<std::string>{usbcam::kUdevFix});
    // No WinUSB is a Windows reason: on Linux the same names call for no driver install.
    for (const char* no_driver : {"LIBUSB_ERROR_NOT_SUPPORTED", "LIBUSB_ERROR_NOT_FOUND"}) {
        EXPECT_TRUE(
            fixes_for(std::string("the camera could not be opened (") + no_driver + ")").empty())
            << no_driver;
    }
    const std::vector<std::string> kernel = fixes_for(
        "interface 0 could not be claimed (LIBUSB_ERROR_BUSY): a kernel driver holds it and could "
        "not be detached (LIBUSB_ERROR_ACCESS)");
    ASSERT_EQ(kernel.size(), 2u);  // the driver to unbind and the access, no "close the program"
    EXPECT_TRUE(contains(kernel[0], "unbind the kernel driver")) << kernel[0];
    EXPECT_EQ(kernel[1], usbcam::kUdevFix);
    const std::vector<std::string> two = fixes_for(
        "scan: 3 cameras seen, 1 recorded; bus 1 address 3: interface 0 could not be claimed "
        "(LIBUSB_ERROR_BUSY); bus 1 address 2: the camera could not be opened "
        "(LIBUSB_ERROR_ACCESS); bus 1 address 4: the camera could not be opened "
        "(LIBUSB_ERROR_ACCESS)");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_TRUE(contains(two[0], "close the program")) << two[0];
    EXPECT_EQ(two[1], usbcam::kUdevFix);
    EXPECT_TRUE(contains(fixes_for("address 7: no slot left (five cameras are recorded)")[0],
                         "unplug one"));
    EXPECT_TRUE(fixes_for("the call failed inside the library").empty());
}

TEST_F(Doctor, ScanTellsWhyCamerasWereLeftOutAndKeepsTheOthers) {
    const Result r = sim({"--cameras", "3", "--deny", "1", "--busy", "2", "scan"});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "\n3     UCAM-S200  2.1.3")) << r.out;
    EXPECT_TRUE(contains(r.out, "1 camera found")) << r.out;
    EXPECT_TRUE(contains(r.err, "usbcam-sim: scan: 3 cameras seen, 1 recorded; ")) << r.err;
    EXPECT_TRUE(contains(r.err, "the camera could not be opened (LIBUSB_ERROR_ACCESS)")) << r.err;
    EXPECT_TRUE(contains(r.err, "interface 0 could not be claimed (LIBUSB_ERROR_BUSY)")) << r.err;
    EXPECT_TRUE(contains(r.err, "  fix: " + std::string(usbcam::kUdevFix))) << r.err;
    EXPECT_TRUE(contains(r.err, "  fix: close the program that holds the camera")) << r.err;

    const Result j = sim({"--cameras", "3", "--deny", "1", "--json", "scan"});
    ASSERT_EQ(j.code, 0) << describe(j);
    const json doc = parse_json(j);
    EXPECT_EQ(doc["cameras"].size(), 2u);
    EXPECT_TRUE(contains(doc["left_out"]["reason"].get<std::string>(), "LIBUSB_ERROR_ACCESS"));
    EXPECT_EQ(doc["left_out"]["fixes"], json::array({usbcam::kUdevFix}));
}

TEST_F(Doctor, ScanExitsThreeWhenNoCameraCouldBeUsed) {
    const Result r = sim({"--cameras", "1", "--deny", "1", "scan"});
    EXPECT_EQ(r.code, 3) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err,
                         "usbcam-sim: no camera could be used: scan: 1 camera seen, 0 "
                         "recorded; bus 1 address 2: the camera could not be opened "
                         "(LIBUSB_ERROR_ACCESS)\n  fix: " +
                             std::string(usbcam::kUdevFix)))
        << r.err;
    // With no camera plugged in at all, the words stay as they were.
    const Result none = sim({"--cameras", "0", "scan"});
    EXPECT_EQ(none.code, 3);
    EXPECT_TRUE(contains(none.err, "usbcam-sim: no camera found\n")) << none.err;
}

TEST_F(Doctor, EachCameraOnTheBusWithItsStepsAndItsProblem) {
    const Result r = sim({"--cameras", "4", "--deny", "1", "--busy", "2", "--silent", "3", "--json",
                          "doctor", "--timeout", "300", "--system-root", root(true)});
    EXPECT_EQ(r.code, 1) << describe(r);  // problems, and one camera that works
    const json doc = parse_json(r);
    EXPECT_EQ(doc["library_version"], doc["usbcam_version"]);
    EXPECT_EQ(doc["usb_stack"].get<std::string>().rfind("libusb 1.0.", 0), 0u) << doc.dump(2);
    EXPECT_EQ(doc["virtual_cameras"], false);
    ASSERT_EQ(doc["devices"].size(), 4u) << doc.dump(2);

    const json ok = device(doc, 4);
    EXPECT_EQ(ok["opens"], "yes");
    EXPECT_EQ(ok["claims"], "yes");
    EXPECT_EQ(ok["configuration"], 3);
    EXPECT_EQ(ok["version"], "2.0.9");
    EXPECT_EQ(ok["reason"], "");
    EXPECT_EQ(ok["speed_kbps"], 480000);
    EXPECT_EQ(ok["bus"], 1);
    EXPECT_EQ(ok["port_path"].get<std::string>().rfind("1-", 0), 0u);

    std::map<std::string, json> failed;
    for (const json& d : doc["devices"]) {
        if (d["sn"].is_null()) {
            failed[d["reason"].get<std::string>()] = d;
        }
    }
    ASSERT_EQ(failed.size(), 3u) << doc.dump(2);
    const json& denied = failed.at("the device could not be opened (LIBUSB_ERROR_ACCESS)");
    EXPECT_EQ(denied["opens"], "no");
    EXPECT_EQ(denied["claims"], "not tried");
    const json& busy = failed.at("interface 0 could not be claimed (LIBUSB_ERROR_BUSY)");
    EXPECT_EQ(busy["opens"], "yes");
    EXPECT_EQ(busy["claims"], "no");
    const json& silent = failed.at("reply to command " + std::to_string(usb_cam::CMD_GET_SN) +
                                   " timed out (LIBUSB_ERROR_TIMEOUT)");
    EXPECT_EQ(silent["claims"], "yes");
    EXPECT_EQ(silent["answers_sn"], "no");
    EXPECT_EQ(silent["answers_version"], "not tried");

    // One problem per failing camera, each with the fix for its own reason; the rule is there.
    std::map<std::string, std::string> fixes;
    for (const json& p : doc["problems"]) {
        fixes[p["problem"].get<std::string>()] = p["fix"].get<std::string>();
    }
    ASSERT_EQ(fixes.size(), 3u) << doc.dump(2);
    for (const auto& [problem, fix] : fixes) {
        if (contains(problem, "LIBUSB_ERROR_ACCESS")) {
            EXPECT_EQ(fix, usbcam::kUdevFix);
        } else if (contains(problem, "LIBUSB_ERROR_BUSY")) {
            EXPECT_TRUE(contains(fix, "close the program that holds the camera")) << fix;
        } else {
            EXPECT_TRUE(contains(problem, "LIBUSB_ERROR_TIMEOUT")) << problem;
            EXPECT_TRUE(contains(fix, "does not answer")) << fix;
        }
    }
    EXPECT_EQ(doc["udev_rule"], "/usr/lib/udev/rules.d/70-usb-cam.rules");
}

TEST_F(Doctor, TextNamesEveryStepAndEndsWithTheProblems) {
    const Result r = sim({"--cameras", "2", "--busy", "2", "doctor", "--system-root", root(true)});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_TRUE(contains(r.out, "2 USB devices of vendor 2a2a:\n")) << r.out;
    EXPECT_TRUE(contains(r.out,
                         "    opens: yes, configuration 3; kernel driver: none; claims: "
                         "yes\n    answers CMD_GET_SN: yes, 1; CMD_GET_DEV_VER: yes, 2.1.0\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "claims: no\n")) << r.out;
    EXPECT_TRUE(
        contains(r.out, "udev rule 70-usb-cam.rules: /usr/lib/udev/rules.d/70-usb-cam.rules"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\nproblem: bus 1 address 3")) << r.out;
    EXPECT_TRUE(contains(r.out, "interface 0 could not be claimed (LIBUSB_ERROR_BUSY)\n  fix: "))
        << r.out;
}

// The other program is a process that holds the camera's device node open: the doctor names it
// in the device's report and in the fix, and usbcam-sim stops it when it ends.
TEST_F(Doctor, TheProcessHoldingACameraIsNamed) {
    const Result r =
        sim({"--cameras", "2", "--busy", "2", "--json", "doctor", "--system-root", root(true)});
    EXPECT_EQ(r.code, 1) << describe(r);
    const json doc = parse_json(r);
    std::vector<std::string> held;
    for (const json& d : doc["devices"]) {
        for (const json& h : d["held_by"]) {
            held.push_back(h.get<std::string>());
        }
    }
    ASSERT_EQ(held.size(), 1u) << doc.dump(2);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(held[0], m, std::regex(R"(([0-9]+) \(sleep\))"))) << held[0];
    ASSERT_EQ(doc["problems"].size(), 1u) << doc.dump(2);
    EXPECT_EQ(doc["problems"][0]["fix"], "close the program that holds the camera (process " +
                                             held[0] + "), then run the command again");
    EXPECT_NE(kill(std::stoi(m[1].str()), 0), 0) << "the holding process outlived usbcam-sim";
}

TEST_F(Doctor, MissingUdevRuleIsAProblemOnTheBus) {
    const Result without =
        sim({"--cameras", "1", "--json", "doctor", "--system-root", root(false)});
    EXPECT_EQ(without.code, 1) << describe(without);
    const json doc = parse_json(without);
    EXPECT_TRUE(doc["udev_rule"].is_null());
    ASSERT_EQ(doc["problems"].size(), 1u) << doc.dump(2);
    EXPECT_TRUE(contains(doc["problems"][0]["problem"].get<std::string>(), "not installed"));
    EXPECT_EQ(doc["problems"][0]["fix"], usbcam::kUdevFix);

    const Result with = sim({"--cameras", "1", "doctor", "--system-root", root(true)});
    EXPECT_EQ(with.code, 0) << describe(with);
    EXPECT_TRUE(contains(with.out, "\nno problems found\n")) << with.out;
}

TEST_F(Doctor, NoCameraOnTheBus) {
    const Result r = sim({"--cameras", "0", "doctor", "--system-root", root(true)});
    EXPECT_EQ(r.code, 3) << describe(r);
    EXPECT_TRUE(contains(r.out, "no USB device of vendor 2a2a\n")) << r.out;
    EXPECT_TRUE(
        contains(r.out, "problem: no camera (2a2a:2626) on the bus\n  fix: plug the camera"))
        << r.out;
}

TEST_F(Doctor, VirtualCamerasAreHealthyDevicesOnBusZero) {
    const Result r = virt(3, {"--json", "doctor", "--system-root", root(false)});
    EXPECT_EQ(r.code, 0) << describe(r);
    const json doc = parse_json(r);
    EXPECT_EQ(doc["virtual_cameras"], true);
    EXPECT_EQ(doc["problems"], json::array());  // no udev rule needed for cameras in the library
    ASSERT_EQ(doc["devices"].size(), 3u);
    for (int slot = 1; slot <= 3; ++slot) {
        const json d = device(doc, slot);
        EXPECT_EQ(d["bus"], 0);
        EXPECT_EQ(d["answers_version"], "yes");
        EXPECT_FALSE(d["version"].get<std::string>().empty());
    }
    // A virtual camera that stops answering is found as on the bus.
    const Result silent = virt(2, {"--virtual-fault", "2:silent", "doctor", "--timeout", "200"});
    EXPECT_EQ(silent.code, 1) << describe(silent);
    EXPECT_TRUE(contains(silent.out,
                         "timed out (LIBUSB_ERROR_TIMEOUT)\n    fix: the camera does "
                         "not answer"))
        << silent.out;
}

}  // namespace
}  // namespace cli_test
