/*
 * The stand-in libusb-1.0.dll: what the Windows test programs use to set up its bus.
 *
 * The stand-in exports the libusb functions usb_cam.dll imports (cmake/libusb-1.0.def), served by
 * virtual cameras instead of hardware, so the real usb_cam.dll runs its USB paths under Wine.
 * Besides those it exports the functions below (cdecl, plain names) through which a test plugs
 * cameras in, makes one fail, and reads what each received. The failures and the record are
 * those of each device's Tap (virtual/tap.h), the layer every transport passes the host's
 * calls through, so these hold whatever camera model serves.
 *
 * Test programs link the stand-in's import library, which also keeps the stand-in (and its
 * cameras) loaded while usb_cam.dll is loaded and unloaded around it.
 *
 * Compiled natively, the same stand-in is linked into the export fuzzer in place of libusb; it
 * then plugs in any sim::UsbPeer (usb_standin_plug, C++ only).
 */
#ifndef USB_STANDIN_H
#define USB_STANDIN_H

#ifndef _WIN32
#define USB_STANDIN_API
#elif defined(USB_STANDIN_BUILDING)
#define USB_STANDIN_API __declspec(dllexport)
#else
#define USB_STANDIN_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* How a camera fails, as the host sees it. */
enum {
    USB_STANDIN_ANSWERS = 0,   /* works */
    USB_STANDIN_SILENT = 1,    /* takes every block, answers none: reads time out at once */
    USB_STANDIN_UNPLUGGED = 2, /* listed by a scan done earlier, but gone: opens fail NO_DEVICE */
};

/* Library-wide counters of the stand-in, for leak and misuse checks. */
struct usb_standin_stats {
    int calls;       /* libusb calls received so far, of any kind */
    int contexts;    /* contexts created and not yet ended */
    int devices;     /* device objects alive (held by a list or a handle) */
    int handles;     /* handles open now */
    int max_handles; /* the most handles ever open at one time */
    int configs;     /* configuration descriptors handed out and not yet freed */
    int misuse;      /* calls that broke a rule (see libusb_standin.cpp): a context, device,
                        handle or descriptor that is not alive, a transfer on an unclaimed
                        interface, a missing endpoint, or an undocumented timeout */
};

/* Forgets every camera, the counters and the set errors. Contexts stay alive (a host may keep
 * its own across resets); no device object or handle may be alive. */
USB_STANDIN_API void usb_standin_reset(void);
/* Plugs in a camera that stores slot number sn. Returns its id (0, 1, ...); device lists name
 * the cameras in the order they were plugged in. */
USB_STANDIN_API int usb_standin_add_camera(int sn);
/* Plugs in a USB device that is not a camera (a keyboard); returns its id. */
USB_STANDIN_API int usb_standin_add_foreign(void);
/* Sets how camera `camera` fails (USB_STANDIN_*). 0, or -1 for an unknown camera. */
USB_STANDIN_API int usb_standin_set_fault(int camera, int fault);
/* The error libusb_init returns from now on (0: it succeeds). */
USB_STANDIN_API void usb_standin_set_init_error(int error);
/* The error libusb_get_device_list returns from now on (0: it lists the devices). */
USB_STANDIN_API void usb_standin_set_list_error(int error);

/* What a camera holds (not for a device added with usb_standin_add_foreign): one more image
 * package, named as the camera names it ("100IMAGE/PIC_0001.JPG"), answered to the next package
 * request; and its image directory entries. 0, or -1 for an unknown id or a null argument. */
USB_STANDIN_API int usb_standin_push_package(int camera, const char* name,
                                             const unsigned char* image, int size);
USB_STANDIN_API int usb_standin_set_dir_entries(int camera, const unsigned int* entries, int count);
/* The value the camera answers a numeric status query with (get_command: 145 image count, ...).
 * 0, or -1 for an unknown id. */
USB_STANDIN_API int usb_standin_set_number(int camera, int get_command, int value);

/* Command blocks (88-byte OUT transfers) the camera received so far, oldest first: the count,
 * and block `index`: its command code, value word and 64 payload bytes (each may be null). */
USB_STANDIN_API int usb_standin_received_count(int camera);
USB_STANDIN_API int usb_standin_received(int camera, int index, int* command, int* value,
                                         unsigned char* payload);
/* The last 88-byte block the camera handed to the host: value word and 64 payload bytes (each
 * may be null). 0, or -1 when it has answered nothing yet. */
USB_STANDIN_API int usb_standin_last_reply(int camera, int* value, unsigned char* payload);

/* How often the device was opened (libusb_open succeeded), or -1 for an unknown id. */
USB_STANDIN_API int usb_standin_opens(int camera);

USB_STANDIN_API void usb_standin_get_stats(struct usb_standin_stats* stats);

#ifdef __cplusplus
}

#include <memory>
#include <string>

namespace sim {
class UsbPeer;
}

/* Plugs in any device; the stand-in owns it until usb_standin_reset. Returns its id, or -1 for
 * no peer. Not exported from the DLL: for hosts linked with the stand-in itself. */
int usb_standin_plug(std::unique_ptr<sim::UsbPeer> peer);
/* What the first misuse since the last reset was ("" if none). */
std::string usb_standin_first_misuse();
#endif

#endif /* USB_STANDIN_H */
