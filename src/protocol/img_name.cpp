#include "protocol/img_name.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "protocol/cmd_block.h"

namespace usb_cam {

namespace {

// The white space of the C locale, which is what separates the camera's name parts; a fixed set,
// so the result does not depend on the host's locale.
bool is_c_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_name_separator(unsigned char c) {
    return c == '/' || is_c_space(c);
}

// Length of strJpgName inside the header: it ends at its zero or at the header's end.
size_t name_length(const unsigned char* hdr) {
    const unsigned char* name = hdr + IMG_PKG_OFF_NAME;
    size_t n = 0;
    while (n < static_cast<size_t>(IMG_PKG_NAME_FIELD) && name[n] != 0) {
        ++n;
    }
    return n;
}

bool qualifies_as_file(const char* part, bool cut) {
    size_t len = std::strlen(part);
    return !cut && len > 8 && std::memcmp(part + len - 4, ".JPG", 4) == 0;
}

void copy_text(char* dst, size_t dst_size, const char* src) {
    std::snprintf(dst, dst_size, "%s", src);
}

// The runtime's atoi over a short scratch text, without its locale and without overflow (the
// scratch holds at most 6 characters).
int scratch_atoi(const char* s) {
    while (is_c_space(static_cast<unsigned char>(*s))) {
        ++s;
    }
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    int value = 0;
    while (*s >= '0' && *s <= '9') {
        value = value * 10 + (*s - '0');
        ++s;
    }
    return negative ? -value : value;
}

bool equals_ignore_case(const char* a, size_t a_len, const char* b) {
    if (std::strlen(b) != a_len) {
        return false;
    }
    for (size_t i = 0; i < a_len; ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (c != b[i]) {
            return false;
        }
    }
    return true;
}

// Windows opens its devices for these names in any directory, whatever extension follows.
bool is_windows_device_name(const char* s) {
    const char* dot = std::strchr(s, '.');
    size_t base = dot != nullptr ? static_cast<size_t>(dot - s) : std::strlen(s);
    static const char* const kFixed[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char* d : kFixed) {
        if (equals_ignore_case(s, base, d)) {
            return true;
        }
    }
    if (base == 4 && s[3] >= '1' && s[3] <= '9') {
        return equals_ignore_case(s, 3, "COM") || equals_ignore_case(s, 3, "LPT");
    }
    return false;
}

}  // namespace

bool img_pkg_has_magic(const unsigned char* hdr) {
    return get_le32(hdr + IMG_PKG_OFF_MAGIC) == IMG_PKG_MAGIC;
}

int32_t img_pkg_img_size(const unsigned char* hdr) {
    return get_le32s(hdr + IMG_PKG_OFF_IMG_SIZE);
}

void img_name_split(const unsigned char* hdr, ImgNameSplit& out) {
    std::memset(&out, 0, sizeof(out));
    copy_text(out.subdir, sizeof(out.subdir), IMG_DEFAULT_SUBDIR);

    // The working copy holds 63 characters. A name that goes on past it with a character that is
    // not a separator ends the copy in the middle of a part: that part is cut.
    const unsigned char* name = hdr + IMG_PKG_OFF_NAME;
    const size_t full_len = name_length(hdr);
    const size_t work_len =
        full_len < static_cast<size_t>(IMG_NAME_WORK_SIZE - 1) ? full_len : IMG_NAME_WORK_SIZE - 1;
    const bool continues = full_len > work_len && !is_name_separator(name[work_len]);

    // Parts are runs of non-separators, like "%s %s %s" over the copy with "/" made a space; a
    // part longer than its field keeps its first 15 characters and the rest of the run is skipped.
    size_t pos = 0;
    for (int p = 0; p < 3; ++p) {
        while (pos < work_len && is_name_separator(name[pos])) {
            ++pos;
        }
        if (pos == work_len) {
            break;
        }
        size_t start = pos;
        while (pos < work_len && !is_name_separator(name[pos])) {
            ++pos;
        }
        size_t len = pos - start;
        size_t kept = len < static_cast<size_t>(IMG_PART_SIZE - 1) ? len : IMG_PART_SIZE - 1;
        std::memcpy(out.part[p], name + start, kept);
        out.part[p][kept] = '\0';
        out.cut[p] = kept < len || (pos == work_len && continues);
    }

    int file_part = -1;
    if (qualifies_as_file(out.part[2], out.cut[2])) {
        file_part = 2;
    } else if (qualifies_as_file(out.part[1], out.cut[1])) {
        file_part = 1;
    }
    if (file_part > 0) {
        copy_text(out.file, sizeof(out.file), out.part[file_part]);
        copy_text(out.subdir, sizeof(out.subdir), out.part[file_part - 1]);
        out.subdir_cut = out.cut[file_part - 1];
    }
}

bool img_name_is_safe_component(const char* s) {
    if (s == nullptr || s[0] == '\0' || std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0) {
        return false;
    }
    for (const char* c = s; *c != '\0'; ++c) {
        unsigned char b = static_cast<unsigned char>(*c);
        if (b == '/' || b == '\\' || b == ':' || b < 0x20 || b == 0x7F) {
            return false;
        }
    }
    return !is_windows_device_name(s);
}

void img_name_stored(const unsigned char* hdr, char subdir[IMG_PART_SIZE], char file[IMG_NAME_SIZE],
                     int& seq, ImgNameSplit* split) {
    ImgNameSplit s;
    img_name_split(hdr, s);
    if (split != nullptr) {
        *split = s;
    }

    // The camera's name picks a path on the host: only a name that stays one plain component
    // inside the caller's directory is used; anything else is stored under an invented name.
    const bool usable = s.file[0] != '\0' && !s.subdir_cut &&
                        img_name_is_safe_component(s.subdir) && img_name_is_safe_component(s.file);
    if (usable) {
        copy_text(subdir, IMG_PART_SIZE, s.subdir);
        copy_text(file, IMG_NAME_SIZE, s.file);
        return;
    }
    copy_text(subdir, IMG_PART_SIZE, IMG_DEFAULT_SUBDIR);
    std::snprintf(file, IMG_NAME_SIZE, "IMG_%08d.JPG", seq);
    seq = seq == INT_MAX ? 0 : seq + 1;
}

void img_name_header(const unsigned char* hdr, char out[IMG_NAME_SIZE], ImgNameSplit* split) {
    ImgNameSplit s;
    img_name_split(hdr, s);
    if (split != nullptr) {
        *split = s;
    }

    if (std::strlen(s.subdir) != 8 || std::strlen(s.file) != 12) {
        std::snprintf(out, IMG_NAME_SIZE, "%s/%s", s.subdir, s.file);
        return;
    }

    // Camera folders are numbered from 100 and hold up to 999 images each, so folder D and file
    // number F give one running number (D - 100) * 999 + F.
    char scratch[8] = {};
    std::memcpy(scratch, s.subdir, 3);
    std::memcpy(scratch + 3, s.file + 5, 3);
    scratch[0] = static_cast<char>(static_cast<unsigned char>(scratch[0]) - 1);
    // The camera's own arithmetic takes the folder character as a signed byte.
    int number = scratch_atoi(scratch) - (static_cast<signed char>(s.subdir[2]) - '0');
    // From -100008 to 999999: at most 7 characters, so the 8-byte scratch always holds it.
    char digits[12];
    std::snprintf(digits, sizeof(digits), "%06d", number);
    std::snprintf(out, IMG_NAME_SIZE, "%.4s%s.JPG", s.file, digits);
}

void img_name_short(const unsigned char* hdr, char out[IMG_NAME_SIZE]) {
    std::memset(out, 0, IMG_NAME_SIZE);
    const char* name = reinterpret_cast<const char*>(hdr + IMG_PKG_OFF_NAME);
    const size_t len = name_length(hdr);
    // Bytes after the name's zero are not part of it, so a name of 8 characters or fewer has no
    // character 8 to test.
    if (len <= 8 || name[8] != '/') {
        return;
    }
    const size_t tail_len = len > 13 ? len - 13 : 0;
    const char* tail = len > 13 ? name + 13 : "";
    std::snprintf(out, IMG_NAME_SIZE, "%.3s-%.*s", name, static_cast<int>(tail_len), tail);
}

bool img_path_join(char out[IMG_PATH_SIZE], const char* dir, const char* subdir, const char* file,
                   char sep, size_t* subdir_end) {
    std::memset(out, 0, IMG_PATH_SIZE);
    if (dir == nullptr || subdir == nullptr || file == nullptr) {
        return false;
    }
    const size_t dir_len = std::strlen(dir);
    const size_t sub_len = std::strlen(subdir);
    const size_t file_len = std::strlen(file);
    // Summed one by one, so no length can wrap the comparison around.
    const size_t limit = IMG_PATH_SIZE - 1;
    if (dir_len > limit || sub_len > limit || file_len > limit ||
        dir_len + sub_len + file_len + 2 > limit) {
        return false;
    }
    size_t pos = 0;
    std::memcpy(out + pos, dir, dir_len);
    pos += dir_len;
    out[pos++] = sep;
    std::memcpy(out + pos, subdir, sub_len);
    pos += sub_len;
    if (subdir_end != nullptr) {
        *subdir_end = pos;
    }
    out[pos++] = sep;
    std::memcpy(out + pos, file, file_len);
    return true;
}

}  // namespace usb_cam
