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
