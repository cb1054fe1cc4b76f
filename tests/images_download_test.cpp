// Image downloads through the exports against a virtual camera: the raw package, the image bytes,
// the image as a host file, and parsing a header the host holds; the running counter behind
// invented file names.
// The faults hunted: a result code that does not match its cause; a caller's buffer written past
// its end or filled from stale bytes of an earlier transfer when the header's img_size lies about
// what arrived; a camera name that steers a file out of the caller's directory or onto another
// path; a host path cut to fit its field (so another file is written); a file that could not be
// written completely left behind as if it were the image; a counter that advances when it must
// not, restarts, or overflows. Run these under AddressSanitizer too: the exact-size heap buffers
// below turn any overrun into a failure.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/cmd_block.h"
#include "core/test_access.h"
#include "protocol/img_name.h"
#include "virtual/camera_builders.h"
#include "support/fixture.h"
#include "support/wire.h"

namespace {

using namespace usb_cam;
using rig::capture_stdout;
using rig::pattern;
using sim::Fault;
using sim::XferStatus;

// A package whose header says `img_size` whatever the image bytes that follow.
std::vector<uint8_t> package_claiming(const std::string& name, const std::vector<uint8_t>& image,
                                      int32_t img_size) {
    std::vector<uint8_t> raw = sim::build_image_package(name, image);
    put_le32(raw.data() + IMG_PKG_OFF_IMG_SIZE, static_cast<uint32_t>(img_size));
    return raw;
}

// Every path below `root`, relative to it, directories marked with a trailing "/", sorted.
std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        std::string rel = std::filesystem::relative(e.path(), root).string();
        out.push_back(e.is_directory() ? rel + "/" : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A buffer on the heap with a guard band behind the `size` bytes the library may use, filled
// with a marker so that a copy that should not happen, or runs long, is visible.
struct Guarded {
    static constexpr size_t kGuard = 64;
    static constexpr unsigned char kMark = 0xEE;
    explicit Guarded(size_t size) : size(size), bytes(size + kGuard, kMark) {}
    unsigned char* data() { return bytes.data(); }
    bool untouched_from(size_t from) const {
        for (size_t i = from; i < bytes.size(); ++i) {
            if (bytes[i] != kMark) {
                return false;
            }
        }
        return true;
    }
    size_t size;
    std::vector<unsigned char> bytes;
};

class Download : public rig::Rig {
  protected:
    void SetUp() override {
        add_camera(1);
        start_and_scan();
        clear_records();
        LibraryTestAccess::set_img_seq(0);
    }
    sim::VirtualCamera& c() { return *cameras_[0]; }
};

// ---------------------------------------------------------------------------------------------
// One table of what the camera does, run through each of the three camera exports.

struct PkgCase {
    const char* name;
    std::function<void(sim::VirtualCamera&)> arm;  // prepares the camera for one request
    int package;                                   // usb_cam_get_img_package
    int data;                                      // usb_cam_get_img_data
    const char* short_name;                        // its name
    int file;                                      // usb_cam_get_img_file
    std::vector<uint8_t> stored;                   // bytes of 100IMAGE/PIC_0001.JPG when written
    const char* file_log;                          // the file export at level 1; null: not checked
};

void PrintTo(const PkgCase& k, std::ostream* os) {
    *os << k.name;
}

const char* const kName = "100IMAGE/PIC_0001.JPG";
const std::vector<uint8_t> kImage = pattern(1000);

std::vector<PkgCase> pkg_cases() {
    std::vector<uint8_t> wrong_magic = sim::build_image_package(kName, kImage);
    wrong_magic[3] = 0xCA;
    std::vector<uint8_t> header_cut = sim::build_image_package(kName, kImage);
    header_cut.resize(100);
    const std::vector<uint8_t> big = pattern(40000);
    return {
        {"Valid", [](auto& c) { c.push_package(kName, kImage); }, 1000, 1000, "100-0001.JPG", 1156,
         kImage, ""},
        // The download's result is the announced length; the other two give img_size.
        {"TrailingBytesAfterTheImage",
         [](auto& c) { c.push_package(package_claiming(kName, kImage, 600)); }, 600, 600,
         "100-0001.JPG", 1156, std::vector<uint8_t>(kImage.begin(), kImage.begin() + 600), ""},
        {"EmptyImage",
         [](auto& c) { c.push_package(kName, {}); },
         0,
         0,
         "100-0001.JPG",
         156,
         {},
         ""},
        {"NothingQueued", [](auto&) {}, 0, 0, "", 0, {}, ""},
        {"WrongMagic",
         [=](auto& c) { c.push_package(wrong_magic); },
         0,
         0,
         "",
         0,
         {},
         "data error!\n"},
        {"NegativeAnnouncement",
         [](auto& c) {
             c.push_package(kName, kImage);
             c.inject(Fault::data_length(-5));
         },
         0,
         0,
         "",
         -5,
         {},
         ""},
        {"RequestNotSent",
         [](auto& c) {
             c.push_package(kName, kImage);
             c.inject(Fault::request_write(XferStatus::Stall));
         },
         0,
         0,
         "",
         -2,
         {},
         "libusb_bulk_transfer send error: -9\nSend flag failed\n"},
        {"NoReply",
         [](auto& c) {
             c.push_package(kName, kImage);
             c.inject(Fault::reply(XferStatus::Stall));
         },
         0,
         0,
         "",
         -3,
         {},
         "libusb_bulk_transfer recv error: -9\nRecv length NG\n"},
        {"DataReadFails",
         [=](auto& c) {
             c.push_package(kName, big);
             c.inject(Fault::data_read(XferStatus::Stall, 2));
         },
         0,
         0,
         "",
         -3,
         {},
         nullptr},
        // Safety: img_size must describe bytes that arrived, inside the transfer buffer.
        {"ImgSizeNegative",
         [](auto& c) { c.push_package(package_claiming(kName, kImage, -1)); },
         0,
         0,
         "",
         0,
         {},
         "data error!\n"},
        {"ImgSizeOnePastWhatArrived",
         [](auto& c) { c.push_package(package_claiming(kName, kImage, 1001)); },
         0,
         0,
         "",
         0,
         {},
         "data error!\n"},
        {"ImgSizePastTheTransferBuffer",
         [](auto& c) {
             c.push_package(package_claiming(kName, kImage, DATA_CAPACITY - IMG_PKG_HDR_SIZE + 1));
         },
         0,
         0,
         "",
         0,
         {},
         "data error!\n"},
        {"ImgSizeIntMax",
         [](auto& c) { c.push_package(package_claiming(kName, kImage, INT_MAX)); },
         0,
         0,
         "",
         0,
         {},
         "data error!\n"},
        // The magic arrived, the rest of the header did not.
        {"StreamShorterThanTheHeader",
         [=](auto& c) { c.push_package(header_cut); },
         0,
         0,
         "",
         0,
         {},
         "data error!\n"},
    };
}

enum class Export { Package, Data, File };

class DownloadTable : public Download,
                      public ::testing::WithParamInterface<std::tuple<PkgCase, Export>> {
  protected:
    void SetUp() override {
        Download::SetUp();
        // What an earlier transfer left in the shared buffer must never come back as an image.
        LibraryTestAccess::fill_data_buf(0x5A, 0x20000);
    }
};

TEST_P(DownloadTable, ResultAndOutputs) {
    const PkgCase& k = std::get<0>(GetParam());
    k.arm(c());
    switch (std::get<1>(GetParam())) {
        case Export::Package: {
            Guarded pkg(DATA_CAPACITY);
            EXPECT_EQ(usb_cam_get_img_package(1, pkg.data()), k.package);
            break;
        }
        case Export::Data: {
            Guarded data(kImage.size());
            int size = 12345;
            auto name = std::make_unique<char[]>(IMG_NAME_SIZE);
            std::memset(name.get(), 'x', IMG_NAME_SIZE);
            EXPECT_EQ(usb_cam_get_img_data(1, data.data(), &size, name.get()), k.data);
            EXPECT_EQ(size, k.data);
            EXPECT_STREQ(name.get(), k.short_name);
            const size_t copied = k.data > 0 ? static_cast<size_t>(k.data) : 0;
            EXPECT_TRUE(data.untouched_from(copied)) << "bytes copied beyond the image";
            if (copied > 0) {
                EXPECT_EQ(std::vector<uint8_t>(data.bytes.begin(), data.bytes.begin() + copied),
                          std::vector<uint8_t>(kImage.begin(), kImage.begin() + copied));
            }
            break;
        }
        case Export::File: {
            rig::TempDir dir;
            char name[IMG_NAME_SIZE];
            std::memset(name, 'x', sizeof(name));
            usb_cam_set_debug_level(1);
            const std::string out = capture_stdout(
                [&] { EXPECT_EQ(usb_cam_get_img_file(1, dir.path().c_str(), name), k.file); });
            if (k.file_log != nullptr) {
                EXPECT_EQ(out, k.file_log);
            }
            if (k.file > 0) {
                EXPECT_STREQ(name, "PIC_0001.JPG");
                EXPECT_EQ(rig::read_file(dir.file("100IMAGE/PIC_0001.JPG")), k.stored);
            } else {
                EXPECT_STREQ(name, "");
                EXPECT_EQ(tree(dir.path()), std::vector<std::string>{}) << "nothing is written";
            }
            break;
        }
    }
}

std::string table_name(const ::testing::TestParamInfo<std::tuple<PkgCase, Export>>& info) {
    static const char* const kExport[] = {"Package", "Data", "File"};
    return std::string(std::get<0>(info.param).name) + "_" +
           kExport[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Camera, DownloadTable,
                         ::testing::Combine(::testing::ValuesIn(pkg_cases()),
                                            ::testing::Values(Export::Package, Export::Data,
                                                              Export::File)),
                         table_name);

// ---------------------------------------------------------------------------------------------
// usb_cam_get_img_package

TEST_F(Download, PackageLandsWholeInTheCallersBufferAndNotInTheSharedOne) {
    const std::vector<uint8_t> raw = sim::build_image_package(kName, kImage);
    c().push_package(raw);
    LibraryTestAccess::fill_data_buf(0x5A, 0x1000);
    Guarded pkg(raw.size());
    ASSERT_EQ(usb_cam_get_img_package(1, pkg.data()), 1000);
    EXPECT_EQ(std::vector<uint8_t>(pkg.bytes.begin(), pkg.bytes.begin() + raw.size()), raw);
    EXPECT_TRUE(pkg.untouched_from(raw.size()));
    for (int i = 0; i < 0x1000; ++i) {
        ASSERT_EQ(LibraryTestAccess::data_buf_of(1)[i], 0x5A) << i;
    }
    const auto req = c().requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].direction, CMD_DIR_GET);
    EXPECT_EQ(req[0].command, 137);
    EXPECT_EQ(req[0].value, 0);
    EXPECT_EQ(req[0].length, 0x1C00000);
}

// ---------------------------------------------------------------------------------------------
// Slots that give no camera, and a library without its transfer buffer

TEST_F(Download, NoCameraGivesMinusOneLeavesOutputsAndKeepsTheSlot) {
    rig::TempDir dir;
    auto check_all = [&](int slot) {
        int size = 77;
        char name[IMG_NAME_SIZE] = "keep";
        Guarded buf(2000);
        EXPECT_EQ(usb_cam_get_img_package(slot, buf.data()), -1) << slot;
        EXPECT_EQ(usb_cam_get_img_data(slot, buf.data(), &size, name), -1) << slot;
        EXPECT_EQ(size, 77);
        EXPECT_STREQ(name, "keep");
        EXPECT_EQ(usb_cam_get_img_file(slot, dir.path().c_str(), name), -1) << slot;
        EXPECT_STREQ(name, "keep");
        EXPECT_TRUE(buf.untouched_from(0));
    };
    for (int slot : {0, 6, -1, 2}) {
        check_all(slot);
    }
    bus_->unplug(c());
    usb_cam_set_debug_level(1);
    // The open fails every time, loudly: these exports never clear the slot.
    for (int i = 0; i < 2; ++i) {
        const std::string out = capture_stdout([&] { check_all(1); });
        EXPECT_EQ(out,
                  "libusb_open fail, return (-4)\nlibusb_open fail, return (-4)\n"
                  "libusb_open fail, return (-4)\n");
        EXPECT_TRUE(LibraryTestAccess::slot_known(1));
    }
    EXPECT_EQ(tree(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(LibraryTestAccess::img_seq(), 0);
}

TEST_F(Download, WithoutTheTransferBufferNothingIsFetched) {
    rig::TempDir dir;
    c().push_package("PIC_0001.JPG", kImage);  // would invent a name
    int size = 77;
    char name[IMG_NAME_SIZE] = "keep";
    Guarded data(kImage.size());
    int data_result = 0;
    int file_result = 0;
    {
        LibraryTestAccess::WithoutDataBuffer missing;
        data_result = usb_cam_get_img_data(1, data.data(), &size, name);
        file_result = usb_cam_get_img_file(1, dir.path().c_str(), name);
    }
    EXPECT_EQ(data_result, 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(file_result, -1);
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(data.untouched_from(0));
    EXPECT_TRUE(c().requests().empty());
    EXPECT_EQ(LibraryTestAccess::img_seq(), 0);
    // The package export uses the caller's buffer and still works.
    Guarded pkg(kImage.size() + IMG_PKG_HDR_SIZE);
    int pkg_result = 0;
    {
        LibraryTestAccess::WithoutDataBuffer missing;
        pkg_result = usb_cam_get_img_package(1, pkg.data());
    }
    EXPECT_EQ(pkg_result, 1000);
}

// ---------------------------------------------------------------------------------------------
// usb_cam_get_img_data

TEST_F(Download, DataCopiesExactlyTheImageAndTheShortName) {
    const std::vector<uint8_t> image = pattern(3000, 2);
    c().push_package("DCIM/101IMAGE/PIC_0123.JPG", image);  // character 8 is "I": no short name
    Guarded data(image.size());
    int size = 0;
    char name[IMG_NAME_SIZE] = "keep";
    ASSERT_EQ(usb_cam_get_img_data(1, data.data(), &size, name), 3000);
    EXPECT_EQ(size, 3000);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(std::vector<uint8_t>(data.bytes.begin(), data.bytes.begin() + 3000), image);
    EXPECT_TRUE(data.untouched_from(3000));

    // Without a data pointer the size and the name still come back.
    c().push_package("102IMAGE/PIC_1999.JPG", image);
    size = 0;
    EXPECT_EQ(usb_cam_get_img_data(1, nullptr, &size, name), 3000);
    EXPECT_EQ(size, 3000);
    EXPECT_STREQ(name, "102-1999.JPG");
    c().push_package("102IMAGE/PIC_1999.JPG", image);
    EXPECT_EQ(usb_cam_get_img_data(1, nullptr, nullptr, nullptr), 3000);
}

TEST_F(Download, DataShortNameOfAnUnterminatedNameFitsSixtyFourBytes) {
    // 136 name bytes and no zero inside the header: the short name is cut to 63 characters.
    c().push_package("100IMAGE/" + std::string(127, 'N'), kImage);
    auto name = std::make_unique<char[]>(IMG_NAME_SIZE);  // exactly 64 bytes on the heap
    int size = 0;
    ASSERT_EQ(usb_cam_get_img_data(1, nullptr, &size, name.get()), 1000);
    EXPECT_EQ(std::string(name.get()), "100-" + std::string(59, 'N'));
}

// ---------------------------------------------------------------------------------------------
// usb_cam_get_img_file

TEST_F(Download, FileIsWrittenUnderTheCameraFolderAndItsNameReported) {
    rig::TempDir dir;
    c().push_package(kName, kImage);
    char name[IMG_NAME_SIZE] = "keep";
    usb_cam_set_debug_level(3);
    const std::string out =
        capture_stdout([&] { EXPECT_EQ(usb_cam_get_img_file(1, dir.path().c_str(), name), 1156); });
    EXPECT_EQ(out,
              "get configuration (3)\nstrJpgName 100IMAGE/PIC_0001.JPG\n"
              "=100IMAGE/PIC_0001.JPG/\nsave PIC_0001.JPG done \n");
    EXPECT_STREQ(name, "PIC_0001.JPG");
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"100IMAGE/", "100IMAGE/PIC_0001.JPG"}));
    EXPECT_EQ(rig::read_file(dir.file("100IMAGE/PIC_0001.JPG")), kImage);
    EXPECT_EQ(LibraryTestAccess::img_seq(), 0);
    settle();
    EXPECT_EQ(c().counters().current_claims, 0);
    EXPECT_EQ(c().counters().opens, c().counters().closes);
}

TEST_F(Download, SameCameraNameTwiceReplacesTheFirstFile) {
    rig::TempDir dir;
    const std::vector<uint8_t> second = pattern(300, 9);
    c().push_package(kName, kImage);
    c().push_package(kName, second);
    EXPECT_EQ(usb_cam_get_img_file(1, dir.path().c_str(), nullptr), 1156);
    EXPECT_EQ(usb_cam_get_img_file(1, dir.path().c_str(), nullptr), 456);
    EXPECT_EQ(rig::read_file(dir.file("100IMAGE/PIC_0001.JPG")), second);
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"100IMAGE/", "100IMAGE/PIC_0001.JPG"}));
}

TEST_F(Download, NullDirectoryFetchesNothing) {
    c().push_package(kName, kImage);
    char name[IMG_NAME_SIZE] = "keep";
    EXPECT_EQ(usb_cam_get_img_file(1, nullptr, name), 0);
    EXPECT_STREQ(name, "");
    EXPECT_TRUE(c().requests().empty());
    EXPECT_EQ(c().packages_left(), 1u);
    settle();
    EXPECT_EQ(c().counters().opens, 1);  // the camera was still opened and closed
    EXPECT_EQ(c().counters().closes, 1);
}

TEST_F(Download, MissingDirectoryFailsAfterUsingUpANumber) {
    rig::TempDir dir;
    const std::string missing = dir.file("no-such-dir");
    c().push_package("PIC_0001.JPG", kImage);
    char name[IMG_NAME_SIZE] = "keep";
    usb_cam_set_debug_level(1);
    const std::string out =
        capture_stdout([&] { EXPECT_EQ(usb_cam_get_img_file(1, missing.c_str(), name), 0); });
    EXPECT_EQ(out, "open " + missing + "/Test/IMG_00000000.JPG failed!\n");
    EXPECT_STREQ(name, "");
    EXPECT_EQ(LibraryTestAccess::img_seq(), 1);
    EXPECT_EQ(tree(dir.path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// The running number of invented names

class Counter : public rig::Rig {
  protected:
    void SetUp() override {
        add_camera(1);
        add_camera(2);
        start_and_scan();
    }
    std::string fetch(int slot, const std::string& camera_name) {
        cam(slot).push_package(camera_name, pattern(10));
        char name[IMG_NAME_SIZE] = {};
        EXPECT_EQ(usb_cam_get_img_file(slot, dir_.path().c_str(), name), 166) << camera_name;
        return name;
    }
    rig::TempDir dir_;
};

TEST_F(Counter, InventedNamesCountOnAcrossCamerasAndReinitialisation) {
    LibraryTestAccess::set_img_seq(0);
    EXPECT_EQ(fetch(1, "PIC_0001.JPG"), "IMG_00000000.JPG");
    // A name the camera gives uses no number; nor does parsing a header of an unnamed package.
    EXPECT_EQ(fetch(1, kName), "PIC_0001.JPG");
    const std::vector<uint8_t> unnamed = sim::build_image_package("100IMAGE/PIC_0001.RAW", {});
    char header_name[IMG_NAME_SIZE];
    EXPECT_EQ(usb_cam_parse_img_header(unnamed.data(), nullptr, nullptr, header_name), 0);
    EXPECT_EQ(fetch(2, "100IMAGE/PIC_0001.RAW"), "IMG_00000001.JPG");
    EXPECT_EQ(LibraryTestAccess::img_seq(), 2);

    usb_cam_func_exit();
    ASSERT_EQ(usb_cam_func_init(), 0);
    ASSERT_EQ(usb_cam_scan_devices(nullptr), 2);
    EXPECT_EQ(fetch(2, "x"), "IMG_00000002.JPG");
    EXPECT_EQ(tree(dir_.path()),
              (std::vector<std::string>{"100IMAGE/", "100IMAGE/PIC_0001.JPG", "Test/",
                                        "Test/IMG_00000000.JPG", "Test/IMG_00000001.JPG",
                                        "Test/IMG_00000002.JPG"}));
}

TEST_F(Counter, WrapsToZeroInsteadOfOverflowing) {
    LibraryTestAccess::set_img_seq(INT_MAX);
    EXPECT_EQ(fetch(1, "x"), "IMG_2147483647.JPG");
    EXPECT_EQ(LibraryTestAccess::img_seq(), 0);
    EXPECT_EQ(fetch(1, "x"), "IMG_00000000.JPG");
    EXPECT_EQ(LibraryTestAccess::img_seq(), 1);
}

// ---------------------------------------------------------------------------------------------
// Safety: the camera's name chooses a host path

struct UnsafeName {
    const char* what;
    const char* camera;
};
void PrintTo(const UnsafeName& u, std::ostream* os) {
    *os << u.what;
}

const UnsafeName kUnsafe[] = {
    {"ParentFolder", "../PIC_00001.JPG"},
    {"ParentFolderAsThirdPart", "DCIM/../PIC_00001.JPG"},
    {"CurrentFolder", "./PIC_00001.JPG"},
    {"BackslashesInTheFile", "100IMAGE/..\\..\\PIC1.JPG"},
    {"BackslashInTheFolder", "..\\..\\x/PIC_00001.JPG"},
    {"DriveFolder", "C:/PIC_00001.JPG"},
    {"DriveInTheFile", "100IMAGE/C:PIC_0001.JPG"},
    {"ControlCharacterInTheFolder", "100\x01IMAGE/PIC_0001.JPG"},
    {"DeleteCharacterInTheFile", "100IMAGE/PIC\x7F_0001.JPG"},
};

class UnsafeNames : public Download, public ::testing::WithParamInterface<UnsafeName> {};

TEST_P(UnsafeNames, StayInsideTheCallersDirectoryUnderAnInventedName) {
    // The caller's directory is two levels down, so a step out of it is still inside the
    // temporary directory, where the test can see it.
    rig::TempDir outer;
    const std::string dir = outer.file("in/box");
    std::filesystem::create_directories(dir);
    LibraryTestAccess::set_img_seq(7);
    c().push_package(GetParam().camera, kImage);
    char name[IMG_NAME_SIZE] = {};
    EXPECT_EQ(usb_cam_get_img_file(1, dir.c_str(), name), 1156);
    EXPECT_STREQ(name, "IMG_00000007.JPG");
    EXPECT_EQ(tree(outer.path()), (std::vector<std::string>{"in/", "in/box/", "in/box/Test/",
                                                            "in/box/Test/IMG_00000007.JPG"}));
    EXPECT_EQ(rig::read_file(dir + "/Test/IMG_00000007.JPG"), kImage);
    EXPECT_EQ(LibraryTestAccess::img_seq(), 8);
}

INSTANTIATE_TEST_SUITE_P(Camera, UnsafeNames, ::testing::ValuesIn(kUnsafe),
                         [](const auto& info) { return std::string(info.param.what); });

struct LongName {
    const char* what;
    std::string camera;
    const char* path;  // where the image lands
};
void PrintTo(const LongName& l, std::ostream* os) {
    *os << l.what;
}

class LongNames : public Download, public ::testing::WithParamInterface<LongName> {};

TEST_P(LongNames, AreReadNoFurtherThanTheirFields) {
    rig::TempDir dir;
    c().push_package(GetParam().camera, kImage);
    EXPECT_EQ(usb_cam_get_img_file(1, dir.path().c_str(), nullptr), 1156);
    EXPECT_EQ(rig::read_file(dir.file(GetParam().path)), kImage);
}

INSTANTIATE_TEST_SUITE_P(
    Camera, LongNames,
    ::testing::Values(
        // No zero inside the header: the name ends with the header.
        LongName{"Unterminated", "100IMAGE/PIC_0001.JPG/" + std::string(114, 'A'),
                 "100IMAGE/PIC_0001.JPG"},
        LongName{"UnterminatedSingleRun", std::string(136, 'Z'), "Test/IMG_00000000.JPG"},
        // A folder of 16 characters does not fit its field.
        LongName{"OverlongFolder", "ABCDEFGHIJKLMNOP/PIC_0001.JPG", "Test/IMG_00000000.JPG"},
        LongName{"FolderOfFifteen", "ABCDEFGHIJKLMNO/PIC_0001.JPG", "ABCDEFGHIJKLMNO/PIC_0001.JPG"},
        LongName{"OverlongFile", "100IMAGE/ABCDEFGHIJKLMNOPQRSTUVWXYZ.JPG",
                 "Test/IMG_00000000.JPG"}),
    [](const auto& info) { return std::string(info.param.what); });

// A directory whose path has exactly `length` characters, inside `outer`.
std::string dir_of_length(const rig::TempDir& outer, size_t length) {
    const std::string dir = outer.path() + "/" + std::string(length - outer.path().size() - 1, 'd');
    std::filesystem::create_directory(dir);
    return dir;
}

TEST_F(Download, HostPathOfOneHundredTwentySevenFitsOneMoreIsRefused) {
    rig::TempDir outer;
    // dir + "/100IMAGE/PIC_0001.JPG" is the directory's length plus 22.
    const std::string fits = dir_of_length(outer, 127 - 22);
    c().push_package(kName, kImage);
    EXPECT_EQ(usb_cam_get_img_file(1, fits.c_str(), nullptr), 1156);
    EXPECT_EQ(rig::read_file(fits + "/100IMAGE/PIC_0001.JPG"), kImage);

    const std::string too_long = dir_of_length(outer, 128 - 22);
    c().push_package(kName, kImage);
    char name[IMG_NAME_SIZE] = "keep";
    EXPECT_EQ(usb_cam_get_img_file(1, too_long.c_str(), name), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(tree(too_long), std::vector<std::string>{}) << "not even the folder is made";
    // A directory longer than the whole field is refused the same way.
    c().push_package(kName, kImage);
    EXPECT_EQ(usb_cam_get_img_file(1, std::string(4000, 'd').c_str(), nullptr), 0);
}

// ---------------------------------------------------------------------------------------------
// No data silently lost

TEST_F(Download, FileThatCannotBeWrittenCompletelyIsRemoved) {
    rig::TempDir dir;
    const std::vector<uint8_t> image = pattern(100000, 3);
    c().push_package(kName, image);
    char name[IMG_NAME_SIZE] = "keep";
    int result = 0;
    {
        rig::FileSizeLimit limit(10000);
        result = usb_cam_get_img_file(1, dir.path().c_str(), name);
    }
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(name, "");
    EXPECT_FALSE(rig::file_exists(dir.file("100IMAGE/PIC_0001.JPG")));
    // With room again the same download completes.
    c().push_package(kName, image);
    EXPECT_EQ(usb_cam_get_img_file(1, dir.path().c_str(), name), 100156);
    EXPECT_EQ(rig::read_file(dir.file("100IMAGE/PIC_0001.JPG")), image);
}

// ---------------------------------------------------------------------------------------------
// usb_cam_parse_img_header: no camera, no lock, no library state

struct Out {
    int hdr = -7;
    int img = -7;
    char name[IMG_NAME_SIZE];
    Out() { std::memcpy(name, "keep", 5); }
};

TEST(ParseImgHeader, ReportsSizesAndTheHeaderNameBeforeAnyInit) {
    const std::vector<uint8_t> raw = sim::build_image_package("101IMAGE/PIC_0001.JPG", kImage);
    // Only the 156 header bytes, on the heap.
    auto hdr = std::make_unique<unsigned char[]>(IMG_PKG_HDR_SIZE);
    std::memcpy(hdr.get(), raw.data(), IMG_PKG_HDR_SIZE);
    Out o;
    const int seq = LibraryTestAccess::img_seq();
    usb_cam_set_debug_level(3);
    const std::string out = capture_stdout(
        [&] { EXPECT_EQ(usb_cam_parse_img_header(hdr.get(), &o.hdr, &o.img, o.name), 1000); });
    usb_cam_set_debug_level(0);
    EXPECT_EQ(out, "=101IMAGE/PIC_0001.JPG/\n");
    EXPECT_EQ(o.hdr, 156);
    EXPECT_EQ(o.img, 1000);
    EXPECT_STREQ(o.name, "PIC_001000.JPG");
    EXPECT_EQ(LibraryTestAccess::img_seq(), seq);
    EXPECT_EQ(usb_cam_parse_img_header(hdr.get(), nullptr, nullptr, nullptr), 1000);
}

TEST(ParseImgHeader, WrongMagicOrNoBufferGivesZeroAndTheHeaderSize) {
    std::vector<uint8_t> raw = sim::build_image_package(kName, kImage);
    raw[0] = 0xCA;
    for (const unsigned char* p : {static_cast<const unsigned char*>(raw.data()),
                                   static_cast<const unsigned char*>(nullptr)}) {
        Out o;
        EXPECT_EQ(usb_cam_parse_img_header(p, &o.hdr, &o.img, o.name), 0);
        EXPECT_EQ(o.hdr, 156);
        EXPECT_EQ(o.img, 0);
        EXPECT_STREQ(o.name, "");
    }
}

TEST(ParseImgHeader, KeepsTheHeadersOwnSizeAndCutsAnUnterminatedName) {
    // Parsing copies no image, so a negative img_size is reported as the camera wrote it.
    const std::vector<uint8_t> neg = package_claiming(kName, {}, -7);
    Out o;
    EXPECT_EQ(usb_cam_parse_img_header(neg.data(), &o.hdr, &o.img, o.name), -7);
    EXPECT_EQ(o.img, -7);
    EXPECT_STREQ(o.name, "PIC_000001.JPG");
    auto hdr = std::make_unique<unsigned char[]>(IMG_PKG_HDR_SIZE);
    const std::vector<uint8_t> raw = sim::build_image_package(std::string(136, 'Z'), {});
    std::memcpy(hdr.get(), raw.data(), IMG_PKG_HDR_SIZE);
    auto name = std::make_unique<char[]>(IMG_NAME_SIZE);
    EXPECT_EQ(usb_cam_parse_img_header(hdr.get(), nullptr, nullptr, name.get()), 0);
    EXPECT_STREQ(name.get(), "Test/");
}

}  // namespace
