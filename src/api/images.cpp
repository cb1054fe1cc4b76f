// Exports: image packages, image bytes, image files, package headers, the directory list and
// the camera's log.
#include "api/boundary.h"
#include "core/library.h"
#include "images/dir_info.h"
#include "protocol/dir_sort.h"
#include "images/download.h"
#include "protocol/img_name.h"
#include "usb_cam.h"

namespace usb_cam {

static_assert(IMG_PKG_HDR_SIZE == USB_CAM_PACKAGE_HEADER_SIZE, "the header's package header size");
static_assert(IMG_NAME_SIZE == USB_CAM_NAME_SIZE, "the header's name size");
static_assert(static_cast<long>(DIR_PAGE_ENTRIES) * (DIR_MAX_PAGE + 1) == USB_CAM_DIR_MAX_ENTRIES,
              "the header's listing limit is the last addressable page");

namespace {

// usb_cam_get_img_file: the announced length when written; 0 nothing written; -1 no camera or
// not initialised; -2 not sent; -3 no usable answer; a count of 0 or less the camera announced.
int img_file_result(const SaveResult& r) {
    switch (r.status) {
        case Status::Ok:
            return r.count;
        case Status::NoCamera:
        case Status::NoBuffer:
            return -1;
        case Status::NotSent:
            return -2;
        case Status::NoReply:
        case Status::BadReply:
        case Status::DataFailed:
            return -3;
        default:
            return 0;
    }
}

// usb_cam_get_log_file: 0 written (or no path); -1 no camera; -3 the file; -4 no log data.
int log_file_result(Status s) {
    switch (s) {
        case Status::Ok:
            return 0;
        case Status::NoCamera:
            return -1;
        case Status::HostFile:
            return -3;
        default:
            return -4;
    }
}

// usb_cam_get_img_dir_info: 0 listed; -11 the camera's version rules the listing out; -1
// anything else.
int dir_info_result(Status s) {
    switch (s) {
        case Status::Ok:
            return 0;
        case Status::Unsupported:
            return -11;
        default:
            return -1;
    }
}

}  // namespace
}  // namespace usb_cam

using namespace usb_cam;

extern "C" {

USB_CAM_API int USB_CAM_CALL usb_cam_get_img_package(int slot, unsigned char* pkg) {
    return entry(-1, [&] {
        const ImageResult r = receive_package(lib(), slot, pkg);
        return r.status == Status::NoCamera ? -1 : r.image_size;
    });
}

USB_CAM_API int USB_CAM_CALL usb_cam_get_img_data(int slot, unsigned char* data, int* size,
                                                  char* name) {
    return entry(-1, [&] {
        const ImageResult r = receive_image(lib(), slot, data, size, name);
        return r.status == Status::NoCamera ? -1 : r.image_size;
    });
}

USB_CAM_API int USB_CAM_CALL usb_cam_get_img_file(int slot, const char* dir, char* name) {
    return entry(-1, [&] { return img_file_result(save_image_file(lib(), slot, dir, name)); });
}

USB_CAM_API int USB_CAM_CALL usb_cam_parse_img_header(const unsigned char* pkg, int* hdr_size,
                                                      int* img_size, char* name) {
    return entry(0, [&] {
        const int32_t size = parse_package_header(lib(), pkg, name);
        if (hdr_size != nullptr) {
            *hdr_size = IMG_PKG_HDR_SIZE;
        }
        if (img_size != nullptr) {
            *img_size = size;
        }
        return size;
    });
}

USB_CAM_API int USB_CAM_CALL usb_cam_get_img_dir_info(int slot, int* dir_cnt, int* dir_items) {
    return entry(-1, [&] {
        const Status s = list_directory(lib(), slot, dir_cnt, dir_items);
        if (s == Status::Ok) {
            clear_last_error();  // a version query that failed on the way is no failure
        }
        return dir_info_result(s);
    });
}

USB_CAM_API int USB_CAM_CALL usb_cam_get_log_file(int slot, const char* path) {
    return entry(-1, [&] { return log_file_result(save_camera_log(lib(), slot, path)); });
}

}  // extern "C"
