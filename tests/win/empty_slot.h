/*
 * Every export but the lifecycle calls, called for slot 1 while no camera is plugged in, with
 * the result include/usb_cam.h documents for that case: what a host sees on a machine with
 * libusb but no camera. One table for the C client built with the MSVC tool chain and the C++
 * unload suite, so both hold every export to the same results (each program checks that the
 * table and the lifecycle calls it makes itself cover every export of the header).
 *
 *   USB_CAM_EMPTY_SLOT_CALLS(X): X(name, result, (arguments)), the arguments naming the fields
 *   of `b`, a struct usb_cam_empty_buffers the program provides.
 */
#ifndef USB_CAM_TESTS_WIN_EMPTY_SLOT_H
#define USB_CAM_TESTS_WIN_EMPTY_SLOT_H

#include "usb_cam.h"

/* Output buffers of the calls; pkg, data and bmp each have room for what the header asks. */
struct usb_cam_empty_buffers {
    int value;
    int value_2;
    int size;
    char text[USB_CAM_NAME_SIZE];
    char name[USB_CAM_NAME_SIZE];
    unsigned char header[USB_CAM_PACKAGE_HEADER_SIZE]; /* zeros: no package magic */
    unsigned char* pkg;                                /* USB_CAM_DATA_CAPACITY bytes */
    unsigned char* data;                               /* USB_CAM_DATA_CAPACITY bytes */
    unsigned char* bmp;                                /* USB_CAM_BMP_CAPACITY bytes */
    int results[5];                                    /* the trigger's, one a camera */
};

/* The slots the trigger names: slot 1 alone. */
static const int usb_cam_empty_slot_one[1] = {1};

/* The exports each program calls itself, around the table: set_debug_level(0) == 0,
 * func_init() == 0, scan_devices(slots) == 0, last_error (0 after a success, the text's length
 * after a failure), last_error_code (0 after a success, the failure's kind after a failure),
 * func_exit(). */
#define USB_CAM_LIFECYCLE_EXPORTS(X) \
    X(usb_cam_set_debug_level)       \
    X(usb_cam_func_init)             \
    X(usb_cam_scan_devices)          \
    X(usb_cam_last_error)            \
    X(usb_cam_last_error_code)       \
    X(usb_cam_func_exit)

/* clang-format off */
#define USB_CAM_EMPTY_SLOT_CALLS(X)                                                             \
    /* control and status: -99, no camera could be opened; the "always 0" ones 0 */             \
    X(usb_cam_set_capture, -99, (1))                                                            \
    X(usb_cam_set_exposure_param, 0, (1, 11, 22))                                               \
    X(usb_cam_set_format_card, -99, (1))                                                        \
    X(usb_cam_set_shut_down, 0, (1))                                                            \
    X(usb_cam_set_reboot, 0, (1))                                                               \
    X(usb_cam_set_prepare_img, -99, (1, 1, 2, 3))                                               \
    X(usb_cam_set_clean_img_all, -99, (1))                                                      \
    X(usb_cam_set_clean_img, -99, (1, 1))                                                       \
    X(usb_cam_set_clean_img_idx_cnt, -99, (1, 1, 2))                                            \
    X(usb_cam_set_host_link, -99, (1, 1))                                                       \
    X(usb_cam_set_msh_param, -99, (1, 1))                                                       \
    X(usb_cam_set_msh_save, -99, (1, 1))                                                        \
    X(usb_cam_set_msh_cnt, -99, (1, 1))                                                         \
    X(usb_cam_get_img_cnt, -99, (1, &b->value))                                                 \
    X(usb_cam_get_free_pic_cnt, -99, (1, &b->value))                                            \
    X(usb_cam_get_img_ready, -99, (1, &b->value))                                               \
    X(usb_cam_get_cam_type, -99, (1, &b->value))                                                \
    X(usb_cam_get_msh_cnt, -99, (1, &b->value))                                                 \
    X(usb_cam_get_exposure_param, 0, (1, &b->value, &b->value_2))                               \
    X(usb_cam_get_dev_ver, -99, (1, b->text))                                                   \
    X(usb_cam_get_model, -99, (1, b->text))                                                     \
    /* images: -1, no camera */                                                                 \
    X(usb_cam_get_img_package, -1, (1, b->pkg))                                                 \
    X(usb_cam_get_img_data, -1, (1, b->data, &b->size, b->name))                                \
    X(usb_cam_get_img_file, -1, (1, ".", b->name))                                              \
    X(usb_cam_parse_img_header, 0, (b->header, &b->value, &b->size, b->name))                   \
    X(usb_cam_get_img_dir_info, -1, (1, &b->value, 0))                                          \
    X(usb_cam_get_log_file, -1, (1, "usb_cam_empty.log"))                                       \
    /* live view: 0 and length 0 when no frame came */                                          \
    X(usb_cam_get_liveview_frame, 0, (1, b->bmp, &b->size))                                     \
    /* firmware: not reached is "unsuitable" (0) for the check, -1 for the push */              \
    X(usb_cam_check_upgrade, 0, (1, 0, "fw.bin"))                                               \
    X(usb_cam_system_upgrade, -1, (1, 0, "fw.bin"))                                             \
    /* host integration */                                                                      \
    X(usb_cam_get_version, USB_CAM_PROJECT_VERSION_NUMBER, ())                                  \
    X(usb_cam_set_log_callback, USB_CAM_OK, (0, 0))                                             \
    X(usb_cam_push_file, USB_CAM_E_NO_CAMERA, (1, 0, "fw.bin", 0, 0))                          \
    /* diagnosis: no device of the vendor on the bus */                                         \
    X(usb_cam_probe_devices, 0, (b->text, 0, 0, 500))                                           \
    /* concurrency: not chosen while initialised; the trigger reaches no camera */              \
    X(usb_cam_set_concurrency, USB_CAM_E_BUSY, (USB_CAM_PER_CAMERA))                            \
    X(usb_cam_capture_slots, 0, (usb_cam_empty_slot_one, 1, b->results, 0))                     \
    X(usb_cam_capture_slots_at, 0, (usb_cam_empty_slot_one, 1, b->results, 0, 0))               \
    X(usb_cam_set_virtual_link_rate, USB_CAM_E_BUSY, (40))                                      \
    /* virtual cameras: not chosen while initialised, no faults on the USB bus (stays last) */  \
    X(usb_cam_use_virtual_cameras, USB_CAM_E_BUSY, (3, 0))                                      \
    X(usb_cam_virtual_fault, USB_CAM_E_ARGUMENT, (1, USB_CAM_VIRTUAL_UNPLUG, 0))
/* clang-format on */

/* The names the lifecycle calls and the table cover, as the initialisers of an array of strings:
 * each program compares them with the header's exports. */
#define USB_CAM_NAME_OF_(name) #name,
#define USB_CAM_NAME_OF_CALL_(name, result, args) #name,
#define USB_CAM_CALLED_NAMES \
    USB_CAM_LIFECYCLE_EXPORTS(USB_CAM_NAME_OF_) USB_CAM_EMPTY_SLOT_CALLS(USB_CAM_NAME_OF_CALL_)

#endif
