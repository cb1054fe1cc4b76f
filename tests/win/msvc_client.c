/*
 * A host program built the way a Visual C++ shop builds one: compiled for the MSVC ABI
 * (clang --target=i686-pc-windows-msvc, or x86_64 for the 64-bit DLL), linked by lld-link
 * against the shipped usb_cam.lib, with no C runtime of its own (-nostdlib, its own entry point;
 * KERNEL32 and ucrtbase through import libraries made from the .def files in tests/win/msvc/).
 *
 * It calls every export as include/usb_cam.h declares it, with no camera plugged in, and checks
 * each result against the documented empty-slot result (tests/win/empty_slot.h).
 *
 * Faults it hunts: an import library whose symbols the MSVC compiler's names do not match (the
 * link fails), one that imports names the DLL does not export (Windows refuses to start the
 * program), an export whose calling convention is not the header's (on 32 bits the stack
 * pointer differs after the call: every call is checked), and a header that does not compile as
 * C for the MSVC target.
 */
#include "empty_slot.h"
#include "usb_cam.h"

#define WINAPI_ __stdcall
__declspec(dllimport) void WINAPI_ ExitProcess(unsigned int code);
__declspec(dllimport) void* WINAPI_ GetStdHandle(unsigned long which);
__declspec(dllimport) void* WINAPI_
    VirtualAlloc(void* at, __SIZE_TYPE__ size, unsigned long type, unsigned long protect);
__declspec(dllimport) int WINAPI_ WriteFile(void* file, const void* data, unsigned long size,
                                            unsigned long* written, void* overlapped);

static int failures = 0;

static void say(const char* text) {
    unsigned long n = 0;
    unsigned long written = 0;
    while (text[n] != '\0') {
        ++n;
    }
    WriteFile(GetStdHandle((unsigned long)-11), text, n, &written, 0);
}

static void say_int(int v) {
    char digits[16];
    int at = 15;
    unsigned int u = v < 0 ? 0u - (unsigned int)v : (unsigned int)v;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) {
        digits[--at] = '-';
    }
    say(digits + at);
}

static int same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static void check(const char* what, int got, int expected, int unbalanced) {
    if (got != expected || unbalanced) {
        say("FAILED ");
        say(what);
        say(": got ");
        say_int(got);
        say(", expected ");
        say_int(expected);
        say(unbalanced ? " (stack pointer changed by the call)\n" : "\n");
        ++failures;
    }
}

/* The stack pointer, read right before and right after a call: a callee that pops other than
 * what the caller pushed leaves it changed. */
#if defined(_M_IX86)
#define READ_SP(v) __asm__ volatile("movl %%esp, %0" : "=r"(v)::"memory")
#else
#define READ_SP(v) ((v) = 0)
#endif

#define CALL(what, expr, expected)                              \
    do {                                                        \
        unsigned long sp_before_ = 0;                           \
        unsigned long sp_after_ = 0;                            \
        int got_;                                               \
        READ_SP(sp_before_);                                    \
        got_ = (expr);                                          \
        READ_SP(sp_after_);                                     \
        check(what, got_, (expected), sp_before_ != sp_after_); \
    } while (0)

static const char* const all_exports[] = {
#define USB_CAM_EXPORT(name, bytes) #name,
#include "usb_cam_exports.inc"
#undef USB_CAM_EXPORT
};

static const char* const called[] = {USB_CAM_CALLED_NAMES};

void WINAPI_ start(void) {
    static struct usb_cam_empty_buffers buffers;
    struct usb_cam_empty_buffers* b = &buffers;
    int slots[5] = {7, 7, 7, 7, 7};
    unsigned int i;
    unsigned int j;
    int busy_rows = 0;
    const unsigned long commit_reserve = 0x3000;
    const unsigned long read_write = 0x04;

    for (i = 0; i < sizeof all_exports / sizeof all_exports[0]; ++i) {
        int found = 0;
        for (j = 0; j < sizeof called / sizeof called[0]; ++j) {
            found |= same(all_exports[i], called[j]);
        }
        if (!found) {
            say("FAILED: no call of ");
            say(all_exports[i]);
            say(" in tests/win/empty_slot.h\n");
            ++failures;
        }
    }

    b->pkg = (unsigned char*)VirtualAlloc(0, USB_CAM_DATA_CAPACITY, commit_reserve, read_write);
    b->data = (unsigned char*)VirtualAlloc(0, USB_CAM_DATA_CAPACITY, commit_reserve, read_write);
    b->bmp = (unsigned char*)VirtualAlloc(0, USB_CAM_BMP_CAPACITY, commit_reserve, read_write);
    check("buffers allocated", b->pkg != 0 && b->data != 0 && b->bmp != 0, 1, 0);

    CALL("usb_cam_set_debug_level", usb_cam_set_debug_level(0), 0);
    CALL("usb_cam_func_init", usb_cam_func_init(), 0);
    CALL("usb_cam_scan_devices", usb_cam_scan_devices(slots), 0);
    check("slots untouched by a scan that found nothing", slots[0], 7, 0);
    /* Right after the row that chooses virtual cameras, a setting refused while initialised, its
     * failure is there: the reason's text and the kind Busy. The row is found by its name, so
     * rows added to the table before or after it leave the check where it belongs. */
#define CALL_ROW(name, result, args)                                      \
    CALL(#name, name args, (result));                                     \
    if (same(#name, "usb_cam_use_virtual_cameras")) {                     \
        ++busy_rows;                                                      \
        CALL("usb_cam_last_error after usb_cam_use_virtual_cameras",      \
             usb_cam_last_error(b->text, sizeof b->text) > 0, 1);         \
        CALL("usb_cam_last_error_code after usb_cam_use_virtual_cameras", \
             usb_cam_last_error_code(), USB_CAM_E_BUSY);                  \
    }
    USB_CAM_EMPTY_SLOT_CALLS(CALL_ROW)
#undef CALL_ROW
    check("rows of usb_cam_use_virtual_cameras in tests/win/empty_slot.h", busy_rows, 1, 0);
    /* no virtual cameras are running: an argument failure */
    CALL("usb_cam_virtual_fault", usb_cam_virtual_fault(1, USB_CAM_VIRTUAL_UNPLUG, 0),
         USB_CAM_E_ARGUMENT);
    CALL("usb_cam_last_error_code after it", usb_cam_last_error_code(), USB_CAM_E_ARGUMENT);
    CALL("usb_cam_get_version", usb_cam_get_version(), USB_CAM_PROJECT_VERSION_NUMBER);
    CALL("usb_cam_last_error after a success", usb_cam_last_error(b->text, sizeof b->text), 0);
    CALL("usb_cam_last_error_code after a success", usb_cam_last_error_code(), 0);
    {
        unsigned long sp_before = 0;
        unsigned long sp_after = 0;
        READ_SP(sp_before);
        usb_cam_func_exit();
        READ_SP(sp_after);
        check("usb_cam_func_exit", 0, 0, sp_before != sp_after);
    }

    say(failures == 0 ? "msvc_client: passed\n" : "msvc_client: FAILED\n");
    ExitProcess(failures == 0 ? 0 : 1);
}
