// The firmware header, the rules that say whether a firmware suits a camera, the version order,
// and the path and name block of a pushed file.
//
// The faults hunted: header fields read at the wrong offset or endianness, strings that run past
// their 64-byte field, the variant rule applied by prefix instead of whole-string equality or
// falling through to the plain rule, a model test that is not a prefix test, a version compare
// that is signed or numeric, a camera folder prefix completed by the separator the library
// appended after a directory, and paths or name blocks that are cut instead of refused.
#include "protocol/fw_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/cmd_block.h"
#include "support/case_name.h"
#include "support/name_block_cases.h"

namespace usb_cam {
namespace {

std::vector<unsigned char> make_fw(int32_t func_num, const std::string& model,
                                   const std::string& version) {
    std::vector<unsigned char> b(FW_HEADER_SIZE, 0);
    put_le32(b.data() + FW_OFF_FUNC_NUM, static_cast<uint32_t>(func_num));
    std::memcpy(b.data() + FW_OFF_MODEL, model.data(), std::min<size_t>(model.size(), 64));
    std::memcpy(b.data() + FW_OFF_VERSION, version.data(), std::min<size_t>(version.size(), 64));
    return b;
}

FwHeader fw(int32_t func_num, const std::string& model) {
    return fw_header_parse(make_fw(func_num, model, "1.0").data());
}

// The camera's model as it arrives: a 64-byte payload field.
struct CamModel {
    explicit CamModel(const std::string& s) {
        std::memset(field, 0, sizeof(field));
        std::memcpy(field, s.data(), std::min<size_t>(s.size(), sizeof(field)));
    }
    char field[64];
};

TEST(FwHeader, ParsesTheFieldsAtTheirOffsets) {
    std::vector<unsigned char> b = make_fw(-2, "X100", "V2.3.4");
    b[0] = 'Z';  // bytes outside the three fields are not read
    b[FW_OFF_FUNC_NUM - 1] = 'Y';
    FwHeader h = fw_header_parse(b.data());
    EXPECT_EQ(h.func_num, -2);
    EXPECT_STREQ(h.fw_model, "X100");
    EXPECT_STREQ(h.fw_version, "V2.3.4");

    put_le32(b.data() + FW_OFF_FUNC_NUM, 0x01020304);
    EXPECT_EQ(fw_header_parse(b.data()).func_num, 0x01020304);
}

TEST(FwHeader, StringsEndAtTheirFieldWhenTheyHaveNoZero) {
    // A full 64-byte model runs straight into the version; each must stop at its own field.
    std::vector<unsigned char> b = make_fw(0, std::string(64, 'M'), std::string(64, 'V'));
    b[148] = 'X';  // the byte after the version field
    FwHeader h = fw_header_parse(b.data());
    EXPECT_EQ(std::string(h.fw_model), std::string(64, 'M'));
    EXPECT_EQ(std::string(h.fw_version), std::string(64, 'V'));
}

TEST(FwHeader, AnAllZeroHeaderIsEmpty) {
    std::vector<unsigned char> b(FW_HEADER_SIZE, 0);
    FwHeader h = fw_header_parse(b.data());
    EXPECT_EQ(h.func_num, 0);
    EXPECT_STREQ(h.fw_model, "");
    EXPECT_STREQ(h.fw_version, "");
}

struct RuleCase {
    const char* what;
    const char* cam_model;
    int32_t cam_func;
    const char* fw_model;
    int32_t fw_func;
    FwRuleResult expected;
};

const RuleCase kRules[] = {
    // Variant rule: only whole-string equality refuses, and only for its function number.
    {"q71m04 on function 0", "VKM84-A", 0, "q71m04", 5, FwRuleResult::VariantRefused},
    {"q71m04 on function 1", "VKM84-A", 1, "q71m04", 5, FwRuleResult::CompareVersions},
    {"q71m09 on function 1", "VKM84", 1, "q71m09", 0, FwRuleResult::VariantRefused},
    {"q71m09 on function 0", "VKM84", 0, "q71m09", 0, FwRuleResult::CompareVersions},
    {"longer variant name", "VKM84", 0, "q71m04x", 0, FwRuleResult::CompareVersions},
    {"shorter variant name", "VKM84", 0, "q71m0", 0, FwRuleResult::CompareVersions},
    // On this path neither the model nor func_num is consulted.
    {"other firmware on a variant camera", "VKM84Z", 3, "OTHER", 9, FwRuleResult::CompareVersions},
    // Plain rule.
    {"camera model begins with fw model", "X100-PRO", 2, "X100", 2, FwRuleResult::CompareVersions},
    {"same model", "X100", 2, "X100", 2, FwRuleResult::CompareVersions},
    {"fw model longer than camera model", "X10", 2, "X100", 2, FwRuleResult::ModelMismatch},
    {"different model", "Y100", 2, "X100", 2, FwRuleResult::ModelMismatch},
    {"empty fw model suits every model", "Y100", 2, "", 2, FwRuleResult::CompareVersions},
    {"function numbers differ", "X100", 2, "X100", 3, FwRuleResult::FuncNumMismatch},
    {"model test comes first", "Y100", 2, "X100", 3, FwRuleResult::ModelMismatch},
    // Only the first five characters choose the variant rule.
    {"VKM8 is not VKM84", "VKM8", 0, "q71m04", 0, FwRuleResult::ModelMismatch},
    {"unreachable camera, empty fw", "", 0, "", 0, FwRuleResult::CompareVersions},
    {"unreachable camera", "", 0, "X100", 0, FwRuleResult::ModelMismatch},
};

class FwRules : public ::testing::TestWithParam<RuleCase> {};
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.what;
}

TEST_P(FwRules, Decide) {
    const RuleCase& c = GetParam();
    CamModel cam(c.cam_model);
    EXPECT_EQ(fw_check_rules(fw(c.fw_func, c.fw_model), cam.field, c.cam_func), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, FwRules, ::testing::ValuesIn(kRules), rig::NamedByWhat());

TEST(FwRules, SixtyFourCharacterModelsWithoutZeroCompareInsideTheirFields) {
    // Both fields full: the camera model (no zero) begins with the whole fw_model.
    CamModel cam(std::string(64, 'M'));
    FwHeader h = fw_header_parse(make_fw(1, std::string(64, 'M'), "").data());
    EXPECT_EQ(fw_check_rules(h, cam.field, 1), FwRuleResult::CompareVersions);
    CamModel shorter(std::string(63, 'M'));
    EXPECT_EQ(fw_check_rules(h, shorter.field, 1), FwRuleResult::ModelMismatch);
}

TEST(FwVersionCompare, FirstDifferingUnsignedByteDecidesAndShorterIsSmaller) {
    EXPECT_EQ(fw_version_compare("V1.2", "V1.1"), 1);
    EXPECT_EQ(fw_version_compare("V1.1", "V1.2"), -1);
    EXPECT_EQ(fw_version_compare("V1.2", "V1.2"), 0);
    EXPECT_EQ(fw_version_compare("V1.2", "V1.2.1"), -1);
    EXPECT_EQ(fw_version_compare("V1.2.1", "V1.2"), 1);
    EXPECT_EQ(fw_version_compare("", ""), 0);
    EXPECT_EQ(fw_version_compare("", "V1"), -1);
    // By character, not by number.
    EXPECT_EQ(fw_version_compare("V10", "V9"), -1);
    // Bytes are unsigned: 0xE9 is above every ASCII character.
    EXPECT_EQ(fw_version_compare("V\xE9", "Vz"), 1);
}

TEST(FwVersionCompare, OnlyTheFirst64BytesCount) {
    // Two 64-byte fields without a zero, equal, followed by different bytes: equal. The fields
    // are embedded in larger arrays so a read past 64 would see the difference.
    char a[80];
    char b[80];
    std::memset(a, 'v', sizeof(a));
    std::memset(b, 'v', sizeof(b));
    a[64] = 'A';
    b[64] = 'B';
    EXPECT_EQ(fw_version_compare(a, b), 0);
    b[63] = 'w';
    EXPECT_EQ(fw_version_compare(a, b), -1);
}

TEST(FwFieldText, CutsAtTheZeroOrTheFieldEnd) {
    char field[70];
    std::memset(field, 'q', sizeof(field));
    char out[FW_STR_FIELD + 1];
    fw_field_text(field, out);
    EXPECT_EQ(std::string(out), std::string(64, 'q'));
    field[3] = '\0';
    fw_field_text(field, out);
    EXPECT_STREQ(out, "qqq");
}

TEST(FwPathCompose, DirectoryOneSeparatorName) {
    char path[FW_PATH_SIZE];
    ASSERT_TRUE(fw_path_compose(path, "C:\\fw", "cam.bin", '\\'));
    EXPECT_STREQ(path, "C:\\fw\\cam.bin");
    // Nothing is normalised.
    ASSERT_TRUE(fw_path_compose(path, "C:\\fw\\", "cam.bin", '\\'));
    EXPECT_STREQ(path, "C:\\fw\\\\cam.bin");
    ASSERT_TRUE(fw_path_compose(path, "", "cam.bin", '\\'));
    EXPECT_STREQ(path, "\\cam.bin");
    ASSERT_TRUE(fw_path_compose(path, nullptr, "cam.bin", '\\'));
    EXPECT_STREQ(path, "cam.bin");
}

TEST(FwPathCompose, RefusesWhatDoesNotFitAndANullName) {
    char path[FW_PATH_SIZE];
    const std::string dir(250, 'd');
    ASSERT_TRUE(fw_path_compose(path, dir.c_str(), "abcd", '/'));  // 250 + 1 + 4 = 255
    EXPECT_EQ(std::strlen(path), 255u);

    std::memset(path, 'x', sizeof(path));
    EXPECT_FALSE(fw_path_compose(path, dir.c_str(), "abcde", '/'));
    for (unsigned char c : path) {
        ASSERT_EQ(c, 0);
    }
    EXPECT_TRUE(fw_path_compose(path, nullptr, std::string(255, 'n').c_str(), '/'));
    EXPECT_FALSE(fw_path_compose(path, nullptr, std::string(256, 'n').c_str(), '/'));
    EXPECT_FALSE(fw_path_compose(path, std::string(100000, 'd').c_str(), "a", '/'));
    EXPECT_FALSE(fw_path_compose(path, "dir", nullptr, '/'));
    EXPECT_STREQ(path, "");
}

struct NameBlockRun {
    rig::NameBlockCase c;
    char sep;
};

class FwNameBlock : public ::testing::TestWithParam<NameBlockRun> {};
void PrintTo(const NameBlockRun& r, std::ostream* os) {
    *os << r.c.what << " (separator " << r.sep << ")";
}

std::vector<NameBlockRun> name_block_runs() {
    std::vector<NameBlockRun> runs;
    for (char sep : {'\\', '/'}) {
        for (const rig::NameBlockCase& c : rig::name_block_cases()) {
            runs.push_back({c, sep});
        }
    }
    return runs;
}

// Every row of tests/support/name_block_cases.h, on a host of either separator.
TEST_P(FwNameBlock, FromTheCallersOwnStrings) {
    const NameBlockRun& r = GetParam();
    const rig::NameBlockFill fill{"own", "C:\\fw", r.sep};
    const std::string dir = fill(r.c.dir.value_or(""));
    const char* dir_arg = r.c.dir ? dir.c_str() : nullptr;
    const std::string name = fill(r.c.name);
    char path[FW_PATH_SIZE];
    ASSERT_TRUE(fw_path_compose(path, dir_arg, name.c_str(), r.sep));
    unsigned char block[FW_NAME_BLOCK_SIZE];
    std::memset(block, 'x', sizeof(block));
    const bool sent = fw_name_block(block, dir_arg, path, name.c_str());
    ASSERT_EQ(sent, r.c.block.has_value());
    const std::string expected = r.c.block ? fill(*r.c.block) : "";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block)), expected);
    for (size_t i = expected.size(); i < sizeof(block); ++i) {
        ASSERT_EQ(block[i], 0) << "the block is zero-filled after the name";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FwNameBlock, ::testing::ValuesIn(name_block_runs()),
                         [](const ::testing::TestParamInfo<NameBlockRun>& info) {
                             return rig::case_name(info.param.c.what) +
                                    (info.param.sep == '/' ? "_slash" : "_backslash");
                         });

TEST(FwNameBlock, NoPrefixAndNoNameIsNothingToSend) {
    unsigned char block[FW_NAME_BLOCK_SIZE];
    EXPECT_FALSE(fw_name_block(block, "C:\\fw", "C:\\fw\\x", nullptr));
    EXPECT_FALSE(fw_name_block(block, nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace usb_cam
