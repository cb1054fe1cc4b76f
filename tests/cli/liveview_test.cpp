// liveview (tools/usbcam/liveview.cpp): the last frame as BMP or PNG, a mosaic of several
// cameras, a stream on standard output. The faults hunted: a frame mangled or of the wrong
// camera; a tile misplaced; a stream a real reader cannot read; a live line left on screen.
#include "cli/support.h"

namespace cli_test {
namespace {

TEST_F(Cli, LiveviewSavesTheLastFrameAsBmp) {
    const std::string one = tmp_.file("one.bmp");
    const std::string three = tmp_.file("three.bmp");
    const Result r1 = sim({"liveview", "1", "-o", one});
    ASSERT_EQ(r1.code, 0) << describe(r1);
    const Result r3 = sim({"liveview", "1", "-o", three, "--frames", "3"});
    ASSERT_EQ(r3.code, 0) << describe(r3);
    const std::regex said(
        "slot 1: 3 frames of 320x240 in [0-9.]+ s \\([0-9.]+ fps\\); last frame saved to " + three +
        " \\(225\\.1 KiB\\)\n");
    EXPECT_TRUE(std::regex_search(r3.out, said)) << r3.out;
    const Bmp a = read_bmp(one);
    const Bmp b = read_bmp(three);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(a.width, 320);
    EXPECT_EQ(a.height, 240);
    EXPECT_EQ(a.bits, 24);
    EXPECT_EQ(a.pixels.size(), 320u * 240u * 3u);
    EXPECT_NE(a.pixels, b.pixels) << "the third frame of a moving pattern is not the first";
}

TEST_F(Cli, LiveviewFailures) {
    const std::string file = tmp_.file("plain-file");
    rig::write_file(file, {1});
    const Result bad_path = sim({"liveview", "1", "-o", file + "/x.bmp"});
    EXPECT_EQ(bad_path.code, 4) << describe(bad_path);
    // Its folder is made as pull makes its directory; a file in the way is named.
    EXPECT_TRUE(contains(bad_path.err, "cannot use " + file + ": Not a directory")) << bad_path.err;
    const Result silent =
        sim({"--cameras", "2", "--mute", "2", "liveview", "2", "-o", tmp_.file("x.bmp")});
    EXPECT_EQ(silent.code, 1) << describe(silent);
    EXPECT_TRUE(contains(silent.err, "slot 2: no live-view frame arrived")) << silent.err;
    EXPECT_FALSE(rig::file_exists(tmp_.file("x.bmp")));
}

// "-" is standard output; a .png name gets a PNG.
TEST_F(Cli, DashIsStandardOutputAndPngIsPng) {
    const Result log = virt(1, {"log", "1", "-"});
    EXPECT_EQ(log.code, 0) << describe(log);
    EXPECT_EQ(log.out.rfind("[   0.000] UCAM-S200 boot, firmware 2.1.0\n", 0), 0u) << log.out;
    const Result lv = virt(1, {"liveview", "1", "-o", "-"});
    EXPECT_EQ(lv.code, 0) << describe(lv);
    EXPECT_EQ(lv.out.size(), 54u + 320u * 240u * 3u);
    EXPECT_EQ(lv.out.substr(0, 2), "BM");
    EXPECT_FALSE(rig::file_exists("-"));
    const Result png = virt(1, {"liveview", "1", "-o", tmp_.file("lv.png")});
    EXPECT_EQ(png.code, 0) << describe(png);
    const auto b = bytes_of(tmp_.file("lv.png"));
    ASSERT_GT(b.size(), 24u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(le32({b[19], b[18], b[17], b[16]}, 0), 320);  // IHDR width, big-endian
}

// A mosaic of cameras whose live views are `widths` wide and `tile_h` high, two tiles a row: a
// tile per camera in slot order, each camera's own pattern (its own width) in it, and nothing
// past the last camera.
void expect_mosaic(const std::string& path, const std::vector<int>& widths, int tile_h) {
    const Bmp m = read_bmp(path);
    ASSERT_TRUE(m.ok) << path;
    const int tile_w = *std::max_element(widths.begin(), widths.end());
    const int cameras = static_cast<int>(widths.size());
    const int rows = (cameras + 1) / 2;
    EXPECT_EQ(m.width, 2 * tile_w + 3 * 4);
    EXPECT_EQ(m.height, rows * tile_h + (rows + 1) * 4);
    const size_t stride = (static_cast<size_t>(m.width) * 3 + 3) / 4 * 4;
    auto px = [&](int x, int y) {  // one channel of the pixel, top-down
        return m
            .pixels[stride * static_cast<size_t>(m.height - 1 - y) + static_cast<size_t>(x) * 3];
    };
    for (int i = 0; i < cameras; ++i) {
        const int x0 = 4 + (i % 2) * (tile_w + 4);
        const int y0 = 4 + (i / 2) * (tile_h + 4);
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(px(x0 + 2, y0 + 2), 0) << "the label's box";
        int changed = 0;  // the pattern fills the camera's width
        for (int x = x0 + widths[i] - 8; x < x0 + widths[i]; ++x) {
            changed += px(x, y0 + tile_h / 2) != 0x20 ? 1 : 0;
        }
        EXPECT_GT(changed, 0);
        if (widths[i] < tile_w) {
            EXPECT_EQ(px(x0 + widths[i] + 4, y0 + tile_h / 2), 0x20) << "past the frame";
        }
    }
    if (cameras % 2 == 1) {
        EXPECT_EQ(px(4 + tile_w + 4 + 10, 4 + (rows - 1) * (tile_h + 4) + 10), 0x20)
            << "no camera after the last";
    }
}

// The library's virtual cameras, each its own width (the widest sets the tile), and the same
// through the real libusb (usbcam-sim's cameras are all 320 x 240).
TEST_F(Cli, MosaicShowsEachCameraInItsTile) {
    const std::string virt_out = tmp_.file("m.bmp");
    const Result r = virt(3, {"liveview", "all", "-o", virt_out, "--frames", "2"});
    ASSERT_EQ(r.code, 0) << describe(r);
    expect_mosaic(virt_out, {320, 336, 352}, 240);
    for (const int cameras : {3, 4}) {
        SCOPED_TRACE(std::to_string(cameras) + " cameras on usbcam-sim");
        const std::string out = tmp_.file("sim" + std::to_string(cameras) + ".bmp");
        const Result s = sim(
            {"--cameras", std::to_string(cameras), "liveview", "all", "-o", out, "--frames", "2"});
        ASSERT_EQ(s.code, 0) << describe(s);
        expect_mosaic(out, std::vector<int>(static_cast<size_t>(cameras), 320), 240);
    }
}

TEST_F(Cli, StreamIsMjpegThatFfprobeReads) {
    if (!rig::file_exists("/usr/bin/ffprobe")) {
        GTEST_SKIP() << "ffprobe (Debian ffmpeg) is not installed";
    }
    const std::string file = tmp_.file("s.mjpeg");
    const Result r = virt_limited("true", 2, {"liveview", "2", "--stdout", "--frames", "7"});
    ASSERT_EQ(r.code, 0) << describe(r);
    rig::write_file(file, std::vector<uint8_t>(r.out.begin(), r.out.end()));
    const Result probe = run(
        "/usr/bin/ffprobe", {"-v", "error", "-f", "mjpeg", "-count_frames", "-show_entries",
                             "stream=codec_name,width,height,nb_read_frames", "-of", "json", file});
    ASSERT_EQ(probe.code, 0) << describe(probe);
    const json j = parse_json(probe);
    const auto& s = j.at("streams").at(0);
    EXPECT_EQ(s.at("codec_name"), "mjpeg");
    EXPECT_EQ(s.at("width"), 336);
    EXPECT_EQ(s.at("height"), 240);
    EXPECT_EQ(s.at("nb_read_frames"), "7");
    const Result bmp = virt(1, {"liveview", "1", "--stdout", "--format", "bmp", "--frames", "3"});
    ASSERT_EQ(bmp.code, 0) << describe(bmp);
    EXPECT_EQ(bmp.out.size(), 3u * (54u + 320u * 240u * 3u));
}

// liveview --frames N on a terminal shows a live line while it runs, cleared for the summary;
// a single frame, or output that is no terminal, has none.
TEST_F(Cli, LiveviewShowsALiveLineOnATerminal) {
    const std::string out = tmp_.file("lv.bmp");
    const Result r = on_terminal({"--cameras", "2", "liveview", "all", "-o", out, "--frames", "4"});
    ASSERT_EQ(r.code, 0) << describe(r);
    const std::vector<std::string> lines = drawn_lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;  // one per frame
    const std::regex live("slots 1,2: frame ([1-4]) of 4, [0-9]+\\.[0-9] fps");
    for (int n = 1; n <= 4; ++n) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[static_cast<size_t>(n - 1)], m, live))
            << lines[static_cast<size_t>(n - 1)];
        EXPECT_EQ(std::stoi(m[1]), n);
    }
    EXPECT_TRUE(contains(r.out, " fps\r\x1b[Kslots 1,2: 4 frames, a mosaic of ")) << r.out;
    EXPECT_TRUE(read_bmp(out).ok);
    for (const Result& none : {on_terminal({"liveview", "1", "-o", out}),
                               sim({"liveview", "1", "-o", out, "--frames", "4"})}) {
        EXPECT_EQ(none.code, 0) << describe(none);
        EXPECT_FALSE(contains(none.out, "frame 1 of")) << none.out;
        EXPECT_FALSE(contains(none.out, "\x1b[K")) << none.out;
    }
}

// A mosaic's cameras are asked at once, one thread each (the library running them apart), or
// with --serial one after another: the same mosaic and the same document either way, and a
// silent camera's failure told alike, its slot and the library's reason.
TEST_F(Cli, MosaicOnThreadsIsTheSerialMosaic) {
    std::string docs[2];
    std::vector<uint8_t> mosaics[2];
    std::string failures[2];
    for (const bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "--serial" : "threads");
        const std::string file = tmp_.file(serial ? "s.bmp" : "t.bmp");
        std::vector<std::string> args = {"--json", "liveview", "all", "-o", file, "--frames", "3"};
        std::vector<std::string> muted = {
            "--cameras", "3",   "--mute", "2",
            "liveview",  "all", "-o",     tmp_.file(serial ? "ms.bmp" : "mt.bmp")};
        if (serial) {
            args.push_back("--serial");
            muted.push_back("--serial");
        }
        const Result r = virt(3, args);
        ASSERT_EQ(r.code, 0) << describe(r);
        json doc = parse_json(r);
        EXPECT_EQ(doc.at("cameras").size(), 3u);
        for (const char* varies : {"seconds", "fps", "file"}) {
            doc.erase(varies);
        }
        docs[serial] = doc.dump(1);
        mosaics[serial] = bytes_of(file);
        const Result m = sim(muted);
        EXPECT_EQ(m.code, 1) << describe(m);
        failures[serial] = without_libusb_lines(m.err);
    }
    EXPECT_EQ(read_bmp(tmp_.file("t.bmp")).width, 716) << "three tiles side by side and below";
    EXPECT_EQ(mosaics[0], mosaics[1]);
    EXPECT_EQ(docs[0], docs[1]);
    EXPECT_TRUE(
        contains(failures[0], "slot 2: 1 of 1 requests brought no frame: reply to command "))
        << failures[0];
    EXPECT_EQ(failures[0], failures[1]);
}

}  // namespace
}  // namespace cli_test
