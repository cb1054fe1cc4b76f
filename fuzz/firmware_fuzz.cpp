// The firmware file header, the compatibility rules, the version order, and the host path and
// name block of a file push.
//
// Input: the 1220-byte header (zero-padded, as a short file reads), the camera's 64-byte model
// field, its function number (4 bytes), its 64-byte version field, a byte d (d == 255: no
// directory, else the directory is the next d bytes; bit 7 of the byte after: '\' as separator),
// then the file name. Texts end at their first zero.
//
// What must hold: the header's strings come out terminated even when a field has no zero, and
// nothing outside the header or the camera's fields is read (each sits alone on the heap); the
// rules and the version order agree with their description (fw_reference.h); the composed path
// and the name block are refused, never cut, and otherwise hold exactly what the description
// says.
#include <memory>
#include <string>

#include "protocol/cmd_block.h"
#include "protocol/fw_header.h"
#include "fuzz_support.h"
#include "fw_reference.h"

using namespace usb_cam;

namespace {

std::unique_ptr<char[]> exact_field(fuzz::Script& in) {
    std::unique_ptr<char[]> f(new char[FW_STR_FIELD]);
    in.fill(reinterpret_cast<uint8_t*>(f.get()), FW_STR_FIELD);
    return f;
}

std::string text(fuzz::Script& in, size_t n) {
    std::vector<uint8_t> b;
    in.bytes(n, b);
    b.push_back(0);
    return std::string(reinterpret_cast<const char*>(b.data()));
}

void check_path_and_name(const std::string* dir, const std::string& name, char sep) {
    fuzz::Fenced path(FW_PATH_SIZE);
    path.arm();
    const bool ok =
        fw_path_compose(path.chars(), dir != nullptr ? dir->c_str() : nullptr, name.c_str(), sep);
    FUZZ_CHECK(path.fences_intact(), "fw_path_compose wrote outside the path");
    const std::string want = dir != nullptr ? *dir + sep + name : name;
    FUZZ_CHECK(ok == (want.size() <= static_cast<size_t>(FW_PATH_SIZE - 1)),
               "path of %zu characters: %d", want.size(), ok);
    if (!ok) {
        FUZZ_CHECK(path.data()[0] == 0, "a refused path left a text");
        return;
    }
    FUZZ_CHECK(want == path.chars(), "path '%s', expected '%s'", path.chars(), want.c_str());

    fuzz::Fenced block(FW_NAME_BLOCK_SIZE);
    block.arm();
    const bool named = fw_name_block(block.data(), dir != nullptr ? dir->c_str() : nullptr,
                                     path.chars(), name.c_str());
    FUZZ_CHECK(block.fences_intact(), "fw_name_block wrote outside the block");
    // The folder counts only when the caller's own text holds the whole prefix.
    const std::string& own = dir != nullptr ? *dir : name;
    std::string chosen = name;
    for (const std::string prefix : {FW_CAM_SD_PREFIX, FW_CAM_UDISK_PREFIX}) {
        if (own.compare(0, prefix.size(), prefix) == 0 && own.size() >= prefix.size()) {
            chosen = want.substr(prefix.size());
            break;
        }
    }
    FUZZ_CHECK(named == (chosen.size() <= static_cast<size_t>(FW_NAME_BLOCK_SIZE - 1)),
               "name block of %zu characters: %d", chosen.size(), named);
    if (named) {
        FUZZ_CHECK(std::memcmp(block.data(), chosen.data(), chosen.size()) == 0,
                   "name block '%.*s', expected '%s'", FW_NAME_BLOCK_SIZE, block.chars(),
                   chosen.c_str());
        for (size_t i = chosen.size(); i < block.size(); ++i) {
            FUZZ_CHECK(block.data()[i] == 0, "name block not zero-filled after the name");
        }
    } else {
        for (size_t i = 0; i < block.size(); ++i) {
            FUZZ_CHECK(block.data()[i] == 0, "a refused name block left bytes behind");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Script in(data, size);
    std::unique_ptr<unsigned char[]> raw(new unsigned char[FW_HEADER_SIZE]);
    in.fill(raw.get(), FW_HEADER_SIZE);
    std::unique_ptr<char[]> cam_model = exact_field(in);
    const int32_t cam_func = in.i32();
    std::unique_ptr<char[]> cam_version = exact_field(in);
    const uint8_t d = in.u8();
    const std::string dir = d == 255 ? std::string() : text(in, d);
    const char sep = (in.u8() & 0x80) != 0 ? '\\' : '/';
    const std::string name = text(in, in.remaining());

    const FwHeader hdr = fw_header_parse(raw.get());
    FUZZ_CHECK(hdr.func_num == get_le32s(raw.get() + FW_OFF_FUNC_NUM), "func_num");
    const std::string fw_model =
        fuzz::field_string(reinterpret_cast<char*>(raw.get()) + FW_OFF_MODEL);
    const std::string fw_version =
        fuzz::field_string(reinterpret_cast<char*>(raw.get()) + FW_OFF_VERSION);
    FUZZ_CHECK(hdr.fw_model[FW_STR_FIELD] == 0 && fw_model == hdr.fw_model, "fw_model");
    FUZZ_CHECK(hdr.fw_version[FW_STR_FIELD] == 0 && fw_version == hdr.fw_version, "fw_version");

    const FwRuleResult rule = fw_check_rules(hdr, cam_model.get(), cam_func);
    const FwRuleResult want =
        fuzz::ref_rules(fw_model, hdr.func_num, fuzz::field_string(cam_model.get()), cam_func);
    FUZZ_CHECK(rule == want, "rules gave %d, expected %d", static_cast<int>(rule),
               static_cast<int>(want));

    const std::string cam_ver = fuzz::field_string(cam_version.get());
    const int cmp = fw_version_compare(hdr.fw_version, cam_version.get());
    FUZZ_CHECK(cmp == fuzz::ref_version_compare(fw_version, cam_ver), "version order %d", cmp);
    FUZZ_CHECK(fw_version_compare(cam_version.get(), hdr.fw_version) == -cmp, "not antisymmetric");
    FUZZ_CHECK(fw_version_compare(cam_version.get(), cam_version.get()) == 0, "not reflexive");

    char shown[FW_STR_FIELD + 1];
    fw_field_text(cam_model.get(), shown);
    FUZZ_CHECK(fuzz::field_string(cam_model.get()) == shown, "field text");

    check_path_and_name(d == 255 ? nullptr : &dir, name, sep);
    return 0;
}
