// Naming of downloaded images from the camera's name for them.
//
// The faults hunted: a rule that drifts from the camera's naming convention (wrong part chosen,
// wrong renumbering, off-by-one in fixed character positions); a counter that advances when it
// must not or overflows; a camera name that steers a download out of the host directory; and
// reads or writes past the fixed fields when the camera sends names that are too long or lack
// their zero (the suite is meant to run under AddressSanitizer as well).
#include "protocol/img_name.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "protocol/cmd_block.h"
#include "support/case_name.h"

namespace usb_cam {
namespace {

// A package header as the camera sends it, with `name` at strJpgName (cut to the field, no zero
// added when it fills it).
std::vector<unsigned char> make_header(const std::string& name, int32_t img_size = 1000) {
    std::vector<unsigned char> h(IMG_PKG_HDR_SIZE, 0);
    put_le32(h.data(), IMG_PKG_MAGIC);
    put_le32(h.data() + IMG_PKG_OFF_IMG_SIZE, static_cast<uint32_t>(img_size));
    std::memcpy(
        h.data() + IMG_PKG_OFF_NAME, name.data(),
        name.size() < static_cast<size_t>(IMG_PKG_NAME_FIELD) ? name.size() : IMG_PKG_NAME_FIELD);
    return h;
}

// The header alone on the heap, exactly 156 bytes, so a read past it trips the sanitizer.
struct ExactHeader {
    explicit ExactHeader(const std::string& name) : bytes(new unsigned char[IMG_PKG_HDR_SIZE]) {
        std::vector<unsigned char> h = make_header(name);
        std::memcpy(bytes.get(), h.data(), IMG_PKG_HDR_SIZE);
    }
    std::unique_ptr<unsigned char[]> bytes;
};

struct Stored {
    std::string subdir;
    std::string file;
    int seq_after;
};

Stored store(const std::string& name, int seq) {
    ExactHeader h(name);
    char subdir[IMG_PART_SIZE];
    char file[IMG_NAME_SIZE];
    std::memset(subdir, 'x', sizeof(subdir));
    std::memset(file, 'x', sizeof(file));
    img_name_stored(h.bytes.get(), subdir, file, seq);
    return {subdir, file, seq};
}

// Stores the camera's name with the counter at 0 and checks where it lands: `file` in `subdir`,
// or, when file is null, an invented name that uses up the counter's number.
void expect_stored(const std::string& camera, const char* subdir, const char* file) {
    const Stored s = store(camera, 0);
    EXPECT_EQ(s.subdir, subdir);
    if (file != nullptr) {
        EXPECT_EQ(s.file, file);
        EXPECT_EQ(s.seq_after, 0) << "a camera-given name must not use up a number";
    } else {
        EXPECT_EQ(s.file, "IMG_00000000.JPG");
        EXPECT_EQ(s.seq_after, 1);
    }
}

std::string header_name(const std::string& name) {
    ExactHeader h(name);
    char out[IMG_NAME_SIZE];
    std::memset(out, 'x', sizeof(out));
    img_name_header(h.bytes.get(), out);
    return out;
}

std::string short_name(const std::string& name) {
    ExactHeader h(name);
    char out[IMG_NAME_SIZE];
    std::memset(out, 'x', sizeof(out));
    img_name_short(h.bytes.get(), out);
    return out;
}

TEST(ImgPackage, MagicAndSizeAreReadLittleEndian) {
    std::vector<unsigned char> h = make_header("x", -5);
    EXPECT_TRUE(img_pkg_has_magic(h.data()));
    EXPECT_EQ(img_pkg_img_size(h.data()), -5);
    put_le32(h.data() + IMG_PKG_OFF_IMG_SIZE, 0x00010203);
    EXPECT_EQ(img_pkg_img_size(h.data()), 0x00010203);
    h[3] = 0xCA;  // one byte off is another package type, not this one
    EXPECT_FALSE(img_pkg_has_magic(h.data()));
}

// One row per camera name: what each of the three rules makes of it. An empty stored file name
// means "invented": with the counter at 0 that is IMG_00000000.JPG under "Test", and the counter
// moves to 1; a name taken from the camera leaves it at 0.
struct WorkedName {
    const char* camera;
    const char* subdir;
    const char* file;  // nullptr: invented
    const char* header;
    const char* short_name;
};

const WorkedName kWorkedNames[] = {
    {"100IMAGE/PIC_0001.JPG", "100IMAGE", "PIC_0001.JPG", "PIC_000001.JPG", "100-0001.JPG"},
    {"101IMAGE/PIC_0001.JPG", "101IMAGE", "PIC_0001.JPG", "PIC_001000.JPG", "101-0001.JPG"},
    // The leading 1 of the file number is character 4: it takes no part in the number.
    {"102IMAGE/PIC_1999.JPG", "102IMAGE", "PIC_1999.JPG", "PIC_002997.JPG", "102-1999.JPG"},
    // The third part wins over the second.
    {"DCIM/101IMAGE/PIC_0123.JPG", "101IMAGE", "PIC_0123.JPG", "PIC_001122.JPG", ""},
    {"FLIGHT7/PANORAMA_01.JPG", "FLIGHT7", "PANORAMA_01.JPG", "FLIGHT7/PANORAMA_01.JPG", ""},
    {"100IMAGE/PIC_0001.RAW", "Test", nullptr, "Test/", "100-0001.RAW"},
    // The ending is compared byte for byte: lower case does not qualify.
    {"100image/pic_0001.jpg", "Test", nullptr, "Test/", "100-0001.jpg"},
    // The first part is never a file name.
    {"PIC_0001.JPG", "Test", nullptr, "Test/", ""},
    // Eight characters are not enough.
    {"100IMAGE/ABCD.JPG", "Test", nullptr, "Test/", "100-.JPG"},
    // A space splits like "/": 0001.JPG has only 8 characters.
    {"100IMAGE/PIC 0001.JPG", "Test", nullptr, "Test/", "100-0001.JPG"},
    // The fourth part is ignored.
    {"A/B/C/PIC_0001.JPG", "Test", nullptr, "Test/", ""},
    {"/100IMAGE/PIC_0001.JPG", "100IMAGE", "PIC_0001.JPG", "PIC_000001.JPG", ""},
    // Scratch "@BC001" reads as 0; 0 - ('C' - '0') = -19, the sign counts toward six characters.
    {"ABCDEFGH/PIC_0001.JPG", "ABCDEFGH", "PIC_0001.JPG", "PIC_-00019.JPG", "ABC-0001.JPG"},
    // Scratch position 0 becomes "/", so the text reads as 0.
    {"000IMAGE/PIC_0005.JPG", "000IMAGE", "PIC_0005.JPG", "PIC_000000.JPG", "000-0005.JPG"},
};

class WorkedNames : public ::testing::TestWithParam<WorkedName> {};
void PrintTo(const WorkedName& w, std::ostream* os) {
    *os << '"' << w.camera << '"';
}

TEST_P(WorkedNames, AllThreeRules) {
    const WorkedName& w = GetParam();
    expect_stored(w.camera, w.subdir, w.file);
    EXPECT_EQ(header_name(w.camera), w.header);
    EXPECT_EQ(short_name(w.camera), w.short_name);
}

INSTANTIATE_TEST_SUITE_P(Table, WorkedNames, ::testing::ValuesIn(kWorkedNames));

TEST(ImgNameSplit, ReportsThePartsItFound) {
    ExactHeader h("DCIM/101IMAGE/PIC_0123.JPG/extra");
    ImgNameSplit s;
    img_name_split(h.bytes.get(), s);
    EXPECT_STREQ(s.part[0], "DCIM");
    EXPECT_STREQ(s.part[1], "101IMAGE");
    EXPECT_STREQ(s.part[2], "PIC_0123.JPG");
    EXPECT_STREQ(s.subdir, "101IMAGE");
    EXPECT_STREQ(s.file, "PIC_0123.JPG");

    ExactHeader one("ONLY");
    img_name_split(one.bytes.get(), s);
    EXPECT_STREQ(s.part[0], "ONLY");
    EXPECT_STREQ(s.part[1], "");
    EXPECT_STREQ(s.part[2], "");
    EXPECT_STREQ(s.subdir, "Test");
    EXPECT_STREQ(s.file, "");
}

TEST(ImgNameSplit, TheStoredAndHeaderRulesHandBackTheSplitForLogging) {
    ExactHeader h("100IMAGE/PIC_0001.JPG");
    ImgNameSplit s;
    char subdir[IMG_PART_SIZE];
    char file[IMG_NAME_SIZE];
    int seq = 0;
    img_name_stored(h.bytes.get(), subdir, file, seq, &s);
    EXPECT_STREQ(s.part[0], "100IMAGE");
    EXPECT_STREQ(s.part[1], "PIC_0001.JPG");

    std::memset(&s, 0, sizeof(s));
    char out[IMG_NAME_SIZE];
    img_name_header(h.bytes.get(), out, &s);
    EXPECT_STREQ(s.part[1], "PIC_0001.JPG");
}

TEST(ImgNameStored, CounterAdvancesOnlyForInventedNames) {
    int seq = 0;
    char subdir[IMG_PART_SIZE];
    char file[IMG_NAME_SIZE];
    ExactHeader unnamed("100IMAGE/PIC_0001.RAW");
    ExactHeader named("100IMAGE/PIC_0001.JPG");

    img_name_stored(unnamed.bytes.get(), subdir, file, seq);
    EXPECT_STREQ(file, "IMG_00000000.JPG");
    img_name_stored(named.bytes.get(), subdir, file, seq);
    EXPECT_STREQ(file, "PIC_0001.JPG");
    EXPECT_EQ(seq, 1);
    img_name_stored(unnamed.bytes.get(), subdir, file, seq);
    EXPECT_STREQ(file, "IMG_00000001.JPG");
    EXPECT_STREQ(subdir, "Test");
    EXPECT_EQ(seq, 2);
}

TEST(ImgNameStored, CounterWidensPastEightDigitsAndWrapsAtIntMax) {
    Stored big = store("x", 123456789);
    EXPECT_EQ(big.file, "IMG_123456789.JPG");
    EXPECT_EQ(big.seq_after, 123456790);

    Stored last = store("x", INT_MAX);
    EXPECT_EQ(last.file, "IMG_2147483647.JPG");
    EXPECT_EQ(last.seq_after, 0);
}

TEST(ImgNameHeader, RenumbersFoldersOutsideTheCameraRange) {
    // Folder 109, file 999: (109 - 100) * 999 + 999.
    EXPECT_EQ(header_name("109IMAGE/PIC_0999.JPG"), "PIC_009990.JPG");
    // The folder's third character is taken as a signed byte, as the camera computes it:
    // scratch "99\xFF999" reads as 99, and 99 - (-1 - '0') = 148 (unsigned it would be -108).
    EXPECT_EQ(header_name(":9\xFFIMAGE/PIC_0999.JPG"), "PIC_000148.JPG");
    // A decrement that makes a sign: "-99999" - 9 is the longest result, 7 characters, which the
    // 8-byte scratch still holds.
    EXPECT_EQ(header_name(".99IMAGE/PIC_0999.JPG"), "PIC_-100008.JPG");
    // atoi skips leading white space: "!" becomes a space, then "-9999" - 9.
    EXPECT_EQ(header_name("!-9IMAGE/PIC_0999.JPG"), "PIC_-10008.JPG");
}

// The camera's name chooses a host path. Each row must be stored under "Test" with an invented
// name, while the header rule still reports what the camera said.
struct UnsafeName {
    const char* camera;
    const char* header;
};

const UnsafeName kUnsafeNames[] = {
    {"../PIC_00001.JPG", "../PIC_00001.JPG"},
    {"./PIC_00001.JPG", "./PIC_00001.JPG"},
    {"100IMAGE/..", "Test/"},
    {"..\\x/PIC_00001.JPG", "..\\x/PIC_00001.JPG"},
    {"100IMAGE/..\\PIC_0001.JPG", "100IMAGE/..\\PIC_0001.JPG"},
    {"C:/PIC_00001.JPG", "C:/PIC_00001.JPG"},
    {"100IMAGE/C:PIC_0001.JPG", "100IMAGE/C:PIC_0001.JPG"},
    {"100\x01IMAGE/PIC_0001.JPG", "100\x01IMAGE/PIC_0001.JPG"},
    {"100IMAGE/PIC\x7F"
     "0001.JPG",
     "PIC\x7F"
     "000001.JPG"},
    {"100IMAGE/PIC\x1B_001.JPG",
     "PIC\x1B"
     "000001.JPG"},
    // Names Windows opens as devices in every directory.
    {"CON/PIC_00001.JPG", "CON/PIC_00001.JPG"},
    {"nul.dir/PIC_00001.JPG", "nul.dir/PIC_00001.JPG"},
    {"DCIM/COM1/PIC_00001.JPG", "COM1/PIC_00001.JPG"},
    {"100IMAGE/LPT9.X.JPG", "100IMAGE/LPT9.X.JPG"},
};

class UnsafeNames : public ::testing::TestWithParam<UnsafeName> {};
void PrintTo(const UnsafeName& u, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(u.camera));
}

TEST_P(UnsafeNames, NeverReachTheHostPath) {
    const UnsafeName& u = GetParam();
    Stored s = store(u.camera, 7);
    EXPECT_EQ(s.subdir, "Test");
    EXPECT_EQ(s.file, "IMG_00000007.JPG");
    EXPECT_EQ(s.seq_after, 8);
    EXPECT_EQ(header_name(u.camera), u.header);
}

INSTANTIATE_TEST_SUITE_P(Table, UnsafeNames, ::testing::ValuesIn(kUnsafeNames));

TEST(ImgNameStored, UnsafePartsThatAreNotChosenDoNotMatter) {
    // The first part holds a backslash, but the third is the file and the second its folder.
    Stored s = store("A\\B/C/PIC_00001.JPG", 0);
    EXPECT_EQ(s.subdir, "C");
    EXPECT_EQ(s.file, "PIC_00001.JPG");
    EXPECT_EQ(s.seq_after, 0);
    // Names that only look like device names, and bytes of 0x80 and up, are ordinary names.
    s = store("CONSOLE/PIC_00001.JPG", 0);
    EXPECT_EQ(s.subdir, "CONSOLE");
    s = store("COM0/PIC_00001.JPG", 0);
    EXPECT_EQ(s.subdir, "COM0");
    s = store("\xC3\xA9t\xC3\xA9/PIC_00001.JPG", 0);
    EXPECT_EQ(s.subdir, "\xC3\xA9t\xC3\xA9");
}

// Limits of the fixed fields: 15 characters per part, 63 of the whole name.
struct LongName {
    const char* what;
    std::string camera;
    const char* subdir;
    const char* file;  // nullptr: invented
};

class LongNames : public ::testing::TestWithParam<LongName> {};
void PrintTo(const LongName& l, std::ostream* os) {
    *os << '"' << l.camera << '"';
}

TEST_P(LongNames, AreCutWithoutInventingAnotherName) {
    const LongName& l = GetParam();
    expect_stored(l.camera, l.subdir, l.file);
}

const LongName kLongNames[] = {
    {"file of exactly 15 characters", "100IMAGE/ABCDEFGHIJK.JPG", "100IMAGE", "ABCDEFGHIJK.JPG"},
    {"file of 16 characters", "100IMAGE/ABCDEFGHIJKL.JPG", "Test", nullptr},
    // The first 15 characters end in ".JPG", but the camera's file is another one.
    {"cut file that looks whole", "100IMAGE/PIC_0001234.JPGX", "Test", nullptr},
    // A cut folder name would merge different camera folders into one host folder.
    {"folder of 16 characters", "ABCDEFGHIJKLMNOP/PIC_0001.JPG", "Test", nullptr},
    {"folder of exactly 15 characters", "ABCDEFGHIJKLMNO/PIC_0001.JPG", "ABCDEFGHIJKLMNO",
     "PIC_0001.JPG"},
    {"overlong first part before a folder and a file",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZ/100IMAGE/PIC_0001.JPG", "100IMAGE", "PIC_0001.JPG"},
    // 63 characters: the whole name is read.
    {"name of exactly 63 characters", "DIR/" + std::string(47, '/') + "PIC_0001.JPG", "DIR",
     "PIC_0001.JPG"},
    // 64 characters: the last part is cut at the working copy's end.
    {"name cut inside its last part", "DIR/" + std::string(47, '/') + "PIC_0001.JPGX", "Test",
     nullptr},
    // 64 characters, but the 64th is a separator: the last part is whole.
    {"name cut after a separator", "DIR/" + std::string(47, '/') + "PIC_0001.JPG/", "DIR",
     "PIC_0001.JPG"},
    // 136 bytes with no zero inside the header: read no further than the header.
    {"136 characters without a zero", "100IMAGE/PIC_0001.JPG/" + std::string(114, 'A'), "100IMAGE",
     "PIC_0001.JPG"},
};

INSTANTIATE_TEST_SUITE_P(Table, LongNames, ::testing::ValuesIn(kLongNames), rig::NamedByWhat());

TEST(ImgNameHeader, LongNamesStayInsideTheirFields) {
    // Two 15-character parts make the longest "subdir/file" name: 31 characters.
    EXPECT_EQ(header_name("ABCDEFGHIJKLMNOPQ/ABCDEFGHIJKLMNOPQ.JPG"), "Test/");
    EXPECT_EQ(header_name("ABCDEFGHIJKLMNOPQ/ABCDEFGHIJK.JPG"), "ABCDEFGHIJKLMNO/ABCDEFGHIJK.JPG");
    EXPECT_EQ(header_name(std::string(136, 'Z')), "Test/");
}

TEST(ImgNameShort, FixedPositionsOfTheName) {
    // Character 8 must be "/" inside the name: a zero before it ends the name.
    EXPECT_EQ(short_name(std::string("100IMAG") + '\0' + "/PIC_0001.JPG"), "");
    // Exactly 9 characters: "/" at 8, nothing from 13 on.
    EXPECT_EQ(short_name("100IMAGE/"), "100-");
    EXPECT_EQ(short_name("100IMAGE/PIC_"), "100-");
    EXPECT_EQ(short_name("100IMAGE/PIC_0"), "100-0");
}

TEST(ImgNameShort, IsCutTo63Characters) {
    // 136 characters without a zero: 3 + "-" + 59 of the 123 from character 13.
    std::string name = "100IMAGE/" + std::string(127, 'N');
    std::string out = short_name(name);
    EXPECT_EQ(out.size(), 63u);
    EXPECT_EQ(out, "100-" + std::string(59, 'N'));
}

// Whatever the camera sends, the stored name is one safe path component, never empty, inside its
// field; the other rules stay inside theirs. Deterministic random names over an alphabet rich in
// the characters the rules care about.
TEST(ImgNameRobustness, RandomNamesGiveSafeStoredNames) {
    const char alphabet[] = "/\\:. \t\x01\x7F\x80JPGIMAGE0129_CONUL";
    std::mt19937 rng(20240601u);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(alphabet)) - 1);  // incl. 0
    std::uniform_int_distribution<int> length(0, IMG_PKG_NAME_FIELD);
    int seq = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string name;
        int len = length(rng);
        for (int k = 0; k < len; ++k) {
            name += alphabet[pick(rng)];
        }
        if (i % 3 == 0) {
            name = "DIR/" + name + ".JPG";  // make qualifying parts common
        }
        ExactHeader h(name);
        char subdir[IMG_PART_SIZE];
        char file[IMG_NAME_SIZE];
        img_name_stored(h.bytes.get(), subdir, file, seq);
        ASSERT_TRUE(img_name_is_safe_component(subdir)) << name;
        ASSERT_TRUE(img_name_is_safe_component(file)) << name;
        ASSERT_LT(std::strlen(subdir), static_cast<size_t>(IMG_PART_SIZE)) << name;

        char out[IMG_NAME_SIZE];
        img_name_header(h.bytes.get(), out);
        ASSERT_GT(std::strlen(out), 0u) << name;
        img_name_short(h.bytes.get(), out);
        ASSERT_LT(std::strlen(out), static_cast<size_t>(IMG_NAME_SIZE)) << name;
    }
}

TEST(ImgPathJoin, JoinsWithTheGivenSeparator) {
    char path[IMG_PATH_SIZE];
    size_t subdir_end = 0;
    ASSERT_TRUE(img_path_join(path, "C:\\images", "100IMAGE", "PIC_0001.JPG", '\\', &subdir_end));
    EXPECT_STREQ(path, "C:\\images\\100IMAGE\\PIC_0001.JPG");
    EXPECT_EQ(std::string(path, subdir_end), "C:\\images\\100IMAGE");
    // The caller's directory is used unchanged: a trailing separator is doubled.
    ASSERT_TRUE(img_path_join(path, "/tmp/", "Test", "IMG_00000000.JPG", '/'));
    EXPECT_STREQ(path, "/tmp//Test/IMG_00000000.JPG");
}

TEST(ImgPathJoin, RefusesAPathThatDoesNotFitRatherThanCuttingIt) {
    char path[IMG_PATH_SIZE];
    const std::string file = "PIC_0001.JPG";  // 12
    const std::string subdir = "100IMAGE";    // 8
    // 127 characters fit exactly; 128 do not.
    const std::string fits(127 - 2 - subdir.size() - file.size(), 'd');
    ASSERT_TRUE(img_path_join(path, fits.c_str(), subdir.c_str(), file.c_str(), '/'));
    EXPECT_EQ(std::strlen(path), 127u);

    const std::string too_long = fits + "d";
    std::memset(path, 'x', sizeof(path));
    EXPECT_FALSE(img_path_join(path, too_long.c_str(), subdir.c_str(), file.c_str(), '/'));
    for (unsigned char c : path) {
        ASSERT_EQ(c, 0) << "a refused path must leave nothing usable";
    }

    const std::string huge(5000, 'd');
    EXPECT_FALSE(img_path_join(path, huge.c_str(), subdir.c_str(), file.c_str(), '/'));
    EXPECT_FALSE(img_path_join(path, nullptr, subdir.c_str(), file.c_str(), '/'));
    EXPECT_FALSE(img_path_join(path, "d", nullptr, file.c_str(), '/'));
    EXPECT_FALSE(img_path_join(path, "d", subdir.c_str(), nullptr, '/'));
}

}  // namespace
}  // namespace usb_cam
