// The image package header and the host names derived from the camera's name for an image.
// Pure format code: bytes in, values out; no libusb, no globals, no printing, no I/O. Shared by
// the downloads, the virtual camera, the tests and the fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace usb_cam {

// Every package the camera sends starts with this 156-byte header; the image bytes follow it.
constexpr uint32_t IMG_PKG_MAGIC = 0xCBCBCBCB;
constexpr int IMG_PKG_HDR_SIZE = 156;
constexpr int IMG_PKG_OFF_MAGIC = 0;
constexpr int IMG_PKG_OFF_IMG_SIZE = 16;
constexpr int IMG_PKG_OFF_NAME = 20;                                     // strJpgName
constexpr int IMG_PKG_NAME_FIELD = IMG_PKG_HDR_SIZE - IMG_PKG_OFF_NAME;  // 136 bytes

// Fixed text fields of the naming rules (sizes include the terminating zero).
constexpr int IMG_NAME_WORK_SIZE = 64;  // working copy of strJpgName: at most 63 characters
constexpr int IMG_PART_SIZE = 16;       // each split part and the sub-directory: 15 characters
constexpr int IMG_NAME_SIZE = 64;       // every name handed back to the host: 63 characters
constexpr int IMG_PATH_SIZE = 128;      // host path of a downloaded image: 127 characters

// The sub-directory used when the camera's name gives no usable file name.
constexpr const char* IMG_DEFAULT_SUBDIR = "Test";

// True when the first four bytes of `hdr` hold IMG_PKG_MAGIC. Reads 4 bytes.
bool img_pkg_has_magic(const unsigned char* hdr);

// The header's img_size field as the camera sent it (may be negative). Reads bytes 16 to 19.
int32_t img_pkg_img_size(const unsigned char* hdr);

// What splitting the camera's name found. Every field is zero-terminated inside its array.
struct ImgNameSplit {
    char part[3][IMG_PART_SIZE];  // the first three parts, each cut to 15 characters
    bool cut[3];                  // the part was longer than its field (or than the working copy)
    char subdir[IMG_PART_SIZE];   // "Test" unless a part qualified as file name
    char file[IMG_PART_SIZE];     // empty unless a part qualified
    bool subdir_cut;              // the sub-directory chosen is a part that was cut
};

// Splits strJpgName of the 156-byte header `hdr` (bytes 20 to 155 only; a name without its zero
// inside the header ends at the header's end). The name is read as at most 63 characters, "/"
// counts as white space, and the first three white-space separated parts are taken. The third
// part, else the second, becomes the file name when it is longer than 8 characters, ends in ".JPG"
// (upper case) and was not cut; the part before it is the sub-directory. The first part is never a
// file name. The caller logs part[0..2] as the split line.
void img_name_split(const unsigned char* hdr, ImgNameSplit& out);

// The stored-file rule: the sub-directory and file name under which a download writes the image.
// When the split gives no file name, or gives a sub-directory or file name that is not safe as one
// host path component (see img_name_is_safe_component), the sub-directory is "Test" and the file
// name is invented as "IMG_%08d.JPG" from `seq`, which then advances (wrapping from INT_MAX to 0).
// `file` is never empty. `split`, when given, receives the split for the caller's log line.
void img_name_stored(const unsigned char* hdr, char subdir[IMG_PART_SIZE], char file[IMG_NAME_SIZE],
                     int& seq, ImgNameSplit* split = nullptr);

// The header-name rule: for an 8-character sub-directory and a 12-character file name, the file
// name's first four characters, a six-digit number made from both names and ".JPG"; otherwise
// "subdir/file" ("Test/" when there is no file name). Never touches a counter.
void img_name_header(const unsigned char* hdr, char out[IMG_NAME_SIZE],
                     ImgNameSplit* split = nullptr);

// The short-name rule: when character 8 of strJpgName is "/", its first three characters, "-" and
// the name from character 13 on, cut to 63 characters; otherwise empty.
void img_name_short(const unsigned char* hdr, char out[IMG_NAME_SIZE]);

// True when `s` can stand as one component of a host path without leaving the directory it is
// put in or naming something other than a file or directory there: not empty, not "." or "..",
// no '/', '\\', ':', no control characters (below 0x20 and 0x7F), and not a Windows device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension, any case).
bool img_name_is_safe_component(const char* s);

// Builds dir + sep + subdir + sep + file into `out`. Refuses (returns false, `out` all zero) when
// any argument is null or the path would exceed IMG_PATH_SIZE - 1 characters: a cut path would
// name another file. On success `subdir_end`, when given, receives the length of the prefix that
// names the sub-directory (dir + sep + subdir), for creating it before the file is opened.
bool img_path_join(char out[IMG_PATH_SIZE], const char* dir, const char* subdir, const char* file,
                   char sep, size_t* subdir_end = nullptr);

}  // namespace usb_cam
