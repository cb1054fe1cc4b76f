// Image retrieval: the raw package, the image bytes, the image as a host file, the camera's log,
// and parsing a package header the host already holds.
#include "images/download.h"

#include <cstdio>
#include <cstring>
#include <cstring>

#include "protocol/cmd_block.h"
#include "core/exchange.h"
#include "core/last_error.h"
#include "core/library.h"
#include "core/log.h"
#include "core/log_texts.h"
#include "core/platform.h"
#include "core/session.h"
#include "images/file_out.h"
#include "protocol/img_name.h"

namespace usb_cam {
namespace {

// The image size of a received package, or -1 when the stream is no usable package: wrong magic,
// shorter than its header, or an img_size that is negative or runs past the bytes that arrived.
int32_t package_image_size(const unsigned char* pkg, int received) {
    if (received < IMG_PKG_HDR_SIZE) {
        set_last_error(ErrorKind::Refused,
                       "the camera sent %d bytes, fewer than an image package's header", received);
        return -1;
    }
    if (!img_pkg_has_magic(pkg)) {
        set_last_error(ErrorKind::Refused, "the camera sent no image package (its magic is wrong)");
        return -1;
    }
    const int32_t size = img_pkg_img_size(pkg);
    if (size < 0 || size > received - IMG_PKG_HDR_SIZE) {
        set_last_error(ErrorKind::Refused,
                       "the package's image size %d runs past the %d bytes received", size,
                       received - IMG_PKG_HDR_SIZE);
        return -1;
    }
    return size;
}

// A camera that holds no image announces none: no failure, but the reason nothing came.
void note_no_image(const Received& got) {
    if (got.status == Status::Ok && got.total <= 0) {
        set_last_note("the camera sent no image (it announced %d bytes)", got.total);
    }
}

// A host file that could not be written, in the host system's words.
void host_file_error(FileOut out, const char* path, int err) {
    set_host_error(ErrorKind::HostFile, "%s %s: %s", out == FileOut::OpenFailed ? "open" : "write",
                   path, std::strerror(err));
}

void log_split(Library& library, const ImgNameSplit& split) {
    USB_CAM_LOG(library, LOG_DETAIL, TXT_NAME_PARTS, split.part[0], split.part[1], split.part[2]);
}

void copy_name(char* dst, const char* src) {
    if (dst != nullptr) {
        const size_t len = strnlen(src, IMG_NAME_SIZE - 1);
        std::memcpy(dst, src, len);
        dst[len] = '\0';
    }
}

// Fetches one package into the transfer buffer and writes its image under dir.
SaveResult save_package(Library& library, Session& session, const char* dir, char* name_out) {
    const Link& link = session.link();
    unsigned char* const buf = session.data_buf();
    if (buf == nullptr) {
        return {Status::NoBuffer, 0};
    }
    const Received got = usb_cmd_recv_data(library, link, CMD_GET_IMG_PACKAGE, buf, DATA_CAPACITY);
    note_no_image(got);
    if (got.status != Status::Ok || got.total <= 0) {
        return {got.status, got.total};
    }
    const int n = got.total;
    // The header's length first, then its magic and its size: nothing of a header that did not
    // arrive is read.
    const int32_t img_size = package_image_size(buf, n);
    if (img_size < 0) {
        USB_CAM_LOG(library, LOG_ERROR, TXT_DATA_ERROR);
        return {Status::BadData, 0};
    }
    if (library.log_level() > 2) {
        char shown[IMG_PKG_NAME_FIELD + 1] = {};
        std::memcpy(shown, buf + IMG_PKG_OFF_NAME, IMG_PKG_NAME_FIELD);
        dbg_print(library, LOG_DETAIL, TXT_JPG_NAME, shown);
    }
    char subdir[IMG_PART_SIZE];
    char file[IMG_NAME_SIZE];
    ImgNameSplit split;
    library.with_img_seq([&](int& seq) { img_name_stored(buf, subdir, file, seq, &split); });
    log_split(library, split);

    char path[IMG_PATH_SIZE];
    size_t subdir_end = 0;
    if (!img_path_join(path, dir, subdir, file, PATH_SEP, &subdir_end)) {
        USB_CAM_LOG(library, LOG_ERROR, TXT_PATH_TOO_LONG, dir);
        set_host_error(ErrorKind::Argument, "the image's path under %s is over %d characters", dir,
                       IMG_PATH_SIZE - 1);
        return {Status::HostFile, 0};  // a cut path would write somewhere else
    }
    path[subdir_end] = '\0';
    make_dir(path);  // one level; an existing directory is fine
    path[subdir_end] = PATH_SEP;

    int err = 0;
    const FileOut out =
        write_whole_file(path, buf + IMG_PKG_HDR_SIZE, static_cast<size_t>(img_size), &err);
    if (out != FileOut::Written) {
        USB_CAM_LOG(library, LOG_ERROR,
                    out == FileOut::OpenFailed ? TXT_OPEN_FILE_FAILED : TXT_WRITE_FILE_FAILED,
                    path);
        host_file_error(out, path, err);
        return {Status::HostFile, 0};
    }
    copy_name(name_out, file);
    USB_CAM_LOG(library, LOG_INFO, TXT_SAVE_DONE, file);
    return {Status::Ok, n};
}

}  // namespace

ImageResult receive_package(Library& library, int slot, unsigned char* pkg) {
    Session s(library, slot, OnOpenFailure::KeepSlot);
    if (!s) {
        return {Status::NoCamera, 0};
    }
    const Received got =
        usb_cmd_recv_data(library, s.link(), CMD_GET_IMG_PACKAGE, pkg, DATA_CAPACITY);
    note_no_image(got);
    if (got.status != Status::Ok || got.total <= 0) {
        return {Status::Ok, 0};
    }
    const int32_t size = package_image_size(pkg, got.total);
    return {Status::Ok, size < 0 ? 0 : size};
}

ImageResult receive_image(Library& library, int slot, unsigned char* data, int* size, char* name) {
    char short_name[IMG_NAME_SIZE] = {};
    Session s(library, slot, OnOpenFailure::KeepSlot);
    if (!s) {
        return {Status::NoCamera, 0};
    }
    unsigned char* const buf = s.data_buf();
    int32_t result = 0;
    const Received got =
        usb_cmd_recv_data(library, s.link(), CMD_GET_IMG_PACKAGE, buf, DATA_CAPACITY);
    note_no_image(got);
    if (got.status == Status::Ok && got.total > 0) {
        const int32_t img_size = package_image_size(buf, got.total);
        if (img_size >= 0) {
            result = img_size;
            img_name_short(buf, short_name);
        }
    }
    if (data != nullptr && result > 0) {
        std::memcpy(data, buf + IMG_PKG_HDR_SIZE, static_cast<size_t>(result));
    }
    if (size != nullptr) {
        *size = result;
    }
    copy_name(name, short_name);
    return {Status::Ok, result};
}

SaveResult save_image_file(Library& library, int slot, const char* dir, char* name) {
    char file_name[IMG_NAME_SIZE] = {};
    Session s(library, slot, OnOpenFailure::KeepSlot);
    if (!s) {
        return {Status::NoCamera, 0};
    }
    if (dir == nullptr) {
        set_last_error(ErrorKind::Argument, "no directory to save the image in");
    }
    const SaveResult result = dir == nullptr ? SaveResult{Status::BadArgument, 0}
                                             : save_package(library, s, dir, file_name);
    copy_name(name, file_name);
    return result;
}

Status save_camera_log(Library& library, int slot, const char* path) {
    Session s(library, slot, OnOpenFailure::KeepSlot);
    if (!s) {
        return Status::NoCamera;
    }
    if (path == nullptr) {
        return Status::Ok;
    }
    unsigned char* const buf = s.data_buf();
    const Received got = usb_cmd_recv_data(library, s.link(), CMD_GET_LOG_FILE, buf, DATA_CAPACITY);
    if (got.status != Status::Ok) {
        return got.status;
    }
    if (got.total <= 0) {
        set_last_error(ErrorKind::Refused, "the camera sent no log (it announced %d bytes)",
                       got.total);
        return Status::BadData;
    }
    int err = 0;
    const FileOut out = write_whole_file(path, buf, static_cast<size_t>(got.total), &err);
    if (out != FileOut::Written) {
        USB_CAM_LOG(library, LOG_ERROR,
                    out == FileOut::OpenFailed ? TXT_OPEN_FILE_FAILED : TXT_WRITE_FILE_FAILED,
                    path);
        host_file_error(out, path, err);
        return Status::HostFile;
    }
    USB_CAM_LOG(library, LOG_INFO, TXT_SAVE_DONE, path);
    return Status::Ok;
}

int32_t parse_package_header(Library& library, const unsigned char* pkg, char* name) {
    char header_name[IMG_NAME_SIZE] = {};
    int32_t result = 0;
    if (pkg != nullptr && img_pkg_has_magic(pkg)) {
        result = img_pkg_img_size(pkg);
        ImgNameSplit split;
        img_name_header(pkg, header_name, &split);
        log_split(library, split);
    }
    copy_name(name, header_name);
    return result;
}

}  // namespace usb_cam
