// The lifelike camera's options, driven through its USB side alone. The library's virtual
// cameras, usbcam-sim's and the benchmarks' are this one class with different options, so each
// option must change its own behaviour and nothing else. The faults hunted: a picture source
// called for the wrong number or at start-up (a card of thousands drawn before the first
// answer), a download order that skips or repeats, send-once that starts over or never resumes
// after a capture, folder numbering that does not restart, clean and format touching a card
// they must leave alone, a pushed firmware adopted or pushes kept against the options, and
// the stock raced by a button pressed while the host downloads.
//
// Packages are checked against sim::build_image_package (virtual/camera_builders.h), written
// apart from the camera on purpose so that it stays an independent reading of the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/cmd_block.h"
#include "protocol/commands.h"
#include "virtual/camera_builders.h"
#include "virtual/lifelike_camera.h"

namespace {

using sim::XferStatus;
using usb_cam::CmdBlock;
using usb_cam::LifelikeCamera;
using usb_cam::LifelikeOptions;

// A tiny JPEG-shaped picture of its own per number: SOI, a byte naming the picture, EOI.
std::vector<uint8_t> drawn(int picture) {
    return {0xFF, 0xD8, static_cast<uint8_t>(picture), static_cast<uint8_t>(picture >> 8),
            0xFF, 0xD9};
}

// The options with `draw` counting its calls in `draws`.
LifelikeOptions drawing(int images, int* draws) {
    LifelikeOptions o;
    o.number = 2;
    o.images = images;
    o.draw = [draws](int picture) {
        ++*draws;
        return drawn(picture);
    };
    return o;
}

// Drives a camera as a transport does: through its Tap.
class Host {
  public:
    explicit Host(LifelikeCamera& cam) : cam_(cam) {}

    CmdBlock exchange(const CmdBlock& req) {
        unsigned char block[usb_cam::CMD_BLOCK_SIZE];
        req.encode(block);
        EXPECT_EQ(cam_.tap().bulk_out(usb_cam::EP_OUT, block, sizeof block).status, XferStatus::Ok);
        unsigned char reply[usb_cam::CMD_BLOCK_SIZE] = {};
        EXPECT_EQ(cam_.tap().bulk_in(usb_cam::EP_IN, reply, sizeof reply).status, XferStatus::Ok);
        return CmdBlock::decode(reply);
    }
    int32_t get(int command) {
        return exchange(CmdBlock::make(usb_cam::CMD_DIR_GET, command, 0)).value;
    }
    void set(int command, int32_t value, int32_t index = 0, int32_t count = 0) {
        CmdBlock req = CmdBlock::make(usb_cam::CMD_DIR_SET, command, value);
        usb_cam::put_le32(req.payload, static_cast<uint32_t>(index));
        usb_cam::put_le32(req.payload + 4, static_cast<uint32_t>(count));
        exchange(req);
    }
    // A data request's bytes: the package, the frame or the log (empty when 0 are announced).
    std::vector<uint8_t> data(int command) {
        const CmdBlock reply =
            exchange(CmdBlock::make(usb_cam::CMD_DIR_GET, command, 0, usb_cam::DATA_CAPACITY));
        std::vector<uint8_t> got(static_cast<size_t>(std::max(0, reply.length)));
        size_t at = 0;
        while (at < got.size()) {
            const size_t ask = std::min<size_t>(got.size() - at, usb_cam::DATA_CHUNK);
            const sim::XferResult r = cam_.tap().bulk_in(usb_cam::EP_IN, got.data() + at, ask);
            if (r.status != XferStatus::Ok || r.moved == 0) {
                ADD_FAILURE() << "the announced bytes did not all come";
                break;
            }
            at += r.moved;
        }
        return got;
    }
    std::vector<uint8_t> download() { return data(usb_cam::CMD_GET_IMG_PACKAGE); }
    // A file push: header and name block (neither answered), one chunk (acknowledged).
    void push(const std::vector<uint8_t>& file) {
        unsigned char header[usb_cam::CMD_BLOCK_SIZE];
        CmdBlock::make(usb_cam::CMD_DIR_SET, usb_cam::CMD_SEND_FILE, 1,
                       static_cast<int32_t>(file.size()))
            .encode(header);
        cam_.tap().bulk_out(usb_cam::EP_OUT, header, sizeof header);
        unsigned char name[128] = "fw.bin";
        cam_.tap().bulk_out(usb_cam::EP_OUT, name, sizeof name);
        cam_.tap().bulk_out(usb_cam::EP_OUT, file.data(), file.size());
        unsigned char ack[usb_cam::CMD_BLOCK_SIZE];
        EXPECT_EQ(cam_.tap().bulk_in(usb_cam::EP_IN, ack, sizeof ack).status, XferStatus::Ok);
    }

  private:
    LifelikeCamera& cam_;
};

std::vector<uint8_t> package(int picture, const std::string& name) {
    return sim::build_image_package(name, drawn(picture));
}

// The image of a package, past its header.
std::vector<uint8_t> image_of(const std::vector<uint8_t>& pkg) {
    return pkg.size() < sim::kPackageHeaderSize
               ? std::vector<uint8_t>{}
               : std::vector<uint8_t>(pkg.begin() + sim::kPackageHeaderSize, pkg.end());
}

// The name a package carries; "" for no package at all.
std::string name_of(const std::vector<uint8_t>& pkg) {
    if (pkg.size() < sim::kPackageHeaderSize) {
        return "";
    }
    const char* field = reinterpret_cast<const char*>(pkg.data()) + sim::kPackageNameOffset;
    return std::string(field, strnlen(field, sim::kPackageNameField));
}

TEST(LifelikeCamera, PicturesAreDrawnWhenDownloadedInOrderThenStartOver) {
    int draws = 0;
    LifelikeCamera cam(drawing(2000, &draws));
    Host host(cam);
    EXPECT_EQ(draws, 0) << "a card of thousands is drawn before the host asks for a picture";
    EXPECT_EQ(host.get(usb_cam::CMD_GET_IMG_CNT), 2000);
    EXPECT_EQ(host.get(usb_cam::CMD_GET_FREE_PIC_CNT), 0);
    EXPECT_EQ(host.download(), package(1, "100IMAGE/PIC_0001.JPG"));
    EXPECT_EQ(host.download(), package(2, "100IMAGE/PIC_0002.JPG"));
    EXPECT_EQ(draws, 2);

    int few_draws = 0;
    LifelikeCamera few(drawing(2, &few_draws));
    Host h(few);
    for (int picture : {1, 2, 1, 2}) {
        char name[32];
        std::snprintf(name, sizeof name, "100IMAGE/PIC_%04d.JPG", picture);
        EXPECT_EQ(h.download(), package(picture, name));
    }
}

// What the downloads bring, in turn, with send-once or restarted numbering, and after a capture.
TEST(LifelikeCamera, DownloadSequences) {
    struct Case {
        const char* what;
        int images;
        bool send_once;
        bool restart;
        int skip;                                     // downloads made before the ones checked
        std::vector<std::string> names;               // "" for nothing announced
        std::vector<std::string> after_capture = {};  // the downloads after a capture, if any
    };
    const Case cases[] = {
        {"send-once sends each image once, then nothing",
         2,
         true,
         false,
         0,
         {"100IMAGE/PIC_0001.JPG", "100IMAGE/PIC_0002.JPG", "", ""}},
        {"send-once sends a picture taken after the last",
         2,
         true,
         false,
         2,
         {""},
         {"100IMAGE/PIC_0003.JPG", ""}},
        {"a capture joins the cycle",
         2,
         false,
         false,
         0,
         {"100IMAGE/PIC_0001.JPG", "100IMAGE/PIC_0002.JPG"},
         {"100IMAGE/PIC_0001.JPG", "100IMAGE/PIC_0002.JPG", "100IMAGE/PIC_0003.JPG",
          "100IMAGE/PIC_0001.JPG"}},
        {"restarted numbering: each folder from PIC_0001",
         201,
         false,
         true,
         99,
         {"100IMAGE/PIC_0100.JPG", "101IMAGE/PIC_0001.JPG"}},
        {"restarted numbering into the third folder",
         201,
         false,
         true,
         199,
         {"101IMAGE/PIC_0100.JPG", "102IMAGE/PIC_0001.JPG", "100IMAGE/PIC_0001.JPG"}},
        {"plain numbering runs on across folders",
         201,
         false,
         false,
         99,
         {"100IMAGE/PIC_0100.JPG", "101IMAGE/PIC_0101.JPG"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int draws = 0;
        LifelikeOptions o = drawing(c.images, &draws);
        o.send_once = c.send_once;
        o.restart_numbers = c.restart;
        LifelikeCamera cam(o);
        Host host(cam);
        for (int i = 0; i < c.skip; ++i) {
            host.download();
        }
        for (const std::string& name : c.names) {
            EXPECT_EQ(name_of(host.download()), name);
        }
        if (!c.after_capture.empty()) {
            host.set(usb_cam::CMD_SET_CAPTURE, 1);
            for (const std::string& name : c.after_capture) {
                EXPECT_EQ(name_of(host.download()), name);
            }
        }
    }
}

// A picture taken is the next drawn picture with a comment naming the camera and the capture,
// after the start-of-image marker; the rest of the picture as drawn.
TEST(LifelikeCamera, ACaptureIsTheNextPictureWithItsStamp) {
    int draws = 0;
    LifelikeCamera cam(drawing(1, &draws));
    Host host(cam);
    host.set(usb_cam::CMD_SET_CAPTURE, 1);
    EXPECT_EQ(host.get(usb_cam::CMD_GET_IMG_CNT), 2);
    host.download();
    const std::vector<uint8_t> img = image_of(host.download());
    const std::vector<uint8_t> plain = drawn(2);
    ASSERT_GE(img.size(), plain.size() + 4);
    EXPECT_EQ(img[0], 0xFF);
    EXPECT_EQ(img[1], 0xD8);
    EXPECT_EQ(img[2], 0xFF);
    EXPECT_EQ(img[3], 0xFE) << "a comment segment right after SOI";
    const std::string text(img.begin() + 6, img.end());
    EXPECT_EQ(text.rfind("camera 2, capture 1, ", 0), 0u) << text;
    EXPECT_TRUE(std::equal(plain.begin() + 2, plain.end(), img.end() - (plain.size() - 2)))
        << "the drawn picture follows the comment";
}

// A picture taken after a clean is named after the newest one on the card, never with a name
// a picture still there has (cleaning picture 1 of 3 left 2 and 3; a capture named by the count
// would have been a second PIC_0003).
TEST(LifelikeCamera, ACaptureAfterACleanTakesANameNoPictureOnTheCardHas) {
    struct Case {
        const char* what;
        int value, index, count;        // the clean command's
        std::vector<std::string> card;  // every download after the capture, in order
    };
    const Case cases[] = {
        {"the oldest cleaned",
         1,
         0,
         0,
         {"100IMAGE/PIC_0002.JPG", "100IMAGE/PIC_0003.JPG", "100IMAGE/PIC_0004.JPG"}},
        {"the newest cleaned",
         3,
         0,
         0,
         {"100IMAGE/PIC_0001.JPG", "100IMAGE/PIC_0002.JPG", "100IMAGE/PIC_0003.JPG"}},
        {"all cleaned", 0, 0, 0, {"100IMAGE/PIC_0001.JPG"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int draws = 0;
        LifelikeCamera cam(drawing(3, &draws));
        Host host(cam);
        host.set(usb_cam::CMD_SET_CLEAN_IMG, c.value, c.index, c.count);
        host.set(usb_cam::CMD_SET_CAPTURE, 1);
        ASSERT_EQ(host.get(usb_cam::CMD_GET_IMG_CNT), static_cast<int>(c.card.size()));
        for (const std::string& name : c.card) {
            EXPECT_EQ(name_of(host.download()), name);
        }
    }
}

// Clean and format take pictures off the card, or (obeys_clean off) leave it as it was.
TEST(LifelikeCamera, CleanAndFormatFollowTheOption) {
    struct Case {
        const char* what;
        bool obeys;
        int command;
        int value, index, count;
        int left;
        std::vector<std::string> next;  // the downloads that follow
    };
    const Case cases[] = {
        {"clean one picture by its value",
         true,
         usb_cam::CMD_SET_CLEAN_IMG,
         2,
         0,
         0,
         2,
         {"100IMAGE/PIC_0001.JPG", "100IMAGE/PIC_0003.JPG"}},
        {"clean a range from a 1-based index",
         true,
         usb_cam::CMD_SET_CLEAN_IMG,
         0,
         1,
         2,
         1,
         {"100IMAGE/PIC_0003.JPG", "100IMAGE/PIC_0003.JPG"}},
        {"clean everything", true, usb_cam::CMD_SET_CLEAN_IMG, 0, 0, 0, 0, {""}},
        {"format", true, usb_cam::CMD_SET_FORMAT_CARD, 1, 0, 0, 0, {""}},
        {"clean leaves the card",
         false,
         usb_cam::CMD_SET_CLEAN_IMG,
         0,
         0,
         0,
         3,
         {"100IMAGE/PIC_0001.JPG"}},
        {"format leaves the card",
         false,
         usb_cam::CMD_SET_FORMAT_CARD,
         1,
         0,
         0,
         3,
         {"100IMAGE/PIC_0001.JPG"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int draws = 0;
        LifelikeOptions o = drawing(3, &draws);
        o.obeys_clean = c.obeys;
        LifelikeCamera cam(o);
        Host host(cam);
        host.set(c.command, c.value, c.index, c.count);
        EXPECT_EQ(cam.set_count(c.command), 1) << "the command is recorded either way";
        EXPECT_EQ(host.get(usb_cam::CMD_GET_IMG_CNT), c.left);
        EXPECT_EQ(host.get(usb_cam::CMD_GET_IMG_READY), c.left > 0 ? 1 : 0);
        for (const std::string& name : c.next) {
            EXPECT_EQ(name_of(host.download()), name);
        }
    }
}

// A firmware file: the model at 20 and the version at 84 of a 1220-byte header.
std::vector<uint8_t> firmware(const char* model, const char* version) {
    std::vector<uint8_t> f(1300, 0);
    std::memcpy(f.data() + 20, model, std::strlen(model));
    std::memcpy(f.data() + 84, version, std::strlen(version));
    return f;
}

std::string version_of(Host& host) {
    const CmdBlock r =
        host.exchange(CmdBlock::make(usb_cam::CMD_DIR_GET, usb_cam::CMD_GET_DEV_VER, 0));
    const char* field = reinterpret_cast<const char*>(r.payload);
    return std::string(field, strnlen(field, sizeof r.payload));
}

TEST(LifelikeCamera, APushedFirmwareAndTheKeptPushesFollowTheOptions) {
    struct Case {
        bool adopts, keep;
        const char* model;
        const char* version_after;
        size_t kept;
    };
    const Case cases[] = {
        {true, false, "UCAM-S200", "9.0.0", 0},  // the library's cameras
        {false, true, "UCAM-S200", "2.2.0", 1},  // usbcam-sim's and the benchmarks'
        {true, true, "UCAM-S200", "9.0.0", 1},
        {true, false, "OTHER-1", "2.2.0", 0},  // another model's file changes nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + (c.adopts ? " adopts" : "") + (c.keep ? " keeps" : ""));
        LifelikeOptions o;
        o.number = 2;
        o.adopts_firmware = c.adopts;
        o.keep_pushes = c.keep;
        LifelikeCamera cam(o);
        Host host(cam);
        ASSERT_EQ(version_of(host), "2.2.0");
        const std::vector<uint8_t> file = firmware(c.model, "9.0.0");
        host.push(file);
        EXPECT_FALSE(cam.in_push());
        EXPECT_EQ(version_of(host), c.version_after);
        const std::vector<sim::FilePush> pushes = cam.pushes();
        ASSERT_EQ(pushes.size(), c.kept);
        if (c.kept == 1) {
            EXPECT_TRUE(pushes[0].complete);
            EXPECT_EQ(pushes[0].data, file);
        }
    }
}

// The live view's size and the log: each camera's own by default, or as given.
TEST(LifelikeCamera, LiveViewSizeAndLog) {
    struct Case {
        int number, width, height;
        std::string log;
        int32_t want_width, want_height;
        std::string want_log_start;
    };
    const Case cases[] = {
        {1, 0, 240, "", 320, 240, "[   0.000] UCAM-S200 boot, firmware 2.1.0\n"},
        {3, 0, 240, "", 352, 240, "[   0.000] UCAM-S200 boot, firmware 2.1.3\n"},
        {3, 320, 200, "given log\n", 320, 200, "given log\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        LifelikeOptions o;
        o.number = c.number;
        o.liveview_width = c.width;
        o.liveview_height = c.height;
        o.log = c.log;
        LifelikeCamera cam(o);
        Host host(cam);
        const std::vector<uint8_t> frame = host.data(usb_cam::CMD_GET_LIVEVIEW_FRAME);
        ASSERT_GE(frame.size(), sim::kLiveviewHeaderSize);
        EXPECT_EQ(usb_cam::get_le32s(frame.data()), c.want_width);
        EXPECT_EQ(usb_cam::get_le32s(frame.data() + 4), c.want_height);
        EXPECT_EQ(frame.size(), sim::liveview_frame_size(c.want_width, c.want_height));
        const std::vector<uint8_t> log = host.data(usb_cam::CMD_GET_LOG_FILE);
        const std::string text(log.begin(), log.end());
        EXPECT_EQ(text.rfind(c.want_log_start, 0), 0u) << text;
        if (!c.log.empty()) {
            EXPECT_EQ(text, c.log);
        }
    }
}

// The button (the host's thread) and the downloads (the transport's) change the stock at once:
// every picture taken is counted, and every download brings a whole package.
TEST(LifelikeCamera, TheButtonDuringDownloadsLosesNoPicture) {
    int draws = 0;
    LifelikeCamera cam(drawing(3, &draws));
    constexpr int kPresses = 200;
    std::thread button([&] {
        for (int i = 0; i < kPresses; ++i) {
            cam.press_button();
        }
    });
    Host host(cam);
    for (int i = 0; i < kPresses; ++i) {
        const std::vector<uint8_t> got = host.download();
        ASSERT_GE(got.size(), sim::kPackageHeaderSize);
        EXPECT_EQ(usb_cam::get_le32(got.data()), sim::kPackageMagic);
    }
    button.join();
    EXPECT_EQ(host.get(usb_cam::CMD_GET_IMG_CNT), 3 + kPresses);
}

}  // namespace
