// capture --download and the time-lapse (tools/usbcam/capture.cpp). The faults hunted: an old
// image saved as a new one; a new one missed; missed intervals miscounted; a long job that
// Ctrl-C does not stop between two steps.
#include "cli/support.h"

namespace cli_test {
namespace {

// Trigger all, then fetch each camera's new image and no old one, however often it is run.
TEST_F(VirtualFolder, CaptureDownloadFetchesOnlyTheNewImages) {
    const std::string d = tmp_.file("cap");
    for (int round = 1; round <= 2; ++round) {
        const Result r = run_on({"--json", "capture", "all", "--download", d});
        ASSERT_EQ(r.code, 0) << describe(r);
        const json j = parse_json(r);
        const auto& frame = j.at("frames").at(0);
        ASSERT_EQ(frame.at("triggers").size(), 2u);
        EXPECT_GE(frame.at("spread_ms").get<double>(), 0.0);
        EXPECT_EQ(frame.at("triggers").at(0).at("offset_ms").get<double>(), 0.0);
        ASSERT_EQ(frame.at("files").size(), 2u);
        for (int cam = 0; cam < 2; ++cam) {
            EXPECT_EQ(frame.at("files").at(cam).at("camera_name"),
                      "100IMAGE/PIC_000" + std::to_string(3 + round) + ".JPG");
        }
        EXPECT_EQ(files_under(d), 2u * static_cast<size_t>(round));
    }
    const Result text = run_on({"capture", "1,2", "--download", d});
    EXPECT_EQ(text.code, 0) << describe(text);
    EXPECT_TRUE(std::regex_search(
        text.out, std::regex("triggered slot 1 at [0-9:.]+ \\(\\+0\\.0 ms\\), slot 2 at [0-9:.]+ "
                             "\\(\\+[0-9.]+ ms\\); spread [0-9.]+ ms\n")))
        << text.out;
    EXPECT_TRUE(contains(text.out, "saved 2 images (")) << text.out;
}

// The same through the real libusb: each camera's capture brings the image it just took (its
// number the camera's count plus one, frame after frame), and never one it held before.
TEST_F(Cli, CaptureDownloadThroughTheRealLibusb) {
    struct Case {
        std::vector<std::string> args;  // after usbcam-sim's own options
        int cameras;
        int images;  // on each camera before the run
        int frames;
    };
    const std::vector<Case> cases = {
        {{"capture", "all"}, 3, 4, 1},
        {{"capture", "1,3"}, 3, 0, 1},
        {{"capture", "2-3", "--interval", "0.05", "--frames", "3"}, 3, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " of " + std::to_string(c.cameras) + ", " +
                     std::to_string(c.images) + " images, " + std::to_string(c.frames) + " frames");
        TempDir t;
        std::vector<std::string> args = {"--json", "--cameras", std::to_string(c.cameras),
                                         "--images", std::to_string(c.images)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--download", t.path()});
        const Result r = sim(args);
        ASSERT_EQ(r.code, 0) << describe(r);
        const json j = parse_json(r);
        ASSERT_EQ(j.at("frames").size(), static_cast<size_t>(c.frames));
        std::set<std::string> paths;
        for (int f = 0; f < c.frames; ++f) {
            const json& frame = j.at("frames").at(static_cast<size_t>(f));
            const json& files = frame.at("files");
            ASSERT_EQ(files.size(), frame.at("triggers").size());
            for (const json& file : files) {
                const int slot = file.at("slot");
                const int number = c.images + f + 1;
                char name[32];
                std::snprintf(name, sizeof name, "100IMAGE/PIC_%04d.JPG", number);
                EXPECT_EQ(file.at("camera_name"), name) << "slot " << slot;
                const std::string path = file.at("path");
                // The picture of that number, marked as this camera's capture of this frame.
                const JpegInfo jpeg = jpeg_info(bytes_of(path));
                EXPECT_TRUE(jpeg.complete) << path;
                EXPECT_TRUE(std::regex_match(
                    jpeg.comment, std::regex("camera " + std::to_string(slot) + ", capture " +
                                             std::to_string(f + 1) + ", [0-9-]+T[0-9:.]+Z")))
                    << path << ": " << jpeg.comment;
                paths.insert(path);
            }
        }
        const size_t named = c.args[1] == "all" ? 3u : 2u;
        EXPECT_EQ(paths.size(), named * static_cast<size_t>(c.frames));
        EXPECT_EQ(files_under(t.path()), paths.size()) << "nothing but the new images";
        EXPECT_EQ(j.at("saved"), paths.size());
    }
}

TEST_F(Cli, TimeLapseCountsMissedIntervals) {
    const Result slow = virt(1, {"--virtual-fault", "1:slow:150", "capture", "1", "--interval",
                                 "0.05", "--frames", "3"});
    EXPECT_EQ(slow.code, 0) << describe(slow);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(slow.out, m,
                          std::regex("time-lapse: 3 of 3 frames in [0-9.]+ s, one every 0\\.05 s; "
                                     "([0-9]+) intervals? missed\n")))
        << slow.out;
    EXPECT_GE(std::stoi(m[1]), 2);
    const Result on_time = virt(
        1, {"capture", "1", "--interval", "0.2", "--frames", "2", "--download", tmp_.file("tl")});
    EXPECT_EQ(on_time.code, 0) << describe(on_time);
    EXPECT_TRUE(contains(on_time.out, "; 0 intervals missed\n")) << on_time.out;
    EXPECT_EQ(files_under(tmp_.file("tl")), 2u);
}

// Ctrl-C during the long jobs: each stops between two steps and says so.
TEST_F(Cli, CtrlCStopsTimeLapseAndStream) {
    struct Case {
        std::vector<std::string> args;
        std::string started;  // in stdout or stderr once the job runs
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"capture", "1", "--interval", "0.05", "--frames", "100000"},
         "frame 2: ",
         "usbcam: interrupted after "},
        {{"liveview", "1", "--stdout", "--frames", "1000000", "--format", "bmp"},
         "BM",
         "usbcam: interrupted after "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--virtual", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child child(USBCAM_BIN, args);
        ASSERT_TRUE(
            child.read_until([&](const std::string& out) { return contains(out, c.started); }));
        ASSERT_EQ(signal_child(child.pid(), SIGINT), 0);
        const Result r = child.finish();
        EXPECT_EQ(r.code, 130) << c.args[0];
        EXPECT_TRUE(contains(r.err, "stopping after this frame")) << r.err;
        EXPECT_TRUE(contains(r.err, c.said)) << r.err;
    }
}

// Started with Ctrl-C ignored (as a shell starts a background job), the job leaves it ignored:
// the Ctrl-C meant for the foreground does not stop it.
TEST_F(Cli, AnIgnoredCtrlCStaysIgnored) {
    Child child("/bin/sh", {"-c", "trap '' INT; exec " + std::string(USBCAM_BIN) +
                                      " --virtual 1 capture 1 --interval 0.05 --frames 6"});
    ASSERT_TRUE(
        child.read_until([](const std::string& out) { return contains(out, "frame 2: "); }));
    ASSERT_EQ(signal_child(child.pid(), SIGINT), 0);
    const Result r = child.finish();
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "frame 6: ")) << r.out;
    EXPECT_FALSE(contains(r.err, "stopping after this frame")) << r.err;
}

}  // namespace
}  // namespace cli_test
