// pull and header (tools/usbcam/pull.cpp, saving.cpp). The faults hunted: a pull that stops at
// the wrong count, mangles or misplaces images, or leaves a partial file when stopped by Ctrl-C;
// a second pull that overwrites what is there; a pattern or range taken wrongly; a camera
// cleaned of an image whose file was not written; a hook that does not see its file.
#include <map>
#include <sstream>

#include "cli/support.h"

namespace cli_test {
namespace {

TEST_F(Cli, PullStoresEveryImageUnderTheCamerasName) {
    const std::string dir = tmp_.file("images");  // created by the pull
    const Result r = sim({"--cameras", "3", "--images", "4", "pull", "2", dir});
    ASSERT_EQ(r.code, 0) << describe(r);
    for (int n = 1; n <= 4; ++n) {
        char name[64];
        std::snprintf(name, sizeof name, "/100IMAGE/PIC_%04d.JPG", n);
        const JpegInfo j = jpeg_info(bytes_of(dir + name));
        EXPECT_TRUE(j.complete) << name;
        EXPECT_EQ(j.width, 320);
        EXPECT_EQ(j.height, 240);
        EXPECT_EQ(j.comment, "usbcam-sim camera 2 image " + std::to_string(n)) << name;
        std::snprintf(name, sizeof name, "slot 2: %d/4 PIC_%04d.JPG (", n, n);
        EXPECT_TRUE(contains(r.out, name)) << r.out;
    }
    EXPECT_FALSE(rig::file_exists(dir + "/100IMAGE/PIC_0005.JPG"));
    EXPECT_TRUE(contains(r.out, "pulled 4 images (")) << r.out;
    EXPECT_TRUE(contains(r.out, "from slot 2 into " + dir + " in ")) << r.out;
    EXPECT_FALSE(contains(r.out, "\r")) << "plain output must not draw in place";
}

// A camera that sends each image once: a count past its last falls short, and says so.
TEST_F(Cli, PullCountStopsOrFallsShort) {
    struct Case {
        std::string count;
        int code;
        int files;
        std::string said;
    };
    for (const Case& c :
         {Case{"2", 0, 2, "pulled 2 images"}, Case{"0", 2, 0, "--count 0 asks for no image"},
          Case{"9", 1, 4, "slot 1: images 1 to 9 asked for, the camera holds 4"}}) {
        TempDir t;
        const Result r =
            sim({"--send-once", "--images", "4", "pull", "1", t.path(), "--count", c.count});
        EXPECT_EQ(r.code, c.code) << c.count << "\n" << describe(r);
        EXPECT_TRUE(contains(r.out + r.err, c.said)) << c.count << "\n" << describe(r);
        int found = 0;
        for (int n = 1; n <= 9; ++n) {
            char name[64];
            std::snprintf(name, sizeof name, "/100IMAGE/PIC_%04d.JPG", n);
            found += rig::file_exists(t.path() + name) ? 1 : 0;
        }
        EXPECT_EQ(found, c.files) << c.count;
    }
}

TEST_F(Cli, PullAllKeepsEachCameraInItsOwnFolder) {
    const Result r = sim({"--cameras", "3", "--images", "2", "pull", "all", tmp_.path()});
    ASSERT_EQ(r.code, 0) << describe(r);
    for (int cam = 1; cam <= 3; ++cam) {
        for (int n = 1; n <= 2; ++n) {
            const std::string path = tmp_.path() + "/slot" + std::to_string(cam) +
                                     "/100IMAGE/PIC_000" + std::to_string(n) + ".JPG";
            EXPECT_EQ(jpeg_info(bytes_of(path)).comment,
                      "usbcam-sim camera " + std::to_string(cam) + " image " + std::to_string(n))
                << path;
        }
    }
    EXPECT_TRUE(contains(r.out, "pulled 6 images (")) << r.out;
    EXPECT_TRUE(contains(r.out, "from 3 cameras")) << r.out;
}

// The three ways of downloading give the same image bytes; packages keep their header, which the
// header subcommand reads back.
TEST_F(Cli, PullModesAgreeOnTheImageBytes) {
    const std::string files = tmp_.file("files");
    const std::string data = tmp_.file("data");
    const std::string pkgs = tmp_.file("pkgs");
    ASSERT_EQ(sim({"--images", "2", "pull", "1", files}).code, 0);
    const Result d = sim({"--images", "2", "pull", "1", data, "--as", "data"});
    ASSERT_EQ(d.code, 0) << describe(d);
    const Result p = sim({"--images", "2", "pull", "1", pkgs, "--as", "package"});
    ASSERT_EQ(p.code, 0) << describe(p);
    for (int n = 1; n <= 2; ++n) {
        const auto image = bytes_of(files + "/100IMAGE/PIC_000" + std::to_string(n) + ".JPG");
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(bytes_of(data + "/100-000" + std::to_string(n) + ".JPG"), image) << n;
        const std::string pkg_path =
            pkgs + "/000" + std::to_string(n) + "-PIC_00000" + std::to_string(n) + ".JPG.pkg";
        const auto pkg = bytes_of(pkg_path);
        ASSERT_EQ(pkg.size(), image.size() + USB_CAM_PACKAGE_HEADER_SIZE) << pkg_path;
        EXPECT_EQ(std::vector<uint8_t>(pkg.begin() + USB_CAM_PACKAGE_HEADER_SIZE, pkg.end()),
                  image);
        EXPECT_EQ(le32(pkg, 16), static_cast<int32_t>(image.size()));

        const Result h = sim({"header", pkg_path});
        EXPECT_EQ(h.code, 0) << describe(h);
        EXPECT_EQ(h.out, pkg_path + ": header " + std::to_string(USB_CAM_PACKAGE_HEADER_SIZE) +
                             " bytes, image " + std::to_string(image.size()) +
                             " bytes, name PIC_00000" + std::to_string(n) + ".JPG\n");
    }
}

TEST_F(Cli, HeaderRefusesWhatIsNoPackage) {
    const std::string junk = tmp_.file("junk.pkg");
    rig::write_file(junk, std::vector<uint8_t>(200, 0x11));
    const Result r = sim({"header", junk});
    EXPECT_EQ(r.code, 4) << describe(r);
    EXPECT_TRUE(contains(r.err, "not an image package")) << r.err;
    const Result missing = sim({"header", tmp_.file("none.pkg")});
    EXPECT_EQ(missing.code, 4) << describe(missing);
    EXPECT_TRUE(contains(missing.err,
                         "cannot read " + tmp_.file("none.pkg") + ": No such file or directory"))
        << missing.err;
}

TEST_F(Cli, PullIntoAnUnusableDirectoryFailsBeforeDownloading) {
    const std::string file = tmp_.file("plain-file");
    rig::write_file(file, {1, 2, 3});
    const Result r = traced(1, {"pull", "1", file + "/sub"});
    EXPECT_EQ(r.code, 4) << describe(r);
    EXPECT_TRUE(contains(r.err, "cannot create directory " + file + "/sub: Not a directory"))
        << r.err;
    const Result onto = sim({"pull", "1", file});
    EXPECT_EQ(onto.code, 4) << describe(onto);
    EXPECT_TRUE(contains(onto.err, "Not a directory")) << onto.err;
}

// The library builds image paths in 127 characters; a deep directory must still work.
TEST_F(Cli, PullIntoADeepDirectory) {
    std::string dir = tmp_.path();
    while (dir.size() < 200) {
        dir += "/a-rather-long-folder-name";
    }
    const Result r = sim({"--images", "1", "pull", "1", dir});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(jpeg_info(bytes_of(dir + "/100IMAGE/PIC_0001.JPG")).complete);
}

TEST_F(Cli, PullFromASilentCameraFails) {
    const Result r = sim({"--cameras", "2", "--mute", "2", "pull", "2", tmp_.path()});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "slot 2: image count: the camera did not answer (-2)")) << r.err;
    const Result counted =
        sim({"--cameras", "2", "--mute", "2", "pull", "2", tmp_.path(), "--count", "3"});
    EXPECT_EQ(counted.code, 1) << describe(counted);
    // A range is bounded by the camera's count: a camera that does not give it is asked nothing
    // more.
    EXPECT_TRUE(contains(counted.err, "slot 2: image count: the camera did not answer (-2)"))
        << counted.err;
    EXPECT_TRUE(contains(counted.out, "pulled 0 images")) << counted.out;
}

// Ctrl-C stops between images: every file on disk is whole, and the summary counts them.
TEST_F(Cli, CtrlCStopsAPullBetweenImages) {
    Child c(USBCAM_SIM_BIN, {"--images", "400", "pull", "1", tmp_.path()});
    ASSERT_TRUE(c.read_until([](const std::string& out) { return contains(out, "2/400 "); }));
    ASSERT_EQ(signal_child(c.pid(), SIGINT), 0);
    const Result r = c.finish();
    EXPECT_EQ(r.code, 130) << describe(r);
    EXPECT_TRUE(contains(r.err, "stopping after this image")) << r.err;
    const std::regex summary("pulled ([0-9]+) images");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, summary)) << r.out;
    const int pulled = std::stoi(m[1]);
    EXPECT_GE(pulled, 2);
    EXPECT_LT(pulled, 400);
    EXPECT_TRUE(contains(r.err, "interrupted: pulled " + std::to_string(pulled) + " of 400 images"))
        << r.err;
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path())) {
        if (e.is_regular_file()) {
            ++files;
            EXPECT_TRUE(jpeg_info(bytes_of(e.path().string())).complete) << e.path();
        }
    }
    EXPECT_EQ(files, pulled);
}

// On a terminal the progress is one line redrawn in place, over images and bytes.
TEST_F(Cli, PullDrawsAProgressBarOnATerminal) {
    const Result r = on_terminal({"--images", "3", "pull", "1", tmp_.path()});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "\r\x1b[K[################--------] 2/3 images  ")) << r.out;
    EXPECT_TRUE(contains(r.out, "\r\x1b[K[########################] 3/3 images  ")) << r.out;
    EXPECT_TRUE(contains(r.out, "KiB  slot 1 PIC_0003.JPG")) << r.out;
    EXPECT_TRUE(contains(r.out, "pulled 3 images")) << r.out;
    EXPECT_FALSE(contains(r.out, "slot 1: 1/3")) << "no plain lines on a terminal";
}

// Pulling again is safe: what is there is left, names follow the pattern, ranges pick images.
TEST_F(Cli, RepeatedPullsPatternsAndRanges) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> files;  // under the directory, after the run
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"--filename", "cam%s-%n-%C.jpg", "--from", "2"},
         {"cam1-0002-0001.jpg", "cam1-0003-0002.jpg"},
         "pulled 2 images"},
        {{"--filename", "%d_%f", "--to", "1"}, {"100IMAGE_PIC_0001.JPG"}, "pulled 1 image"},
        {{"--filename", "../../%f", "--from", "3"}, {"_/_/PIC_0003.JPG"}, "pulled 1 image"},
        {{"--filename", "%Y%m%D-%H%M%S-%%-%f", "--count", "1"}, {}, "pulled 1 image"},
    };
    for (const Case& c : cases) {
        TempDir t;
        std::vector<std::string> args = {"pull", "1", t.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = virt(1, args);
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(r.code, 0) << describe(r);
        EXPECT_TRUE(contains(r.out, c.said)) << r.out;
        for (const auto& f : c.files) {
            EXPECT_TRUE(jpeg_info(bytes_of(t.path() + "/" + f)).complete) << f;
        }
        if (c.files.empty()) {
            std::smatch m;
            EXPECT_TRUE(
                std::regex_search(r.out, m, std::regex("[0-9]{8}-[0-9]{6}-%-PIC_0001\\.JPG \\(")))
                << r.out;
        }
        EXPECT_EQ(files_under(t.path()), c.files.empty() ? 1u : c.files.size());
    }
    // A second pull leaves the same files; a different file of the name is kept and reported;
    // --overwrite replaces it.
    const std::string d = tmp_.path();
    ASSERT_EQ(virt(1, {"pull", "1", d}).code, 0);
    const Result again = virt(1, {"pull", "1", d});
    EXPECT_EQ(again.code, 0) << describe(again);
    EXPECT_TRUE(contains(again.out, "pulled 0 images (0 B) from slot 1 into " + d)) << again.out;
    EXPECT_TRUE(contains(again.out, "; 3 already there (the same)\n")) << again.out;
    const std::string one = d + "/100IMAGE/PIC_0001.JPG";
    const size_t camera_size = bytes_of(one).size();
    rig::write_file(one, {1, 2, 3});
    const Result kept = virt(1, {"pull", "1", d});
    EXPECT_EQ(kept.code, 4) << describe(kept);
    EXPECT_EQ(kept.err, "usbcam: " + one + " exists and differs (3 bytes, the camera's " +
                            std::to_string(camera_size) +
                            "); it is left as it is (--overwrite replaces it)\n");
    EXPECT_EQ(bytes_of(one).size(), 3u);
    EXPECT_EQ(virt(1, {"pull", "1", d, "--overwrite"}).code, 0);
    EXPECT_TRUE(jpeg_info(bytes_of(one)).complete);
    EXPECT_EQ(virt(1, {"pull", "1", d, "--skip-existing", "--overwrite"}).code, 2);
}

TEST_F(VirtualFolder, DeleteAfterCleansOnlyWhatWasWritten) {
    const std::string d = tmp_.file("out");
    std::filesystem::create_directories(d +
                                        "/100IMAGE/PIC_0002.JPG");  // the second cannot be written
    const Result r = run_on({"pull", "1", d, "--delete-after"});
    EXPECT_EQ(r.code, 4) << describe(r);
    EXPECT_TRUE(contains(r.out, "slot 1: cleaned 1 image from the camera\n")) << r.out;
    EXPECT_EQ(files_under(folder(1)), 2u);
    EXPECT_FALSE(rig::file_exists(folder(1) + "/PIC_0001.JPG"));
    EXPECT_TRUE(rig::file_exists(folder(1) + "/PIC_0002.JPG"));
    const Result all = run_on({"pull", "1,2", tmp_.file("out2"), "--delete-after"});
    EXPECT_EQ(all.code, 0) << describe(all);
    EXPECT_EQ(files_under(folder(1)) + files_under(folder(2)), 0u);
    EXPECT_EQ(files_under(tmp_.file("out2")), 5u);
}

TEST_F(Cli, HooksSeeEachFileAndAFailureStops) {
    // Serially the hooks run in slot order; on a thread per camera in the order the files
    // arrive.
    for (const bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "--serial" : "threads");
        const std::string d = tmp_.file(serial ? "hs" : "ht");
        const std::string seen = tmp_.file(serial ? "seen-s" : "seen-t");
        std::vector<std::string> args = {
            "pull",
            "all",
            d,
            "--to",
            "1",
            "--hook",
            "echo \"$USBCAM_SLOT $USBCAM_CAMERA_NAME $USBCAM_FILE\" >> " + seen};
        if (serial) {
            args.push_back("--serial");
        }
        const Result ok = virt(2, args);
        ASSERT_EQ(ok.code, 0) << describe(ok);
        const auto b = bytes_of(seen);
        std::vector<std::string> lines;
        std::istringstream in(std::string(b.begin(), b.end()));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        if (!serial) {
            std::sort(lines.begin(), lines.end());
        }
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "1 100IMAGE/PIC_0001.JPG " + d + "/slot1/100IMAGE/PIC_0001.JPG",
                             "2 100IMAGE/PIC_0001.JPG " + d + "/slot2/100IMAGE/PIC_0001.JPG"}));
    }
    const Result stops = virt(1, {"pull", "1", tmp_.file("h2"), "--hook", "exit 3"});
    EXPECT_EQ(stops.code, 1) << describe(stops);
    EXPECT_EQ(stops.err,
              "usbcam: the hook failed for " + tmp_.file("h2") +
                  "/100IMAGE/PIC_0001.JPG (exit 3); --hook-keep-going goes on after it\n");
    EXPECT_EQ(files_under(tmp_.file("h2")), 1u);
    const Result goes_on =
        virt(1, {"pull", "1", tmp_.file("h3"), "--hook", "exit 3", "--hook-keep-going"});
    EXPECT_EQ(goes_on.code, 1) << describe(goes_on);
    EXPECT_EQ(files_under(tmp_.file("h3")), 3u);
}

// Ctrl-C on a terminal while several cameras download: the run stops between two images,
// exits 130, and every file it wrote is whole and counted.
TEST_F(Cli, CtrlCStopsDownloadsOfSeveralCameras) {
    struct Case {
        std::vector<std::string> args;
        std::string started;  // on the terminal once the second camera's images arrive
        std::regex saved;     // the summary's count of files written
    };
    const std::vector<Case> cases = {
        {{"--cameras", "3", "--images", "400", "pull", "all", tmp_.file("pull")},
         "slot 2 PIC_0002",
         std::regex("pulled ([0-9]+) images")},
        {{"--cameras", "3", "--images", "2", "capture", "all", "--interval", "0.01", "--frames",
          "100000", "--download", tmp_.file("capture")},
         "frame 2: ",
         std::regex("saved ([0-9]+) images")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[4]);
        auto child = start_on_terminal(USBCAM_SIM_BIN, c.args);
        ASSERT_TRUE(
            child->read_until([&](const std::string& out) { return contains(out, c.started); }));
        ASSERT_EQ(signal_child(child->pid(), SIGINT), 0);
        const Result r = child->finish();
        EXPECT_EQ(r.code, 130) << describe(r);
        EXPECT_TRUE(contains(r.err, "usbcam-sim: interrupted")) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, c.saved)) << r.out;
        const std::string dir = c.args.back();
        EXPECT_EQ(files_under(dir), std::stoul(m[1]));
        EXPECT_GE(std::stoi(m[1]), 3);
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
            if (e.is_regular_file()) {
                EXPECT_TRUE(jpeg_info(bytes_of(e.path().string())).complete) << e.path();
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// A thread per camera (the default with several cameras) and --serial (the serial library, one
// camera after another). The faults hunted: a mode that saves other files or reports otherwise,
// the summary or the document out of slot order, a collision missed when two threads save at
// once, the per-camera progress lines not drawn.

// Every file under dir by its path under it, with its bytes.
std::map<std::string, std::vector<uint8_t>> files_of(const std::string& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) {
            files[e.path().string().substr(dir.size())] = bytes_of(e.path().string());
        }
    }
    return files;
}

// The document with the directory written as "@" and the times left out.
std::string report_of(const json& doc, const std::string& dir) {
    json j = doc;
    j.erase("seconds");
    std::string text = j.dump(1);
    for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at)) {
        text.replace(at, dir.size(), "@");
    }
    return text;
}

// The text with the directory as "@" and the summary's time left out, without the per-image
// lines (their count is the camera's own with a thread per camera, the run's when serial).
std::string summary_of(const std::string& out, const std::string& dir) {
    std::string text;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, std::regex("slot [0-9]: [0-9]+/[0-9]+ .*"))) {
            continue;
        }
        for (size_t at = line.find(dir); at != std::string::npos; at = line.find(dir, at)) {
            line.replace(at, dir.size(), "@");
        }
        text += std::regex_replace(line, std::regex(" in [0-9.]+ s"), " in T s") + "\n";
    }
    return text;
}

TEST_F(Cli, PullGivesTheSameFilesAndReportOnThreadsAndSerially) {
    struct Case {
        std::vector<std::string> args;  // after the directory
        int code;
        std::string said;  // on stderr in both modes ("" nothing)
    };
    const std::vector<Case> cases = {
        {{}, 0, ""},
        {{"--filename", "%C-%s-%f"}, 0, ""},  // the running count as a serial run gives it
        {{"--as", "package"}, 0, ""},
        {{"--delete-after"}, 0, ""},
        {{"--from", "2", "--to", "3", "--as", "data"}, 0, ""},
    };
    const std::vector<std::string> common = {"--cameras", "3", "--images", "4"};
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE("case " + std::to_string(n));
        std::string said[2];
        std::string docs[2];
        std::map<std::string, std::vector<uint8_t>> files[2];
        std::string text[2];
        for (const bool serial : {false, true}) {
            const std::string dir = tmp_.file("p" + std::to_string(n) + (serial ? "s" : "t"));
            for (const bool as_json : {false, true}) {
                std::vector<std::string> args = common;
                if (as_json) {
                    args.push_back("--json");
                }
                const std::string into = dir + (as_json ? "j" : "");
                args.insert(args.end(), {"pull", "all", into});
                args.insert(args.end(), c.args.begin(), c.args.end());
                if (serial) {
                    args.push_back("--serial");
                }
                const Result r = sim(args);
                ASSERT_EQ(r.code, c.code) << describe(r);
                if (as_json) {
                    docs[serial] = report_of(parse_json(r), into);
                    EXPECT_EQ(files_of(into), files[serial]);
                } else {
                    text[serial] = summary_of(r.out, into);
                    // libusb's own diagnostics are not the program's report: with the cameras
                    // run apart, one thread closing its camera while another handles libusb's
                    // events can make libusb say "cannot find handle for fd N" (harmless).
                    said[serial] = without_libusb_lines(r.err);
                    files[serial] = files_of(into);
                    // The per-image lines count the camera's own images on threads.
                    EXPECT_EQ(contains(r.out, "slot 3: 1/"), !serial) << r.out;
                }
            }
        }
        EXPECT_FALSE(files[0].empty());
        EXPECT_EQ(files[0], files[1]);
        EXPECT_EQ(docs[0], docs[1]);
        EXPECT_EQ(text[0], text[1]);
        EXPECT_EQ(said[0], said[1]);
    }
}

// Names that cannot tell the cameras apart are refused before anything is sent, in both modes;
// a camera whose numbers start again maps a second image to a file of the run: not saved, not
// cleaned, while another camera does the same on its own thread.
TEST_F(Cli, PullCollisionsAreFoundOnThreadsAsSerially) {
    for (const bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "--serial" : "threads");
        const std::string tag = serial ? "s" : "t";
        std::vector<std::string> refused = {"--cameras",          "2",          "pull", "all",
                                            tmp_.file("r" + tag), "--filename", "%f"};
        std::vector<std::string> restarted = {
            "--cameras",         "2",     "--images",    "102",
            "--restart-numbers", "pull",  "all",         tmp_.file("c" + tag),
            "--filename",        "%s-%f", "--overwrite", "--delete-after"};
        if (serial) {
            refused.push_back("--serial");
            restarted.push_back("--serial");
        }
        const Result r = sim(refused);
        EXPECT_EQ(r.code, 2) << describe(r);
        EXPECT_TRUE(contains(r.err, "cannot tell the 2 cameras' images apart")) << r.err;
        EXPECT_FALSE(std::filesystem::exists(tmp_.file("r" + tag) + "/PIC_0001.JPG"));

        const Result c = sim(restarted);
        EXPECT_EQ(c.code, 4) << describe(c);
        for (int slot = 1; slot <= 2; ++slot) {
            const std::string s = std::to_string(slot);
            EXPECT_TRUE(contains(c.err, "slot " + s + " 101IMAGE/PIC_0001.JPG maps to " +
                                            tmp_.file("c" + tag) + "/" + s +
                                            "-PIC_0001.JPG, the file slot " + s +
                                            " 100IMAGE/PIC_0001.JPG was saved to in this run"))
                << c.err;
            EXPECT_TRUE(contains(c.out, "slot " + s + ": cleaned 100 images from the camera"))
                << c.out;
            const JpegInfo first =
                jpeg_info(bytes_of(tmp_.file("c" + tag) + "/" + s + "-PIC_0001.JPG"));
            EXPECT_EQ(first.comment, "usbcam-sim camera " + s + " image 1");
        }
        EXPECT_EQ(files_under(tmp_.file("c" + tag)), 200u);
        EXPECT_TRUE(contains(c.out, "pulled 200 images (")) << c.out;
    }
}

// On a terminal each camera has a line of its own, redrawn in place; --serial keeps one bar.
TEST_F(Cli, PullOnThreadsDrawsALinePerCamera) {
    const Result t =
        on_terminal({"--cameras", "3", "--images", "3", "pull", "all", tmp_.file("t")});
    ASSERT_EQ(t.code, 0) << describe(t);
    for (int slot = 1; slot <= 3; ++slot) {
        // Up to the camera's line, drawn, and back below the block.
        const std::string up = std::to_string(4 - slot);
        EXPECT_TRUE(contains(t.out, "\x1b[" + up + "A\r[########################] 3/3 images  "))
            << t.out;
        EXPECT_TRUE(contains(
            t.out, "slot " + std::to_string(slot) + " PIC_0003.JPG\x1b[K\x1b[" + up + "B\r"))
            << t.out;
    }
    EXPECT_TRUE(contains(t.out, "pulled 9 images")) << t.out;
    EXPECT_FALSE(contains(t.out, "slot 1: 1/3")) << "no plain lines on a terminal";
    const Result s =
        on_terminal({"--cameras", "3", "--images", "3", "pull", "all", tmp_.file("s"), "--serial"});
    ASSERT_EQ(s.code, 0) << describe(s);
    EXPECT_TRUE(contains(s.out, "\r\x1b[K[########################] 9/9 images  ")) << s.out;
    EXPECT_FALSE(contains(s.out, "\x1b[3A")) << s.out;
}

}  // namespace
}  // namespace cli_test
