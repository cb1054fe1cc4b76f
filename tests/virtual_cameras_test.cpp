// The library's own virtual cameras, through the exports a host program calls: chosen by
// usb_cam_use_virtual_cameras or the environment, lifelike (distinct slots and versions, images
// that capture and clean change, set values read back, a live view of their own, firmware
// verdicts and a push that changes the version), a folder of the host's JPEGs served as a camera,
// and the faults a host arms on them. The faults hunted: two cameras that cannot be told apart,
// counts that do not follow capture and clean, downloads out of order or not the file's bytes, a
// folder changed other than the documented way or forgotten by the next run, a choice that does
// not win over the environment or outlives a switch back, a fault that does not act as documented
// or does not go away.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/test_access.h"
#include "protocol/fw_header.h"
#include "virtual/capture_stamp.h"
#include "support/fixture.h"

namespace {

using namespace usb_cam;
namespace fs = std::filesystem;

constexpr const char* kModel = "UCAM-S200";
constexpr int kChunk = 16384;

std::string last_error() {
    char text[256] = "";
    usb_cam_last_error(text, sizeof text);
    return text;
}

void put_le32(std::vector<uint8_t>& b, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8 * i);
    }
}

// A firmware file: its header (function number, model, version) and `body` bytes after it.
std::vector<uint8_t> firmware(const std::string& model, const std::string& version,
                              size_t body = 100) {
    std::vector<uint8_t> f(static_cast<size_t>(FW_HEADER_SIZE) + body, 0x5A);
    std::fill(f.begin(), f.begin() + FW_HEADER_SIZE, 0);
    put_le32(f, FW_OFF_FUNC_NUM, 1);  // the lifelike cameras' function number
    std::memcpy(&f[FW_OFF_MODEL], model.data(), model.size());
    std::memcpy(&f[FW_OFF_VERSION], version.data(), version.size());
    return f;
}

// A small file that starts as a JPEG does, distinct by `tag`.
std::vector<uint8_t> jpeg(uint8_t tag, size_t size = 300) {
    std::vector<uint8_t> b(size, tag);
    b[0] = 0xFF;
    b[1] = 0xD8;
    b[size - 2] = 0xFF;
    b[size - 1] = 0xD9;
    return b;
}

struct Download {
    int result = 0;
    std::string name;
    std::vector<uint8_t> bytes;
};

class Virtual : public ::testing::Test {
  protected:
    void TearDown() override {
        usb_cam_func_exit();
        LibraryTestAccess::forget_virtual_choice();
        unsetenv("USB_CAM_VIRTUAL_CAMERAS");
        unsetenv("USB_CAM_VIRTUAL_DIR");
    }

    // Chooses `count` virtual cameras, initialises and scans; the slots found.
    std::vector<int> start(int count, const char* dir = nullptr) {
        EXPECT_EQ(usb_cam_use_virtual_cameras(count, dir), USB_CAM_OK);
        EXPECT_EQ(usb_cam_func_init(), 0);
        return scan();
    }
    static std::vector<int> scan() {
        int slots[5] = {};
        const int n = usb_cam_scan_devices(slots);
        return std::vector<int>(slots, slots + (n > 0 ? n : 0));
    }
    static int images(int slot) {
        int v = -1;
        EXPECT_EQ(usb_cam_get_img_cnt(slot, &v), 0);
        return v;
    }
    static std::string version(int slot) {
        char v[USB_CAM_NAME_SIZE] = "";
        usb_cam_get_dev_ver(slot, v);
        return v;
    }
    Download download(int slot) {
        Download d;
        int size = 0;
        char name[USB_CAM_NAME_SIZE] = "";
        d.result = usb_cam_get_img_data(slot, data_.data(), &size, name);
        d.name = name;
        d.bytes.assign(data_.begin(), data_.begin() + (size > 0 ? size : 0));
        return d;
    }

    std::vector<unsigned char> data_ = std::vector<unsigned char>(USB_CAM_DATA_CAPACITY);
    rig::TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// Lifelike cameras

TEST_F(Virtual, ThreeCamerasScanWithTheirOwnSlotsAndVersions) {
    ASSERT_EQ(start(3), (std::vector<int>{1, 2, 3}));
    std::set<std::string> versions;
    for (int slot = 1; slot <= 3; ++slot) {
        char model[USB_CAM_NAME_SIZE] = "";
        usb_cam_get_model(slot, model);
        EXPECT_STREQ(model, kModel);
        versions.insert(version(slot));
        int type = 0;
        EXPECT_EQ(usb_cam_get_cam_type(slot, &type), 0);
        EXPECT_EQ(type, 1);
    }
    EXPECT_EQ(versions.size(), 3u) << "two cameras tell the same version";
    int cnt = 0;
    EXPECT_EQ(usb_cam_get_img_cnt(4, &cnt), -99) << "a fourth camera answers";
}

TEST_F(Virtual, CaptureAddsAnImageAndCleanRemovesThem) {
    start(2);
    ASSERT_EQ(images(1), 3);
    int free_before = 0;
    ASSERT_EQ(usb_cam_get_free_pic_cnt(1, &free_before), 0);
    ASSERT_EQ(usb_cam_set_capture(1), 0);
    EXPECT_EQ(images(1), 4);
    int free_after = 0;
    ASSERT_EQ(usb_cam_get_free_pic_cnt(1, &free_after), 0);
    EXPECT_EQ(free_after, free_before - 1);
    EXPECT_EQ(images(2), 3) << "the other camera's images changed";

    int entries[4] = {};
    int dir_cnt = 0;
    ASSERT_EQ(usb_cam_get_img_dir_info(1, &dir_cnt, entries), 0);
    ASSERT_EQ(dir_cnt, 1);
    EXPECT_EQ(entries[0], 100 << 16 | 4) << "folder 100 with four pictures";

    ASSERT_EQ(usb_cam_set_clean_img(1, 2), 0);
    EXPECT_EQ(images(1), 3);
    ASSERT_EQ(usb_cam_set_clean_img_all(1), 0);
    EXPECT_EQ(images(1), 0);
    int ready = -1;
    ASSERT_EQ(usb_cam_get_img_ready(1, &ready), 0);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(download(1).result, 0) << "an empty camera still sends an image";
}

TEST_F(Virtual, FormatEmptiesTheCamera) {
    start(2);
    ASSERT_EQ(images(1), 3);
    ASSERT_EQ(usb_cam_set_format_card(1), 0);
    EXPECT_EQ(images(1), 0);
    EXPECT_EQ(download(1).result, 0);
    EXPECT_EQ(images(2), 3) << "the other camera's images changed";
}

TEST_F(Virtual, DownloadsComeInNameOrderThenStartOver) {
    start(1);
    std::vector<Download> got;
    for (int i = 0; i < 4; ++i) {
        got.push_back(download(1));
        ASSERT_GT(got.back().result, 0);
        ASSERT_GE(got.back().bytes.size(), 2u);
        EXPECT_EQ(got.back().bytes[0], 0xFF);
        EXPECT_EQ(got.back().bytes[1], 0xD8) << "not a JPEG";
    }
    EXPECT_EQ(got[0].name, "100-0001.JPG");
    EXPECT_EQ(got[1].name, "100-0002.JPG");
    EXPECT_EQ(got[2].name, "100-0003.JPG");
    EXPECT_EQ(got[3].name, "100-0001.JPG");
    EXPECT_NE(got[0].bytes, got[1].bytes);
    EXPECT_EQ(got[3].bytes, got[0].bytes);
}

TEST_F(Virtual, SetValuesReadBack) {
    start(2);
    ASSERT_EQ(usb_cam_set_exposure_param(2, 1234, 56), 0);
    ASSERT_EQ(usb_cam_set_msh_cnt(2, 7), 0);
    int e1 = 0;
    int e2 = 0;
    ASSERT_EQ(usb_cam_get_exposure_param(2, &e1, &e2), 0);
    EXPECT_EQ(e1, 1234);
    EXPECT_EQ(e2, 56);
    int msh = 0;
    ASSERT_EQ(usb_cam_get_msh_cnt(2, &msh), 0);
    EXPECT_EQ(msh, 7);
    ASSERT_EQ(usb_cam_get_exposure_param(1, &e1, &e2), 0);
    EXPECT_NE(e1, 1234) << "camera 1 took camera 2's exposure";
}

TEST_F(Virtual, LiveViewIsEachCamerasOwnAndMoves) {
    start(3);
    std::vector<std::vector<unsigned char>> frames;
    std::vector<unsigned char> bmp(USB_CAM_BMP_CAPACITY);
    for (int slot : {1, 2, 3, 1}) {
        int len = 0;
        ASSERT_EQ(usb_cam_get_liveview_frame(slot, bmp.data(), &len), 0);
        ASSERT_GT(len, 54);
        EXPECT_EQ(bmp[0], 'B');
        EXPECT_EQ(bmp[1], 'M');
        frames.emplace_back(bmp.begin(), bmp.begin() + len);
    }
    const auto width = [](const std::vector<unsigned char>& f) {
        return f[18] | f[19] << 8 | f[20] << 16 | f[21] << 24;
    };
    EXPECT_NE(width(frames[0]), width(frames[1]));
    EXPECT_NE(width(frames[1]), width(frames[2]));
    EXPECT_NE(width(frames[0]), width(frames[2]));
    EXPECT_EQ(width(frames[3]), width(frames[0]));
    EXPECT_NE(frames[3], frames[0]) << "camera 1's live view stands still";
}

TEST_F(Virtual, FirmwareVerdictsDifferAcrossCameras) {
    start(3);
    const std::vector<std::string> versions = {version(1), version(2), version(3)};
    // A file as new as camera 2: newer than one camera at least, and the same as camera 2.
    rig::write_file(dir_.file("fw.bin"), firmware(kModel, versions[1]));
    std::set<int> verdicts;
    for (int slot = 1; slot <= 3; ++slot) {
        const int v = usb_cam_check_upgrade(slot, dir_.path().c_str(), "fw.bin");
        const int want = versions[1] > versions[slot - 1]   ? 1
                         : versions[1] < versions[slot - 1] ? -1
                                                            : 0;
        EXPECT_EQ(v, want) << "slot " << slot << " at " << versions[slot - 1];
        verdicts.insert(v);
    }
    EXPECT_EQ(usb_cam_check_upgrade(2, dir_.path().c_str(), "fw.bin"), 0);
    rig::write_file(dir_.file("other.bin"), firmware("OTHER-1", "9.9.9"));
    EXPECT_EQ(usb_cam_check_upgrade(1, dir_.path().c_str(), "other.bin"), 0) << "another model";
    EXPECT_GE(verdicts.size(), 2u) << "the cameras are all at one version";
}

TEST_F(Virtual, PushOfAFirmwareOfTheModelChangesTheVersion) {
    start(2);
    const std::string before = version(2);
    rig::write_file(dir_.file("fw.bin"), firmware(kModel, "9.0.0", 3 * kChunk));
    ASSERT_EQ(usb_cam_check_upgrade(1, dir_.path().c_str(), "fw.bin"), 1);
    ASSERT_EQ(usb_cam_push_file(1, dir_.path().c_str(), "fw.bin", nullptr, nullptr), USB_CAM_OK)
        << last_error();
    EXPECT_EQ(version(1), "9.0.0");
    EXPECT_EQ(usb_cam_check_upgrade(1, dir_.path().c_str(), "fw.bin"), 0) << "now the same";
    EXPECT_EQ(version(2), before) << "the other camera took the firmware";

    // A file that is not a firmware of the model is stored, and changes nothing.
    rig::write_file(dir_.file("other.bin"), firmware("OTHER-1", "9.9.9"));
    ASSERT_EQ(usb_cam_push_file(2, dir_.path().c_str(), "other.bin", nullptr, nullptr), USB_CAM_OK);
    EXPECT_EQ(version(2), before);
}

// ---------------------------------------------------------------------------------------------
// A folder of the host's JPEGs

class VirtualFolder : public Virtual {
  protected:
    void SetUp() override {
        fs::create_directories(dir_.file("1") + "/sub.jpg");  // a folder, whatever its name
        fs::create_directories(dir_.file("2"));
        rig::write_file(dir_.file("1/b.JPG"), b_);
        rig::write_file(dir_.file("1/a.jpeg"), a_);
        rig::write_file(dir_.file("1/c.Jpg"), c_);
        rig::write_file(dir_.file("1/d.JPEG"), d_);
        rig::write_file(dir_.file("1/notes.txt"), {'h', 'i'});
        rig::write_file(dir_.file("2/x.jpg"), x_);
    }
    // The JPEG files in camera k's folder, by name.
    std::set<std::string> jpegs(int k) const {
        std::set<std::string> r;
        for (const auto& e : fs::directory_iterator(dir_.file(std::to_string(k)))) {
            const std::string n = e.path().filename().string();
            if (e.is_regular_file() && n != "notes.txt") {
                r.insert(n);
            }
        }
        return r;
    }
    const std::vector<uint8_t> a_ = jpeg(0xA1), b_ = jpeg(0xB2, 500), c_ = jpeg(0xC3, 700),
                               d_ = jpeg(0xD4, 900), x_ = jpeg(0xE5);
};

TEST_F(VirtualFolder, ServesTheJpegFilesInNameOrderThenStartsOver) {
    ASSERT_EQ(start(2, dir_.path().c_str()).size(), 2u);
    EXPECT_EQ(images(1), 4) << "JPEG files of any case extension, and nothing else";
    EXPECT_EQ(images(2), 1);
    for (const auto* want : {&a_, &b_, &c_, &d_, &a_}) {
        const Download got = download(1);
        EXPECT_EQ(got.result, static_cast<int>(want->size()));
        EXPECT_EQ(got.bytes, *want);
    }
    EXPECT_EQ(download(2).bytes, x_);
    EXPECT_EQ(download(2).bytes, x_);
}

TEST_F(VirtualFolder, CaptureCopiesTheNewestCleanDeletesAndTheNextRunSeesIt) {
    const auto later = fs::last_write_time(dir_.file("1/a.jpeg")) + std::chrono::hours(1);
    fs::last_write_time(dir_.file("1/c.Jpg"), later);
    start(2, dir_.path().c_str());

    ASSERT_EQ(usb_cam_set_capture(1), 0);
    EXPECT_EQ(images(1), 5);
    std::set<std::string> now = jpegs(1);
    ASSERT_EQ(now.size(), 5u);
    std::string copy;
    for (const std::string& n : now) {
        if (n != "a.jpeg" && n != "b.JPG" && n != "c.Jpg" && n != "d.JPEG") {
            copy = n;
        }
    }
    ASSERT_FALSE(copy.empty());
    // The newest picture, marked as this camera's first capture (a comment after SOI).
    const std::vector<uint8_t> taken = rig::read_file(dir_.file("1/" + copy));
    ASSERT_GT(taken.size(), 6u);
    const std::string comment(taken.begin() + 6, taken.begin() + 4 + (taken[4] << 8 | taken[5]));
    EXPECT_TRUE(std::regex_match(comment, std::regex("camera 1, capture 1, [0-9T:.-]+Z")))
        << comment;
    EXPECT_EQ(taken, sim::with_jpeg_comment(c_, comment)) << "not the newest picture, marked";

    ASSERT_EQ(usb_cam_set_clean_img_all(2), 0);
    EXPECT_EQ(images(2), 0);
    EXPECT_TRUE(jpegs(2).empty());
    EXPECT_TRUE(rig::file_exists(dir_.file("1/notes.txt")));
    ASSERT_EQ(usb_cam_set_clean_img(1, 1), 0);
    EXPECT_EQ(images(1), 4);
    EXPECT_EQ(jpegs(1).size(), 4u);
    const std::set<std::string> left = jpegs(1);
    usb_cam_func_exit();

    // The next run finds the folders as this one left them.
    start(2, dir_.path().c_str());
    EXPECT_EQ(images(1), 4);
    EXPECT_EQ(images(2), 0);
    EXPECT_EQ(jpegs(1), left);
}

// A formatted card holds nothing: the folder's JPEG files go (other files stay), the next run
// finds none, the other camera keeps its own.
TEST_F(VirtualFolder, FormatEmptiesTheCameraAndItsFolder) {
    start(2, dir_.path().c_str());
    ASSERT_EQ(usb_cam_set_format_card(1), 0);
    EXPECT_EQ(images(1), 0);
    EXPECT_TRUE(jpegs(1).empty());
    EXPECT_TRUE(rig::file_exists(dir_.file("1/notes.txt")));
    EXPECT_EQ(images(2), 1);
    usb_cam_func_exit();
    start(2, dir_.path().c_str());
    EXPECT_EQ(images(1), 0);
}

TEST_F(VirtualFolder, TheEnvironmentNamesTheFolderToo) {
    setenv("USB_CAM_VIRTUAL_CAMERAS", "2", 1);
    setenv("USB_CAM_VIRTUAL_DIR", dir_.path().c_str(), 1);
    ASSERT_EQ(usb_cam_func_init(), 0);
    ASSERT_EQ(scan().size(), 2u);
    EXPECT_EQ(images(1), 4);
    EXPECT_EQ(download(2).bytes, x_);
}

// ---------------------------------------------------------------------------------------------
// Choosing virtual cameras

TEST_F(Virtual, UnusableChoicesAreRefused) {
    rig::write_file(dir_.file("plain"), {1});
    struct Case {
        const char* what;
        int count;
        std::string dir;
        bool null_dir;
    };
    const Case cases[] = {
        {"count -1", -1, "", true},
        {"count 6", 6, "", true},
        {"a missing dir", 1, dir_.file("missing"), false},
        {"a file as dir", 1, dir_.file("plain"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(usb_cam_use_virtual_cameras(c.count, c.null_dir ? nullptr : c.dir.c_str()),
                  USB_CAM_E_ARGUMENT);
        EXPECT_FALSE(last_error().empty());
    }
    if (geteuid() != 0) {  // root reads any folder
        const std::string locked = dir_.file("locked");
        fs::create_directory(locked);
        chmod(locked.c_str(), 0);
        EXPECT_EQ(usb_cam_use_virtual_cameras(1, locked.c_str()), USB_CAM_E_ARGUMENT);
        chmod(locked.c_str(), 0700);
    }
    // The refusals left the choice alone: the environment's (none) decides, and a choice made
    // now works.
    EXPECT_EQ(start(5).size(), 5u);
}

TEST_F(Virtual, ChoosingWhileInitialisedIsBusyAndAfterExitWorksAgain) {
    ASSERT_EQ(start(3).size(), 3u);
    EXPECT_EQ(usb_cam_use_virtual_cameras(1, nullptr), USB_CAM_E_BUSY);
    EXPECT_EQ(scan().size(), 3u) << "a refused choice changed the running cameras";
    usb_cam_func_exit();
    EXPECT_EQ(start(1), (std::vector<int>{1}));
}

TEST_F(Virtual, TheEnvironmentChoosesAndACallWinsOverIt) {
    setenv("USB_CAM_VIRTUAL_CAMERAS", "2", 1);
    ASSERT_EQ(usb_cam_func_init(), 0);
    EXPECT_EQ(scan().size(), 2u);
    usb_cam_func_exit();
    EXPECT_EQ(start(4).size(), 4u);
}

TEST_F(Virtual, AnUnusableEnvironmentFailsTheInit) {
    setenv("USB_CAM_VIRTUAL_CAMERAS", "7", 1);
    EXPECT_NE(usb_cam_func_init(), 0);
    EXPECT_NE(last_error().find("USB_CAM_VIRTUAL_CAMERAS"), std::string::npos) << last_error();
    setenv("USB_CAM_VIRTUAL_CAMERAS", "1", 1);
    setenv("USB_CAM_VIRTUAL_DIR", dir_.file("missing").c_str(), 1);
    EXPECT_NE(usb_cam_func_init(), 0);
    EXPECT_NE(last_error().find("USB_CAM_VIRTUAL_DIR"), std::string::npos) << last_error();
}

// Zero switches back to the cameras on the USB bus, over the environment's choice.
class BackToTheBus : public rig::Rig {
  protected:
    void SetUp() override {
        if (rig::transport() == rig::Transport::Virtual) {
            GTEST_SKIP() << "the real cameras are those of the umockdev bus";
        }
    }
    void TearDown() override {
        Rig::TearDown();
        LibraryTestAccess::forget_virtual_choice();
        unsetenv("USB_CAM_VIRTUAL_CAMERAS");
    }
};

TEST_F(BackToTheBus, ZeroAfterExitServesTheRealCamerasAgain) {
    add_camera(1).set_model("ON-THE-BUS");
    setenv("USB_CAM_VIRTUAL_CAMERAS", "3", 1);
    ASSERT_EQ(usb_cam_use_virtual_cameras(2, nullptr), USB_CAM_OK);
    ASSERT_EQ(usb_cam_func_init(), 0);
    EXPECT_EQ(usb_cam_scan_devices(nullptr), 2);
    usb_cam_func_exit();

    ASSERT_EQ(usb_cam_use_virtual_cameras(0, nullptr), USB_CAM_OK);
    start();
    ASSERT_EQ(usb_cam_scan_devices(nullptr), 1);
    char model[USB_CAM_NAME_SIZE] = "";
    usb_cam_get_model(1, model);
    EXPECT_STREQ(model, "ON-THE-BUS");
    EXPECT_EQ(usb_cam_virtual_fault(1, USB_CAM_VIRTUAL_UNPLUG, 0), USB_CAM_E_ARGUMENT)
        << "a fault armed on a real camera";
}

// ---------------------------------------------------------------------------------------------
// Faults on cue

TEST_F(Virtual, UnplugAfterNCommandsThenClearPlugsItBackIn) {
    start(3);
    ASSERT_EQ(usb_cam_virtual_fault(2, USB_CAM_VIRTUAL_UNPLUG, 2), USB_CAM_OK);
    int v = 0;
    EXPECT_EQ(usb_cam_get_img_cnt(2, &v), 0);
    EXPECT_EQ(usb_cam_get_img_cnt(2, &v), 0);
    EXPECT_EQ(usb_cam_get_img_cnt(2, &v), -1) << "the third command still went out";
    EXPECT_EQ(usb_cam_get_img_cnt(2, &v), -99) << "an unplugged camera was opened";
    EXPECT_EQ(images(1), 3) << "another camera went with it";
    EXPECT_EQ(scan(), (std::vector<int>{1, 3}));

    ASSERT_EQ(usb_cam_virtual_fault(2, USB_CAM_VIRTUAL_CLEAR, 0), USB_CAM_OK);
    EXPECT_EQ(scan(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(images(2), 3);
}

TEST_F(Virtual, UnplugAtOnce) {
    start(1);
    ASSERT_EQ(usb_cam_virtual_fault(1, USB_CAM_VIRTUAL_UNPLUG, 0), USB_CAM_OK);
    EXPECT_EQ(usb_cam_set_capture(1), -99);
    EXPECT_TRUE(scan().empty());
}

TEST_F(Virtual, SilentCameraTimesOutUntilCleared) {
    start(2);
    ASSERT_EQ(usb_cam_virtual_fault(1, USB_CAM_VIRTUAL_SILENT, 1), USB_CAM_OK);
    int v = 0;
    EXPECT_EQ(usb_cam_get_img_cnt(1, &v), 0) << "the first command is still answered";
    v = 0;
    EXPECT_EQ(usb_cam_get_img_cnt(1, &v), -2);
    EXPECT_NE(last_error().find("timed out (LIBUSB_ERROR_TIMEOUT)"), std::string::npos)
        << last_error();
    EXPECT_EQ(images(2), 3) << "the other camera went silent too";

    ASSERT_EQ(usb_cam_virtual_fault(1, USB_CAM_VIRTUAL_CLEAR, 0), USB_CAM_OK);
    EXPECT_EQ(images(1), 3);
    EXPECT_EQ(version(1).empty(), false) << "a stale answer is read after the clear";
}

TEST_F(Virtual, RefusedPushStopsAtItsChunk) {
    start(1);
    rig::write_file(dir_.file("big.bin"), firmware("OTHER-1", "1.0", 4 * kChunk - FW_HEADER_SIZE));
    ASSERT_EQ(usb_cam_virtual_fault(1, USB_CAM_VIRTUAL_REFUSE_PUSH, 3), USB_CAM_OK);
    EXPECT_EQ(usb_cam_push_file(1, dir_.path().c_str(), "big.bin", nullptr, nullptr),
              USB_CAM_E_REFUSED);
    EXPECT_NE(last_error().find("chunk 3 of 4"), std::string::npos) << last_error();
    // The fault was for one push: the next one goes through.
    EXPECT_EQ(usb_cam_push_file(1, dir_.path().c_str(), "big.bin", nullptr, nullptr), USB_CAM_OK)
        << last_error();
}

TEST_F(Virtual, SlowCameraStillAnswersRight) {
    start(2);
    const Download fast = download(1);
    ASSERT_EQ(usb_cam_virtual_fault(1, USB_CAM_VIRTUAL_SLOW, 20), USB_CAM_OK);
    EXPECT_EQ(images(1), 3);
    for (int i = 0; i < 2; ++i) {
        download(1);
    }
    const Download slow = download(1);  // the same picture again, a turn later
    EXPECT_EQ(slow.bytes, fast.bytes);
    EXPECT_EQ(slow.name, fast.name);
}

// The button takes a picture with no capture command: at once, or after a count of commands as
// the unplug does; the new picture comes after the old ones in the camera's order.
TEST_F(Virtual, ButtonTakesPicturesByItself) {
    start(2);
    EXPECT_EQ(images(2), 3);
    ASSERT_EQ(usb_cam_virtual_fault(2, USB_CAM_VIRTUAL_BUTTON, 0), USB_CAM_OK);
    EXPECT_EQ(images(2), 4) << "pressed at once";
    ASSERT_EQ(usb_cam_virtual_fault(2, USB_CAM_VIRTUAL_BUTTON, 2), USB_CAM_OK);
    EXPECT_EQ(images(2), 4) << "pressed too early";
    EXPECT_EQ(images(2), 4) << "pressed too early";
    EXPECT_EQ(images(2), 5) << "not pressed after two commands";
    EXPECT_EQ(images(2), 5) << "pressed twice";
    EXPECT_EQ(images(1), 3) << "the other camera took one";
    std::string last;
    for (int i = 0; i < 5; ++i) {
        last = download(2).name;
    }
    EXPECT_EQ(last, "100-0005.JPG");
}

TEST_F(Virtual, FaultErrors) {
    EXPECT_EQ(usb_cam_virtual_fault(1, USB_CAM_VIRTUAL_UNPLUG, 0), USB_CAM_E_ARGUMENT)
        << "armed with no virtual cameras running";
    start(3);
    EXPECT_EQ(usb_cam_virtual_fault(1, USB_CAM_VIRTUAL_BUTTON + 1, 0), USB_CAM_E_ARGUMENT);
    EXPECT_EQ(usb_cam_virtual_fault(1, -1, 0), USB_CAM_E_ARGUMENT);
    for (int slot : {0, 4, 6, -1}) {
        EXPECT_EQ(usb_cam_virtual_fault(slot, USB_CAM_VIRTUAL_UNPLUG, 0), USB_CAM_E_NO_CAMERA)
            << slot;
    }
    EXPECT_EQ(scan().size(), 3u) << "a refused fault was armed";
    usb_cam_func_exit();
    EXPECT_EQ(usb_cam_virtual_fault(1, USB_CAM_VIRTUAL_UNPLUG, 0), USB_CAM_E_ARGUMENT)
        << "armed after exit";
}

}  // namespace
