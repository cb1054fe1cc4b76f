// The image package header and the three naming rules, on headers the camera chose.
//
// Input: the 156-byte package header (zero-padded when the input is shorter), the image counter
// (4 bytes), a flags byte (bit 0: '\' as the host separator; bits 1..4: null out-pointers of
// usb_cam_parse_img_header), then the host directory text.
//
// What must hold: nothing is read past the header or written past a field; the stored-file rule
// gives a name that stays one plain component (no separator, no "." or "..", no drive, no device
// name), so the host path it builds never leaves the caller's directory; the counter moves only
// for invented names and wraps instead of overflowing; the joined path is refused, never cut; and
// for names inside the working limits each rule gives exactly what the camera's convention says,
// computed here a second time from the plain sscanf/atoi description of the rules.
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "protocol/cmd_block.h"
#include "fuzz_support.h"
#include "protocol/img_name.h"
#include "usb_cam.h"

using namespace usb_cam;

namespace {

bool ends_with_jpg(const std::string& s) {
    return s.size() > 8 && s.compare(s.size() - 4, 4, ".JPG") == 0;
}

bool terminated(const char* field, size_t size) {
    return std::memchr(field, 0, size) != nullptr;
}

// The name as the camera stored it: up to its zero, at most the 136 bytes of the field.
std::string camera_name(const unsigned char* hdr) {
    const char* p = reinterpret_cast<const char*>(hdr + IMG_PKG_OFF_NAME);
    return std::string(p, strnlen(p, IMG_PKG_NAME_FIELD));
}

struct RefSplit {
    bool in_limits = false;  // every part read whole: the plain description applies
    std::string part[3];
    std::string subdir = IMG_DEFAULT_SUBDIR;
    std::string file;
};

// The splitting stage as described: "/" becomes a space and "%s %s %s" reads three parts.
RefSplit ref_split(const std::string& name) {
    RefSplit r;
    if (name.size() > 63) {
        return r;
    }
    std::string work = name;
    for (char& c : work) {
        if (c == '/') {
            c = ' ';
        }
    }
    const char* p = work.c_str();
    for (int i = 0; i < 3; ++i) {
        char buf[64] = {};
        int used = 0;
        if (std::sscanf(p, " %63s%n", buf, &used) != 1) {
            break;
        }
        if (std::strlen(buf) > 15) {
            return r;  // longer than its field: outside the plain description
        }
        r.part[i] = buf;
        p += used;
    }
    r.in_limits = true;
    if (ends_with_jpg(r.part[2])) {
        r.file = r.part[2];
        r.subdir = r.part[1];
    } else if (ends_with_jpg(r.part[1])) {
        r.file = r.part[1];
        r.subdir = r.part[0];
    }
    return r;
}

// The header-name rule's renumbering as described, with the runtime's atoi.
std::string ref_header_name(const RefSplit& s) {
    if (s.subdir.size() != 8 || s.file.size() != 12) {
        return s.subdir + "/" + s.file;
    }
    char scratch[8] = {};
    std::memcpy(scratch, s.subdir.data(), 3);
    std::memcpy(scratch + 3, s.file.data() + 5, 3);
    scratch[0] = static_cast<char>(scratch[0] - 1);
    const int number = std::atoi(scratch) - (static_cast<signed char>(s.subdir[2]) - '0');
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%06d", number);
    return s.file.substr(0, 4) + digits + ".JPG";
}

std::string ref_short_name(const std::string& name) {
    if (name.size() <= 8 || name[8] != '/') {
        return "";
    }
    std::string out = name.substr(0, 3) + "-" + (name.size() > 13 ? name.substr(13) : "");
    return out.substr(0, 63);
}

bool is_device_name(std::string s) {
    const size_t dot = s.find('.');
    s = s.substr(0, dot);
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (s == "CON" || s == "PRN" || s == "AUX" || s == "NUL") {
        return true;
    }
    return s.size() == 4 && (s.compare(0, 3, "COM") == 0 || s.compare(0, 3, "LPT") == 0) &&
           s[3] >= '1' && s[3] <= '9';
}

// One component of a host path on either kind of host, naming a file or folder inside its parent.
bool plain_component(const std::string& s) {
    if (s.empty() || s == "." || s == "..") {
        return false;
    }
    for (unsigned char c : s) {
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return !is_device_name(s);
}

void check_split(const unsigned char* hdr, const ImgNameSplit& s) {
    for (int i = 0; i < 3; ++i) {
        FUZZ_CHECK(terminated(s.part[i], IMG_PART_SIZE), "part %d not terminated", i);
    }
    FUZZ_CHECK(terminated(s.subdir, IMG_PART_SIZE) && terminated(s.file, IMG_PART_SIZE),
               "sub-directory or file field not terminated");
    const std::string file = s.file;
    FUZZ_CHECK(file.empty() || ends_with_jpg(file), "file name '%s' does not qualify", s.file);
    if (file.empty()) {
        FUZZ_CHECK(std::string(s.subdir) == IMG_DEFAULT_SUBDIR, "no file but subdir '%s'",
                   s.subdir);
    }
    const RefSplit r = ref_split(camera_name(hdr));
    if (r.in_limits) {
        for (int i = 0; i < 3; ++i) {
            FUZZ_CHECK(r.part[i] == s.part[i] && !s.cut[i], "part %d: '%s', expected '%s'", i,
                       s.part[i], r.part[i].c_str());
        }
        FUZZ_CHECK(r.subdir == s.subdir && r.file == s.file, "split '%s'/'%s', expected '%s'/'%s'",
                   s.subdir, s.file, r.subdir.c_str(), r.file.c_str());
    }
}

void check_stored(const unsigned char* hdr, const ImgNameSplit& split, int seq_before) {
    char subdir[IMG_PART_SIZE + 8];
    char file[IMG_NAME_SIZE + 8];
    std::memset(subdir, 0x5A, sizeof(subdir));
    std::memset(file, 0x5A, sizeof(file));
    int seq = seq_before;
    img_name_stored(hdr, subdir, file, seq);
    FUZZ_CHECK(static_cast<unsigned char>(subdir[IMG_PART_SIZE]) == 0x5A &&
                   static_cast<unsigned char>(file[IMG_NAME_SIZE]) == 0x5A,
               "stored names written past their fields");
    FUZZ_CHECK(terminated(subdir, IMG_PART_SIZE) && terminated(file, IMG_NAME_SIZE),
               "stored names not terminated");
    FUZZ_CHECK(plain_component(subdir) && plain_component(file),
               "stored path components '%s' / '%s' could leave the directory", subdir, file);
    FUZZ_CHECK(file[0] != '\0', "empty stored file name");
    const bool invented = std::string(subdir) == IMG_DEFAULT_SUBDIR &&
                          std::strncmp(file, "IMG_", 4) == 0 && seq != seq_before;
    if (invented) {
        char want[32];
        std::snprintf(want, sizeof(want), "IMG_%08d.JPG", seq_before);
        FUZZ_CHECK(std::string(file) == want, "invented '%s', expected '%s'", file, want);
        FUZZ_CHECK(seq == (seq_before == INT_MAX ? 0 : seq_before + 1), "counter %d after %d", seq,
                   seq_before);
    } else {
        FUZZ_CHECK(seq == seq_before, "counter moved for a camera-given name");
        FUZZ_CHECK(std::string(file) == split.file && std::string(subdir) == split.subdir,
                   "stored '%s'/'%s' is not the split's '%s'/'%s'", subdir, file, split.subdir,
                   split.file);
    }
}

void check_join(const std::string& dir, const char* subdir, const char* file, char sep) {
    fuzz::Fenced out(IMG_PATH_SIZE);
    out.arm();
    size_t end = 0;
    const bool ok = img_path_join(out.chars(), dir.c_str(), subdir, file, sep, &end);
    FUZZ_CHECK(out.fences_intact(), "img_path_join wrote outside the path field");
    const std::string want = dir + sep + subdir + sep + file;
    FUZZ_CHECK(ok == (want.size() <= static_cast<size_t>(IMG_PATH_SIZE - 1)),
               "join of %zu characters: %d", want.size(), ok);
    if (!ok) {
        for (size_t i = 0; i < out.size(); ++i) {
            FUZZ_CHECK(out.data()[i] == 0, "a refused path left bytes behind");
        }
        return;
    }
    FUZZ_CHECK(want == out.chars(), "joined '%s', expected '%s'", out.chars(), want.c_str());
    FUZZ_CHECK(end == dir.size() + 1 + std::strlen(subdir), "sub-directory end %zu", end);
}

void check_parse_export(const unsigned char* hdr, unsigned flags) {
    fuzz::Fenced hdr_size(sizeof(int)), img_size(sizeof(int)), name(IMG_NAME_SIZE);
    hdr_size.arm();
    img_size.arm();
    name.arm();
    int* hs = (flags & 2) != 0 ? nullptr : reinterpret_cast<int*>(hdr_size.data());
    int* is = (flags & 4) != 0 ? nullptr : reinterpret_cast<int*>(img_size.data());
    char* nm = (flags & 8) != 0 ? nullptr : name.chars();
    const unsigned char* pkg = (flags & 16) != 0 ? nullptr : hdr;
    const int rc = usb_cam_parse_img_header(pkg, hs, is, nm);
    FUZZ_CHECK(hdr_size.fences_intact() && img_size.fences_intact() && name.fences_intact(),
               "usb_cam_parse_img_header wrote past a caller's buffer");
    const bool valid = pkg != nullptr && img_pkg_has_magic(pkg);
    FUZZ_CHECK(rc == (valid ? img_pkg_img_size(pkg) : 0), "parse result %d", rc);
    if (hs != nullptr) {
        FUZZ_CHECK(*hs == IMG_PKG_HDR_SIZE, "header size %d", *hs);
    }
    if (is != nullptr) {
        FUZZ_CHECK(*is == rc, "image size %d, result %d", *is, rc);
    }
    if (nm != nullptr) {
        FUZZ_CHECK(name.terminated_within(IMG_NAME_SIZE), "header name not terminated");
        if (valid) {
            char want[IMG_NAME_SIZE];
            img_name_header(pkg, want);
            FUZZ_CHECK(std::string(want) == nm, "export name '%s', rule '%s'", nm, want);
        } else {
            FUZZ_CHECK(nm[0] == '\0', "a header without magic gave a name");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::freopen("/dev/null", "w", stdout);  // the library's log lines are not the subject
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Script in(data, size);
    // Exactly the header on the heap: a read past it is a sanitizer report.
    std::unique_ptr<unsigned char[]> hdr(new unsigned char[IMG_PKG_HDR_SIZE]);
    in.fill(hdr.get(), IMG_PKG_HDR_SIZE);
    const int seq = in.i32();
    const unsigned flags = in.u8();
    std::vector<uint8_t> rest;
    in.bytes(in.remaining(), rest);
    rest.push_back(0);
    const std::string dir(reinterpret_cast<const char*>(rest.data()));
    const char sep = (flags & 1) != 0 ? '\\' : '/';

    usb_cam_set_debug_level((flags & 32) != 0 ? 3 : 0);

    FUZZ_CHECK(img_pkg_has_magic(hdr.get()) == (get_le32(hdr.get()) == IMG_PKG_MAGIC), "magic");
    FUZZ_CHECK(img_pkg_img_size(hdr.get()) == get_le32s(hdr.get() + IMG_PKG_OFF_IMG_SIZE),
               "img_size");

    ImgNameSplit split;
    img_name_split(hdr.get(), split);
    check_split(hdr.get(), split);
    check_stored(hdr.get(), split, seq);

    char header[IMG_NAME_SIZE + 1];
    header[IMG_NAME_SIZE] = 0x5A;
    img_name_header(hdr.get(), header);
    FUZZ_CHECK(header[IMG_NAME_SIZE] == 0x5A && terminated(header, IMG_NAME_SIZE),
               "header name overran or lacks its zero");
    const RefSplit r = ref_split(camera_name(hdr.get()));
    if (r.in_limits) {
        FUZZ_CHECK(ref_header_name(r) == header, "header name '%s', expected '%s'", header,
                   ref_header_name(r).c_str());
    }

    char short_name[IMG_NAME_SIZE + 1];
    short_name[IMG_NAME_SIZE] = 0x5A;
    img_name_short(hdr.get(), short_name);
    FUZZ_CHECK(short_name[IMG_NAME_SIZE] == 0x5A && terminated(short_name, IMG_NAME_SIZE),
               "short name overran or lacks its zero");
    FUZZ_CHECK(ref_short_name(camera_name(hdr.get())) == short_name,
               "short name '%s', expected '%s'", short_name,
               ref_short_name(camera_name(hdr.get())).c_str());

    // The host path a download would write: the directory, then exactly the two stored
    // components, refused rather than cut.
    char subdir[IMG_PART_SIZE];
    char file[IMG_NAME_SIZE];
    int seq2 = seq;
    img_name_stored(hdr.get(), subdir, file, seq2);
    check_join(dir, subdir, file, sep);
    check_join(dir, split.part[0], split.part[1], sep);

    FUZZ_CHECK(!img_name_is_safe_component(dir.c_str()) || plain_component(dir),
               "'%s' passed as a safe component", dir.c_str());

    check_parse_export(hdr.get(), flags);
    return 0;
}
