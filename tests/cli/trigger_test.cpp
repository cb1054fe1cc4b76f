// capture --download fires through usb_cam_capture_slots, and --serial keeps the one-by-one
// triggers (tools/usbcam/capture.cpp). The faults hunted: offsets that do not start at the first
// camera or run backwards, a camera left out of the trigger, and --serial no longer accepted.
#include "cli/support.h"

namespace cli_test {
namespace {

TEST_F(Cli, CaptureFiresEveryCameraTogetherOrOneByOne) {
    for (const bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "--serial" : "together");
        TempDir t;
        std::vector<std::string> args = {"--json",  "--cameras", "4",          "--images", "1",
                                         "capture", "all",       "--download", t.path()};
        if (serial) {
            args.push_back("--serial");
        }
        const Result r = sim(args);
        ASSERT_EQ(r.code, 0) << describe(r);
        const json j = parse_json(r);
        const auto& frame = j.at("frames").at(0);
        const auto& triggers = frame.at("triggers");
        ASSERT_EQ(triggers.size(), 4u);
        double last = 0.0;
        for (size_t i = 0; i < triggers.size(); ++i) {
            EXPECT_EQ(triggers.at(i).at("slot").get<int>(), static_cast<int>(i) + 1);
            const double off = triggers.at(i).at("offset_ms").get<double>();
            if (i == 0) {
                EXPECT_EQ(off, 0.0);
            }
            EXPECT_GE(off, last) << i;
            last = off;
        }
        EXPECT_EQ(frame.at("spread_ms").get<double>(), last);
        EXPECT_EQ(frame.at("files").size(), 4u);
        EXPECT_EQ(files_under(t.path()), 4u);
    }
}

}  // namespace
}  // namespace cli_test

namespace cli_test {
namespace {

// A plain capture fires through usb_cam_capture_slots: each camera's result as
// usb_cam_set_capture gives it (a silent camera fails alone), the same bytes on each camera's
// wire, and the offsets of the cameras that fired; --serial keeps the one-by-one output.
TEST_F(Cli, PlainCaptureFiresTogetherWithTheOneByOneResults) {
    struct Run {
        Result text;
        json doc;
    };
    auto capture = [](bool serial) {
        std::vector<std::string> args = {"--cameras", "3",       "--mute", "2",
                                         "--trace",   "capture", "all"};
        if (serial) {
            args.push_back("--serial");
        }
        Run run{sim(args), json()};
        args.insert(args.begin(), "--json");
        run.doc = parse_json(sim(args));
        return run;
    };
    const Run together = capture(false);
    const Run serial = capture(true);
    for (const Run* r : {&together, &serial}) {
        EXPECT_EQ(r->text.code, 1) << describe(r->text);
        EXPECT_TRUE(contains(r->text.err, "slot 2: capture: the camera did not answer (-2)"))
            << r->text.err;
        EXPECT_EQ(r->doc.at("command"), "capture");
        ASSERT_EQ(r->doc.at("results").size(), 3u) << r->doc.dump();
    }
    for (int camera = 1; camera <= 3; ++camera) {
        SCOPED_TRACE("camera " + std::to_string(camera));
        const std::vector<std::string> wire = trace_of(together.text, camera);
        EXPECT_FALSE(wire.empty()) << together.text.err;
        EXPECT_EQ(wire, trace_of(serial.text, camera));
        const json& t = together.doc.at("results").at(camera - 1);
        const json& s = serial.doc.at("results").at(camera - 1);
        EXPECT_EQ(t.at("slot"), camera);
        EXPECT_EQ(t.at("code"), s.at("code"));
        EXPECT_EQ(t.at("ok"), camera != 2);
        EXPECT_FALSE(s.contains("offset_ms"));  // --serial: today's document
        EXPECT_EQ(t.contains("offset_ms"), camera != 2) << t.dump();
    }
    // Offsets from the first camera fired, never backwards; the spread is the last of them.
    const json& results = together.doc.at("results");
    const double first = results.at(0).at("offset_ms").get<double>();
    const double last = results.at(2).at("offset_ms").get<double>();
    EXPECT_EQ(first, 0.0);
    EXPECT_GE(last, first);
    EXPECT_EQ(together.doc.at("spread_ms").get<double>(), last);
    EXPECT_FALSE(serial.doc.contains("spread_ms"));
    EXPECT_TRUE(contains(together.text.out, "slot 1: capture: done (+0.000 ms)\n"))
        << together.text.out;
    EXPECT_TRUE(contains(together.text.out, "slot 3: capture: done (+")) << together.text.out;
    EXPECT_TRUE(contains(together.text.out, "\nspread ")) << together.text.out;
    EXPECT_EQ(serial.text.out, "slot 1: capture: done\nslot 3: capture: done\n");
}

}  // namespace
}  // namespace cli_test

namespace cli_test {
namespace {

// capture --at arms the cameras and fires them at the instant: every camera after it, each
// offset from the instant (never negative, within the run's own time past the instant); an
// instant that is no time, or more than 60 s ahead, is a usage error that fires nothing.
TEST_F(Cli, CaptureAtAnInstantFiresEveryCameraAfterItWithOffsetsFromIt) {
    const auto wall_us = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const Result r = sim({"--json", "--cameras", "3", "--trace", "capture", "all", "--at", "+0.3"});
    const int64_t returned = wall_us();
    ASSERT_EQ(r.code, 0) << describe(r);
    const json j = parse_json(r);
    const int64_t at = j.at("at_us").get<int64_t>();
    EXPECT_LE(at, returned);
    double lo = 1e9, hi = -1;
    ASSERT_EQ(j.at("results").size(), 3u);
    for (const json& c : j.at("results")) {
        EXPECT_TRUE(c.at("ok").get<bool>()) << c.dump();
        const double off = c.at("offset_ms").get<double>();
        EXPECT_GE(off, 0.0);
        EXPECT_LE(off * 1000, static_cast<double>(returned - at));
        lo = std::min(lo, off);
        hi = std::max(hi, off);
    }
    EXPECT_DOUBLE_EQ(j.at("spread_ms").get<double>(), hi - lo);
    for (int camera = 1; camera <= 3; ++camera) {
        EXPECT_EQ(trace_of(r, camera), std::vector<std::string>{"set 1 value 0"})
            << "camera " << camera;
    }

    struct Case {
        const char* at;
        const char* says;
    } refused[] = {
        {"soon", "'soon' is not a time"},
        {"+61", "more than the 60 s"},
        {"+-1", "'+-1' is not a time"},
    };
    for (const Case& c : refused) {
        const Result bad = sim({"--cameras", "2", "--trace", "capture", "all", "--at", c.at});
        EXPECT_EQ(bad.code, 2) << c.at << ": " << describe(bad);
        EXPECT_TRUE(contains(bad.err, c.says)) << c.at << ": " << bad.err;
        EXPECT_TRUE(trace_of(bad, 1).empty()) << c.at << ": a camera was reached";
    }
}

}  // namespace
}  // namespace cli_test
