/*
 * usb_cam: drive up to five USB still cameras (vendor 0x2A2A, product 0x2626) through libusb 1.0.
 *
 * Call usb_cam_func_init() once, usb_cam_scan_devices() to find the cameras and learn their slot
 * numbers (1 to 5), then any camera call by slot number; usb_cam_func_exit() at the end.
 * Results: 0 or a positive count is success, a negative value a failure (codes per function).
 * Every camera call is safe from any thread; calls are served one at a time.
 */
#ifndef USB_CAM_H
#define USB_CAM_H

#if defined(_WIN32) && !defined(_WIN64)
#define USB_CAM_CALL __stdcall
#else
#define USB_CAM_CALL
#endif

#if defined(_WIN32)
#define USB_CAM_API
#elif defined(USB_CAM_BUILDING)
#define USB_CAM_API __attribute__((visibility("default")))
#else
#define USB_CAM_API
#endif

/* Buffer sizes callers provide. */
/* The most a camera sends for one request: a buffer of this size holds any image package. */
#define USB_CAM_DATA_CAPACITY 0x1C00000
/* The largest live-view BMP the library builds: 54-byte header and 640 x 480 x 3 bytes. */
#define USB_CAM_BMP_CAPACITY 921654
/* Every name and string handed back (image names, model, version): 63 characters and a zero. */
#define USB_CAM_NAME_SIZE 64
/* The header of an image package. */
#define USB_CAM_PACKAGE_HEADER_SIZE 156
/* The header at the start of a firmware file. */
#define USB_CAM_FW_HEADER_SIZE 1220
/* The most directory entries a listing can address (pages of ten, numbered in 16 bits). */
#define USB_CAM_DIR_MAX_ENTRIES 655360
/* A pushed file goes to the camera in chunks of this many bytes, the last one shorter: a push's
 * progress callback is called once a chunk is acknowledged. */
#define USB_CAM_PUSH_CHUNK 16384

/* clang-format off */
/* Result codes of usb_cam_get_version and the exports declared after it; the earlier exports keep
 * their own documented codes. */
#define USB_CAM_OK 0
#define USB_CAM_E_NO_CAMERA -1 /* no camera in that slot, or it could not be opened */
#define USB_CAM_E_HOST_FILE -2 /* a host file could not be opened, read or written */
#define USB_CAM_E_ARGUMENT -3  /* a null or out-of-range argument, a path or name too long, a file too large */
#define USB_CAM_E_TRANSFER -4  /* a request, reply, data or acknowledgement transfer failed */
#define USB_CAM_E_REFUSED -5   /* the camera answered, but not as the protocol requires */
#define USB_CAM_E_CANCELLED -6 /* the progress callback asked to stop */
#define USB_CAM_E_BUSY -7      /* called from inside one of this library's callbacks on the same thread */

/* Faults a host's own tests can arm on a virtual camera (usb_cam_virtual_fault). */
#define USB_CAM_VIRTUAL_CLEAR 0       /* all faults gone: an unplugged camera is plugged in again */
#define USB_CAM_VIRTUAL_UNPLUG 1      /* unplugged after `after` more commands (0: at once) */
#define USB_CAM_VIRTUAL_SILENT 2      /* stops answering after `after` more commands: replies time out */
#define USB_CAM_VIRTUAL_REFUSE_PUSH 3 /* acknowledges chunk `after` of the next push wrongly */
#define USB_CAM_VIRTUAL_SLOW 4        /* every answer takes `after` milliseconds more */
#define USB_CAM_VIRTUAL_BUTTON 5      /* takes a picture by itself, as if its button were pressed, after `after` more commands (0: at once) */

/* Concurrency modes (usb_cam_set_concurrency) */
#define USB_CAM_SERIAL 0     /* the default: one lock serialises all camera traffic */
#define USB_CAM_PER_CAMERA 1 /* calls on different cameras run at the same time */

#ifdef __cplusplus
extern "C" {
#endif

/* A signed 64-bit integer in every C and C++ standard: long long where the standard has it,
 * __int64 for a Microsoft compiler that lacks it, and for a GNU compiler in C89 or C++98 an
 * extension its pedantic mode accepts. */
#if (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L) || \
    (defined(__cplusplus) && __cplusplus >= 201103L)
typedef long long usb_cam_int64;
#elif defined(_MSC_VER)
typedef __int64 usb_cam_int64;
#elif defined(__GNUC__) && !defined(__cplusplus)
__extension__ typedef long long usb_cam_int64;
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wlong-long"
typedef long long usb_cam_int64;
#pragma GCC diagnostic pop
#else
typedef long long usb_cam_int64;
#endif

/* Callbacks a host installs. On 32-bit Windows they are __stdcall, like the exports. A callback
 * runs on the thread that made the library call; it must return normally (a C++ exception thrown
 * through the library, or a longjmp out of it, is outside the contract). Inside a callback, any
 * call that talks to a camera returns at once instead of waiting for the call the callback runs
 * in, with usb_cam_last_error_code USB_CAM_E_BUSY and each export's own "camera not reached"
 * result: usb_cam_func_init -1; usb_cam_func_exit does nothing; usb_cam_scan_devices 0; the
 * control and status calls -99 (the ones that always return 0: 0); usb_cam_get_img_package,
 * usb_cam_get_img_data, usb_cam_get_img_file, usb_cam_get_img_dir_info, usb_cam_get_log_file
 * and usb_cam_system_upgrade -1; usb_cam_get_liveview_frame 0 with length 0, as for no frame;
 * usb_cam_check_upgrade 0; the later exports USB_CAM_E_BUSY. */
/* One log line: level is its threshold (1 errors, 2 progress, 3 detail), text exactly the bytes
 * standard output would have received (its own "\n" or "\r" included). */
typedef void(USB_CAM_CALL* usb_cam_log_fn)(void* user, int level, const char* text);
/* Progress of a file push: bytes acknowledged so far of the total. Nonzero: stop the push before
 * the next chunk. */
typedef int(USB_CAM_CALL* usb_cam_progress_fn)(void* user, usb_cam_int64 done, usb_cam_int64 total);

/* What usb_cam_probe_devices tells about one USB device of vendor 0x2A2A. The USB steps give
 * libusb's codes (0 done; LIBUSB_ERROR_ACCESS -3 permission denied, LIBUSB_ERROR_BUSY -6 held by
 * another program, LIBUSB_ERROR_NOT_FOUND -5 or LIBUSB_ERROR_NOT_SUPPORTED -12 no driver libusb
 * can use on Windows), the two queries USB_CAM_OK, USB_CAM_E_TRANSFER or USB_CAM_E_REFUSED; a step
 * not tried because an earlier one failed is USB_CAM_PROBE_NOT_TRIED. */
#define USB_CAM_PROBE_NOT_TRIED 100
/* The room for a report's reason. */
#define USB_CAM_PROBE_REASON_SIZE 256
typedef struct usb_cam_device_report {
    int bus;                                  /* bus number; 0 when the system does not say */
    int address;                              /* device address on that bus */
    char port_path[USB_CAM_NAME_SIZE];        /* "1-4.2": the bus, then each port from the root hub; "" unknown */
    int speed_kbps;                           /* 480000 high speed, 12000 full speed, ...; 0 unknown */
    int vendor;                               /* always 0x2A2A */
    int product;                              /* 0x2626 for a camera; the scan takes no other */
    int slot;                                 /* the slot the last scan recorded it under; 0 none */
    int open_result;                          /* opening the device */
    int configuration;                        /* the active configuration once open; 0 unknown */
    int kernel_driver;                        /* 1 a kernel driver held interface 0, 0 none, or libusb's code */
    int detach_result;                        /* detaching that driver; 0 also when there was none */
    int claim_result;                         /* claiming interface 0 */
    int sn_result;                            /* the number query (CMD_GET_SN) */
    int sn;                                   /* its answer */
    int version_result;                       /* the firmware version query (CMD_GET_DEV_VER) */
    char version[USB_CAM_NAME_SIZE];          /* its answer; "" */
    char reason[USB_CAM_PROBE_REASON_SIZE];   /* the first step that failed, in words; "" when all went through */
} usb_cam_device_report;
/* clang-format on */

/* One export a line: the Windows export list is made from these lines. */
/* clang-format off */

/* Lifecycle and diagnostics */

/* Creates the USB context and the working buffers. 0 ok; -1, -3, -4 a buffer could not be
 * allocated; -2 the USB context could not be created. A second call while initialised does
 * nothing and returns 0. */
USB_CAM_API int USB_CAM_CALL usb_cam_func_init(void);
/* Releases what init created and forgets the cameras of the last scan. Safe to call twice. */
USB_CAM_API void USB_CAM_CALL usb_cam_func_exit(void);
/* Sets the log level (0 or less: silent, 1 errors, 2 progress, 3 detail); returns it. */
USB_CAM_API int USB_CAM_CALL usb_cam_set_debug_level(int level);

/* Discovery */

/* Finds the cameras, sets their clocks, keeps or assigns slot numbers 1 to 5. Returns how many
 * were recorded (0 to 5); when 1 or more, slots (room for 5 ints, may be null) receives the slot
 * numbers in ascending order followed by zeros. 0 and slots untouched before init. */
USB_CAM_API int USB_CAM_CALL usb_cam_scan_devices(int* slots);

/* Control. Each sends one set command to the camera in `slot` (1 to 5) and waits for its answer.
 * Results unless noted: 0 answered; -1 not sent; -2 no answer; -99 no camera could be opened for
 * the slot (its slot is then forgotten until the next scan). */

/* Sends capture (code 1, value 0). */
USB_CAM_API int USB_CAM_CALL usb_cam_set_capture(int slot);
/* Sends exposure 1 (code 3) then exposure 2 (code 4). Always 0; slot 0 sends nothing. */
USB_CAM_API int USB_CAM_CALL usb_cam_set_exposure_param(int slot, int exposure_1, int exposure_2);
/* Sends format card (code 24, value 1). Slot 0: sends nothing, 0. */
USB_CAM_API int USB_CAM_CALL usb_cam_set_format_card(int slot);
/* Sends shut down (code 15). Always 0. */
USB_CAM_API int USB_CAM_CALL usb_cam_set_shut_down(int slot);
/* Sends reboot (code 22). Always 0. */
USB_CAM_API int USB_CAM_CALL usb_cam_set_reboot(int slot);
/* Sends code 26 with value, then code 16 with value and the low 24 bits of num_1 and num_2 as
 * payload bytes 0..2 and 4..6. Result of the second exchange. */
USB_CAM_API int USB_CAM_CALL usb_cam_set_prepare_img(int slot, int value, int num_1, int num_2);
/* Sends clean (code 20, value 0). */
USB_CAM_API int USB_CAM_CALL usb_cam_set_clean_img_all(int slot);
/* Sends clean (code 20) with value. */
USB_CAM_API int USB_CAM_CALL usb_cam_set_clean_img(int slot, int value);
/* Sends clean (code 20, value 0) with idx and cnt as payload words 0 and 1. */
USB_CAM_API int USB_CAM_CALL usb_cam_set_clean_img_idx_cnt(int slot, int idx, int cnt);
/* Sends host link (code 25) with value. Slot 0: sends nothing, 0. */
USB_CAM_API int USB_CAM_CALL usb_cam_set_host_link(int slot, int value);
/* Sends msh param (code 27) with value. */
USB_CAM_API int USB_CAM_CALL usb_cam_set_msh_param(int slot, int value);
/* Sends msh save (code 28) with value. */
USB_CAM_API int USB_CAM_CALL usb_cam_set_msh_save(int slot, int value);
/* Sends msh count (code 30) with value. */
USB_CAM_API int USB_CAM_CALL usb_cam_set_msh_cnt(int slot, int value);

/* Status. Numeric queries send *value (0 when value is null) and, on success only, replace it
 * with the camera's answer. Results as for control. */

/* Reads the number of stored images (code 145). */
USB_CAM_API int USB_CAM_CALL usb_cam_get_img_cnt(int slot, int* value);
/* Reads the number of free pictures (code 152). */
USB_CAM_API int USB_CAM_CALL usb_cam_get_free_pic_cnt(int slot, int* value);
/* Reads whether an image is ready (code 144). */
USB_CAM_API int USB_CAM_CALL usb_cam_get_img_ready(int slot, int* value);
/* Reads the camera type, its function number (code 147). */
USB_CAM_API int USB_CAM_CALL usb_cam_get_cam_type(int slot, int* value);
/* Reads the msh count (code 148). */
USB_CAM_API int USB_CAM_CALL usb_cam_get_msh_cnt(int slot, int* value);
/* Reads exposure 1 (code 150) and exposure 2 (code 151). Always 0; an output keeps its value when
 * its read failed; slot 0 sends nothing. */
USB_CAM_API int USB_CAM_CALL usb_cam_get_exposure_param(int slot, int* exposure_1, int* exposure_2);
/* Reads the firmware version (code 143) into ver (64 bytes, may be null): at most 63 characters
 * and a terminating zero; "" on failure. */
USB_CAM_API int USB_CAM_CALL usb_cam_get_dev_ver(int slot, char* ver);
/* Reads the model string (code 135) into model (64 bytes, may be null), as usb_cam_get_dev_ver. */
USB_CAM_API int USB_CAM_CALL usb_cam_get_model(int slot, char* model);

/* Images. The camera sends one stored image per request as a package: a 156-byte header (magic
 * CB CB CB CB, image size at offset 16, the camera's name for it at offset 20) and the image. */

/* Receives the whole package into pkg (room for 0x1C00000 bytes always suffices). The image size;
 * 0 when nothing usable arrived (failed transfer, wrong magic, size past the received bytes); -1
 * when the slot's camera cannot be opened. */
USB_CAM_API int USB_CAM_CALL usb_cam_get_img_package(int slot, unsigned char* pkg);
/* Receives a package and copies its image bytes to data (may be null), their count to size and
 * the short name ("100-0001.JPG" for "100IMAGE/PIC_0001.JPG", 64 bytes) to name (each may be
 * null). The image size; 0 when nothing usable arrived (size 0, name ""; from a camera that
 * holds no image usb_cam_last_error says "the camera sent no image" and
 * usb_cam_last_error_code is 0, as for the other downloads); -1 no camera. */
USB_CAM_API int USB_CAM_CALL usb_cam_get_img_data(int slot, unsigned char* data, int* size, char* name);
/* Receives a package and writes its image to dir/<sub-directory>/<file> as the camera names it
 * (a name that would leave dir is replaced by Test/IMG_<n>.JPG); the file name goes to name (64
 * bytes, may be null; "" on failure, untouched on -1). The announced package length (header included) when the
 * file was written; 0 nothing written (dir null, no data, bad package, path over 127 characters,
 * file not written); -1 no camera or not initialised; -2 not sent; -3 no usable answer.
 * dir must exist: the library creates only the one sub-directory level under it (dir itself and
 * any folder above it are not made; a missing one leaves the file unwritten, result 0). */
USB_CAM_API int USB_CAM_CALL usb_cam_get_img_file(int slot, const char* dir, char* name);
/* Reads a package header the host holds (156 bytes): 156 to hdr_size, the image size to img_size
 * and the header name ("PIC_000001.JPG" for "100IMAGE/PIC_0001.JPG") to name. The image size; 0
 * for a wrong magic or a null pkg. Needs no camera and no init. */
USB_CAM_API int USB_CAM_CALL usb_cam_parse_img_header(const unsigned char* pkg, int* hdr_size, int* img_size, char* name);
/* Lists the camera's image directory entries into dir_items (room for as many ints as the camera
 * has entries; may be null: then only the count is read), sorted by their high 16 bits, and their
 * count into dir_cnt. 0 listed; -1 no entries, the count could not be read, or a page did not
 * arrive (dir_cnt then tells how many entries did); -11 the camera's version string is longer
 * than 16 characters. Each page of ten entries is one exchange with the camera, so the call
 * takes time in proportion to its pages: the largest listing, 655,360 entries, is 65,536
 * exchanges and takes minutes. */
USB_CAM_API int USB_CAM_CALL usb_cam_get_img_dir_info(int slot, int* dir_cnt, int* dir_items);
/* Saves the camera's log to path (replaced if it exists). 0 written or path null; -1 no camera;
 * -3 the file could not be written (no partial file is left); -4 no log data arrived. */
USB_CAM_API int USB_CAM_CALL usb_cam_get_log_file(int slot, const char* path);

/* Live view */

/* Takes one live-view frame and writes it to bmp (room for 921654 bytes; may be null) as a
 * complete 24-bit bottom-up BMP, its length to bmp_len (may be null; 0 when no frame came).
 * 0 (also when no frame arrived, the camera's frame could not be converted, or the call came
 * from inside a callback: length 0); -1 a working buffer is missing. */
USB_CAM_API int USB_CAM_CALL usb_cam_get_liveview_frame(int slot, unsigned char* bmp, int* bmp_len);

/* Firmware */

/* Judges the firmware file dir/name (dir may be null) against the camera's model, function
 * number and version. 1 suits and is newer; -1 suits and is older; 0 unsuitable, the same
 * version, the file unreadable, or the camera not reached. */
USB_CAM_API int USB_CAM_CALL usb_cam_check_upgrade(int slot, const char* dir, const char* name);
/* Pushes the file dir/name (dir may be null) to the camera in acknowledged 16 KiB chunks, under
 * the name the camera is to know it by (the path after "/app/sd/" or "/app/udisk/", otherwise
 * name). 0 the camera was opened and the transfer ran (its outcome shows in the log); -1 no
 * camera for the slot, or name null. */
USB_CAM_API int USB_CAM_CALL usb_cam_system_upgrade(int slot, const char* dir, const char* name);

/* Host integration: version, log callback, last error, a push that reports its outcome */

/* The library's version: major * 10000 + minor * 100 + patch (the version of its CMake project
 * and pkg-config file). Works before init. */
USB_CAM_API int USB_CAM_CALL usb_cam_get_version(void);
/* From the next log line on, every line the debug level lets through goes to fn(user, level,
 * text) instead of standard output; a null fn restores standard output. Safe at any time, from
 * any thread, while other calls run; lines are never cut or merged. Returns USB_CAM_OK. */
USB_CAM_API int USB_CAM_CALL usb_cam_set_log_callback(usb_cam_log_fn fn, void* user);
/* This thread's reason for its most recent failed call of any export (each export but this one
 * and usb_cam_last_error_code clears it on entry): the slot, the step and what libusb or the host system said, e.g. "slot 2:
 * reply to command 145 timed out (LIBUSB_ERROR_TIMEOUT)". Independent of the debug level. Writes
 * at most capacity bytes including the terminating zero (nothing for a null text or a capacity
 * of 0 or less) and returns the length of the whole text, 0 when the last call succeeded. */
USB_CAM_API int USB_CAM_CALL usb_cam_last_error(char* text, int capacity);
/* Pushes dir/name (dir may be null) as usb_cam_system_upgrade does, on the wire, in the log and
 * by the same path and name rules, and reports how it ended: USB_CAM_OK only when the header
 * block, the name block and every chunk went out and every chunk was acknowledged with its
 * length. USB_CAM_E_NO_CAMERA, USB_CAM_E_ARGUMENT (name null, path or name too long, a file of
 * 2 GiB or more), USB_CAM_E_HOST_FILE (the file does not open, is a directory or no regular
 * file, such as a device or a FIFO, or shrank), USB_CAM_E_TRANSFER (a
 * block, a chunk or an acknowledgement did not go through), USB_CAM_E_REFUSED (an acknowledgement
 * short or counting other than the chunk's bytes), USB_CAM_E_CANCELLED, USB_CAM_E_BUSY; the chunk
 * and the reason in usb_cam_last_error. progress (may be null) is called with (0, total) before
 * the first chunk, then after each acknowledged chunk with the bytes acknowledged so far; a
 * nonzero return stops the push before the next chunk (after the last one it changes nothing). */
USB_CAM_API int USB_CAM_CALL usb_cam_push_file(int slot, const char* dir, const char* name, usb_cam_progress_fn progress, void* user);

/* Virtual cameras (docs/virtual-cameras.md) */

/* Before usb_cam_func_init: the next init serves `count` (1 to 5) virtual cameras inside the
 * library instead of the USB bus, or real cameras again for 0. dir (may be null): a folder whose
 * sub-folders 1 to 5 hold each camera's JPEG files; null gives each camera the library's sample
 * images. Wins over the environment (USB_CAM_VIRTUAL_CAMERAS=N, USB_CAM_VIRTUAL_DIR=path, read by
 * init). USB_CAM_OK; USB_CAM_E_ARGUMENT for a count outside 0 to 5 or a dir that is missing, not a
 * folder or unreadable; USB_CAM_E_BUSY while initialised. */
USB_CAM_API int USB_CAM_CALL usb_cam_use_virtual_cameras(int count, const char* dir);
/* Arms one of the USB_CAM_VIRTUAL_* faults on the virtual camera in slot. USB_CAM_OK;
 * USB_CAM_E_NO_CAMERA for a slot no virtual camera has; USB_CAM_E_ARGUMENT for an unknown fault
 * or when no virtual cameras are running. */
USB_CAM_API int USB_CAM_CALL usb_cam_virtual_fault(int slot, int fault, int after);

/* Host integration: the kind of the last failure */

/* This thread's last failure as a USB_CAM_E_* kind, 0 when the last call succeeded: the same
 * failure usb_cam_last_error words (each export but these two clears it on entry), for host
 * programs that sort failures by kind instead of by words, which may change. An export that
 * returns a USB_CAM_E_* code leaves that code here. A result that is no failure but has a
 * reason (usb_cam_get_img_data and the other downloads from a camera that holds no image:
 * "the camera sent no image") leaves the text and 0. */
USB_CAM_API int USB_CAM_CALL usb_cam_last_error_code(void);  /* this thread's last failure: a USB_CAM_E_* kind, 0 when the last call succeeded */

/* Concurrency and the synchronized trigger (docs/host-api.md) */

/* Before usb_cam_func_init: USB_CAM_SERIAL (the default) serialises every conversation with a
 * camera behind one lock; USB_CAM_PER_CAMERA gives each slot its own session lock and working
 * buffers (made on the slot's first use, freed at exit), so calls on different cameras run at the
 * same time, while a scan, init and exit wait for every session and hold off new ones. Results,
 * wire bytes, files and log lines stay those of serial mode. The mode stays across exit.
 * USB_CAM_OK; USB_CAM_E_BUSY while initialised; USB_CAM_E_ARGUMENT for another value. */
USB_CAM_API int USB_CAM_CALL usb_cam_set_concurrency(int mode);
/* Fires the cameras of slots[0..count-1] together: opens and claims every one, sends every
 * capture request (the block usb_cam_set_capture sends) before awaiting any reply, then reads the
 * replies and closes them all. results[i] is what usb_cam_set_capture(slots[i]) would return (0,
 * -1 not sent, -2 no reply, -99 no camera); sent_us (may be null) receives, for each camera, the
 * microseconds from the first request's completion to its own (-1 for one whose request did not
 * go out). Returns the number of cameras that answered; USB_CAM_E_ARGUMENT for a null slots or
 * results, a count outside 1 to 5, a slot out of range or named twice; USB_CAM_E_BUSY from inside
 * a callback. A camera that cannot be opened does not stop the others. */
USB_CAM_API int USB_CAM_CALL usb_cam_capture_slots(const int* slots, int count, int* results, usb_cam_int64* sent_us);
/* As usb_cam_capture_slots, with the cameras armed ahead of an instant: takes the same locks, opens,
 * configures and claims every named camera, waits until fire_at_us (microseconds since
 * 1970-01-01 UTC on this computer's clock), then sends every capture request in one batch, reads
 * the replies and closes them all. results[i] as usb_cam_capture_slots; offset_us (may be null)
 * receives, for each camera, the microseconds from the instant to its request's completion (-1
 * for one whose request did not go out). An instant already past when the cameras are armed
 * fires at once, and the offsets show how late. Returns the number of cameras that answered;
 * USB_CAM_E_ARGUMENT as usb_cam_capture_slots, and for a negative fire_at_us or one more than
 * 60 s ahead (the locks are held until the fire: in serial mode every other call waits);
 * USB_CAM_E_BUSY from inside a callback. */
USB_CAM_API int USB_CAM_CALL usb_cam_capture_slots_at(const int* slots, int count, int* results, usb_cam_int64* offset_us, usb_cam_int64 fire_at_us);
/* Before usb_cam_func_init: each virtual camera's own link carries at most mb_per_s * 10^6 bytes
 * a second in each direction (0: unlimited, the default). Wins over USB_CAM_VIRTUAL_LINK_MBPS
 * (read by init). USB_CAM_OK; USB_CAM_E_ARGUMENT outside 0 to 100000; USB_CAM_E_BUSY while
 * initialised. */
USB_CAM_API int USB_CAM_CALL usb_cam_set_virtual_link_rate(int mb_per_s);

/* Diagnosis */

/* Looks at every USB device of vendor 0x2A2A now on the bus, without changing the slot table:
 * where it is, then as a session does, opens it, selects configuration 3 if another is active,
 * detaches a kernel driver, claims interface 0, asks its number and its firmware version (each
 * reply awaited timeout_ms; 0 or less: as long as the other exports wait), releases and closes.
 * The first `capacity` devices are described in reports (may be null when capacity is 0); stack
 * (USB_CAM_NAME_SIZE bytes, may be null) receives the USB stack's name and version. Returns how
 * many devices there are (more than capacity: the rest are not described); USB_CAM_E_NO_CAMERA
 * before init; USB_CAM_E_ARGUMENT for a negative capacity or null reports with capacity above 0;
 * USB_CAM_E_BUSY inside a callback. Virtual cameras are described as devices on bus 0. */
USB_CAM_API int USB_CAM_CALL usb_cam_probe_devices(char* stack, usb_cam_device_report* reports, int capacity, int timeout_ms);

/* clang-format on */

#ifdef __cplusplus
}
#endif

#endif /* USB_CAM_H */
