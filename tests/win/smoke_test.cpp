// The Windows smoke suite: usb_cam.dll loaded by name as a host program loads it, every export
// called through its plain name with the header's __stdcall type, against two stand-in cameras:
// one that answers and one that fails (first silent, then unplugged).
//
// Faults it hunts: an export missing from the DLL or exported under a decorated name only; a .def
// whose @N does not match the declaration; arguments that arrive in the wrong order or not at all
// (checked in the last command block the camera received); answers that do not reach the
// caller's outputs (checked against the last block the camera sent); a failure path that
// crashes, hangs or returns another code on Windows; and USB resources left behind at exit.
//
// Every export must have a row in kRows (or be one of the lifecycle calls the suite makes
// itself): adding an export to the header without a row fails this suite.
#include <libusb.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "api.h"
#include "protocol/cmd_block.h"
#include "harness.h"
#include "sim/transport/standin/standin.h"

namespace {

using namespace usb_cam;  // command codes
using wintest::Api;

constexpr int kSentinel = 7;  // what the host's ints hold before each call
constexpr int kAnyValue = INT_MIN;
const char kOutDir[] = "smoke_out";
const char kLogPath[] = "smoke_out\\camera.log";
const char kFwDir[] = "smoke_out";
const char kFwName[] = "fw_smoke.bin";
const char kPackageName[] = "100IMAGE/PIC_0001.JPG";
const unsigned char kImage[] = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xD9};
constexpr int kImageSize = static_cast<int>(sizeof(kImage));
const unsigned int kDirEntries[] = {0x00020001, 0x00010002, 0x00010001};

enum Mode { kAnswers = 0, kSilent = 1, kUnplugged = 2 };
const char* const kModeNames[] = {"answering camera", "silent camera", "unplugged camera"};

struct Ctx {
    const Api* api = nullptr;
    int slot = 0;
    int camera = 0;
    int i1 = kSentinel;
    int i2 = kSentinel;
    char text[USB_CAM_NAME_SIZE] = {};
    std::vector<unsigned char> big = std::vector<unsigned char>(USB_CAM_DATA_CAPACITY);
    std::vector<int> items = std::vector<int>(USB_CAM_DIR_MAX_ENTRIES);
    // The last block the camera handed to the host, read after the call.
    int reply_value = 0;
    unsigned char reply_payload[CMD_PAYLOAD_SIZE] = {};

    void reset() {
        i1 = i2 = kSentinel;
        std::memset(text, 'x', sizeof text - 1);
        text[sizeof text - 1] = '\0';
        std::memset(big.data(), 0xEE, 4096);
        std::fill(items.begin(), items.end(), 0);
    }
    std::string reply_text() const {
        return std::string(
            reinterpret_cast<const char*>(reply_payload),
            strnlen(reinterpret_cast<const char*>(reply_payload), CMD_PAYLOAD_SIZE - 1));
    }
};

// The last command block the answering camera must have received (command 0: none at all).
struct Sent {
    int command;
    int value;
};

using Call = int (*)(Ctx&);
using Outputs = bool (*)(const Ctx&, Mode);
using Prepare = void (*)(Ctx&);

struct Row {
    const char* name;
    Call call;
    int expect[3];  // result with the answering, the silent and the unplugged camera
    Sent sent;
    Outputs outputs = nullptr;  // checks what the call left in the caller's variables
    Prepare prepare = nullptr;  // sets the camera up before the call
};

bool exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

const std::string kImageBytes(reinterpret_cast<const char*>(kImage), sizeof kImage);

// ---- outputs: what each kind of export must leave in the caller's variables ----

bool value_in_i1(const Ctx& c, Mode m) {
    return m == kAnswers ? c.i1 == c.reply_value : c.i1 == kSentinel;
}
bool values_in_i1_i2(const Ctx& c, Mode m) {
    return m == kAnswers ? c.i2 == c.reply_value && c.i1 != kSentinel
                         : c.i1 == kSentinel && c.i2 == kSentinel;
}
bool string_in_text(const Ctx& c, Mode m) {
    return m == kAnswers ? c.text[0] != '\0' && c.reply_text() == c.text : c.text[0] == '\0';
}
// The downloads write no output at all when the camera cannot be opened.
bool untouched(const Ctx& c) {
    return c.i1 == kSentinel && std::string(c.text) == std::string(sizeof c.text - 1, 'x') &&
           c.big[0] == 0xEE;
}
bool package_in_big(const Ctx& c, Mode m) {
    const bool magic = c.big[0] == 0xCB && c.big[1] == 0xCB && c.big[2] == 0xCB && c.big[3] == 0xCB;
    switch (m) {
        case kAnswers:
            return magic &&
                   std::memcmp(&c.big[USB_CAM_PACKAGE_HEADER_SIZE], kImage, kImageSize) == 0;
        case kSilent:
            return !magic;
        case kUnplugged:
            return untouched(c);
    }
    return false;
}
bool image_in_big(const Ctx& c, Mode m) {
    switch (m) {
        case kAnswers:
            return c.i1 == kImageSize && std::memcmp(c.big.data(), kImage, kImageSize) == 0 &&
                   std::string(c.text) == "100-0001.JPG";
        case kSilent:
            return c.i1 == 0 && c.text[0] == '\0';
        case kUnplugged:
            return untouched(c);
    }
    return false;
}
bool image_file_written(const Ctx& c, Mode m) {
    switch (m) {
        case kAnswers:
            return std::string(c.text) == "PIC_0001.JPG" &&
                   wintest::read_file(std::string(kOutDir) + "\\100IMAGE\\PIC_0001.JPG") ==
                       kImageBytes;
        case kSilent:
            return c.text[0] == '\0';
        case kUnplugged:
            return untouched(c);
    }
    return false;
}
bool header_parsed(const Ctx& c, Mode) {
    return c.i1 == USB_CAM_PACKAGE_HEADER_SIZE && c.i2 == kImageSize &&
           std::string(c.text) == "PIC_000001.JPG";
}
bool dir_listed(const Ctx& c, Mode m) {
    if (m == kAnswers) {
        // Sorted by the entries' high halves; equal halves keep the camera's order.
        return c.i1 == 3 && c.items[0] == 0x00010002 && c.items[1] == 0x00010001 &&
               c.items[2] == 0x00020001;
    }
    return c.i1 == 0;
}
bool log_written(const Ctx&, Mode m) {
    return m == kAnswers ? !wintest::read_file(kLogPath).empty() : !exists(kLogPath);
}
bool bmp_in_big(const Ctx& c, Mode m) {
    if (m != kAnswers) {
        return c.i1 == 0;
    }
    const unsigned char* b = c.big.data();
    return c.i1 > 54 && b[0] == 'B' && b[1] == 'M' && static_cast<int>(get_le32(b + 2)) == c.i1;
}

bool capture_result_in_i1(const Ctx& c, Mode m) {
    return c.i1 == (m == kAnswers ? 0 : m == kSilent ? -2 : -99);
}
bool stack_named(const Ctx& c, Mode) {
    return std::string(c.text).rfind("libusb 1.0.", 0) == 0;
}

// ---- preparations ----

void push_package(Ctx& c) {
    usb_standin_push_package(c.camera, kPackageName, kImage, kImageSize);
    DeleteFileA((std::string(kOutDir) + "\\100IMAGE\\PIC_0001.JPG").c_str());
}
void set_dir_entries(Ctx& c) {
    usb_standin_set_dir_entries(c.camera, kDirEntries, 3);
}
void no_log_file(Ctx&) {
    DeleteFileA(kLogPath);
}
void package_header(Ctx& c) {
    std::memset(c.big.data(), 0, USB_CAM_PACKAGE_HEADER_SIZE);
    put_le32(c.big.data(), 0xCBCBCBCB);
    put_le32(c.big.data() + 16, kImageSize);
    std::memcpy(c.big.data() + 20, kPackageName, sizeof kPackageName);
}

// One row per export: ROW(export, its arguments (c is the Ctx), {result with the answering, the
// silent and the unplugged camera}, {last command the answering camera gets, its value word}
// [, outputs check [, preparation]]). The results are the ones include/usb_cam.h documents.
// clang-format off
#define ROW(name, args, ...) \
    Row{#name, [](Ctx& c) { return c.api->name args; }, __VA_ARGS__}

const Row kRows[] = {
    // Control
    ROW(usb_cam_set_capture, (c.slot), {0, -2, -99}, {CMD_SET_CAPTURE, 0}),
    ROW(usb_cam_set_exposure_param, (c.slot, 11, 22), {0, 0, 0}, {CMD_SET_EXPOSURE_2, 22}),
    ROW(usb_cam_set_format_card, (c.slot), {0, -2, -99}, {CMD_SET_FORMAT_CARD, 1}),
    ROW(usb_cam_set_shut_down, (c.slot), {0, 0, 0}, {CMD_SET_SHUT_DOWN, 0}),
    ROW(usb_cam_set_reboot, (c.slot), {0, 0, 0}, {CMD_SET_REBOOT, 0}),
    ROW(usb_cam_set_prepare_img, (c.slot, 5, 0x123456, 0x654321), {0, -2, -99}, {CMD_SET_PREPARE_IMG, 5}),
    ROW(usb_cam_set_clean_img_all, (c.slot), {0, -2, -99}, {CMD_SET_CLEAN_IMG, 0}),
    ROW(usb_cam_set_clean_img, (c.slot, 9), {0, -2, -99}, {CMD_SET_CLEAN_IMG, 9}),
    ROW(usb_cam_set_clean_img_idx_cnt, (c.slot, 3, 4), {0, -2, -99}, {CMD_SET_CLEAN_IMG, 0}),
    ROW(usb_cam_set_host_link, (c.slot, 6), {0, -2, -99}, {CMD_SET_HOST_LINK, 6}),
    ROW(usb_cam_set_msh_param, (c.slot, 12), {0, -2, -99}, {CMD_SET_MSH_PARAM, 12}),
    ROW(usb_cam_set_msh_save, (c.slot, 13), {0, -2, -99}, {CMD_SET_MSH_SAVE, 13}),
    ROW(usb_cam_set_msh_cnt, (c.slot, 14), {0, -2, -99}, {CMD_SET_MSH_CNT, 14}),
    // Status
    ROW(usb_cam_get_img_cnt, (c.slot, &c.i1), {0, -2, -99}, {CMD_GET_IMG_CNT, kSentinel}, value_in_i1),
    ROW(usb_cam_get_free_pic_cnt, (c.slot, &c.i1), {0, -2, -99}, {CMD_GET_FREE_PIC_CNT, kSentinel}, value_in_i1),
    ROW(usb_cam_get_img_ready, (c.slot, &c.i1), {0, -2, -99}, {CMD_GET_IMG_READY, kSentinel}, value_in_i1),
    ROW(usb_cam_get_cam_type, (c.slot, &c.i1), {0, -2, -99}, {CMD_GET_CAM_TYPE, kSentinel}, value_in_i1),
    ROW(usb_cam_get_msh_cnt, (c.slot, &c.i1), {0, -2, -99}, {CMD_GET_MSH_CNT, kSentinel}, value_in_i1),
    ROW(usb_cam_get_exposure_param, (c.slot, &c.i1, &c.i2), {0, 0, 0}, {CMD_GET_EXPOSURE_2, kSentinel}, values_in_i1_i2),
    ROW(usb_cam_get_dev_ver, (c.slot, c.text), {0, -2, -99}, {CMD_GET_DEV_VER, 0}, string_in_text),
    ROW(usb_cam_get_model, (c.slot, c.text), {0, -2, -99}, {CMD_GET_MODEL, 0}, string_in_text),
    // Images
    ROW(usb_cam_get_img_package, (c.slot, c.big.data()), {kImageSize, 0, -1}, {CMD_GET_IMG_PACKAGE, 0}, package_in_big, push_package),
    ROW(usb_cam_get_img_data, (c.slot, c.big.data(), &c.i1, c.text), {kImageSize, 0, -1}, {CMD_GET_IMG_PACKAGE, 0}, image_in_big, push_package),
    ROW(usb_cam_get_img_file, (c.slot, kOutDir, c.text), {USB_CAM_PACKAGE_HEADER_SIZE + kImageSize, -3, -1}, {CMD_GET_IMG_PACKAGE, 0}, image_file_written, push_package),
    ROW(usb_cam_parse_img_header, (c.big.data(), &c.i1, &c.i2, c.text), {kImageSize, kImageSize, kImageSize}, {0, 0}, header_parsed, package_header),
    ROW(usb_cam_get_img_dir_info, (c.slot, &c.i1, c.items.data()), {0, -1, -1}, {CMD_GET_IMG_DIR_INFO, 3}, dir_listed, set_dir_entries),
    ROW(usb_cam_get_log_file, (c.slot, kLogPath), {0, -4, -1}, {CMD_GET_LOG_FILE, 0}, log_written, no_log_file),
    // Live view
    ROW(usb_cam_get_liveview_frame, (c.slot, c.big.data(), &c.i1), {0, 0, 0}, {CMD_GET_LIVEVIEW_FRAME, 0}, bmp_in_big),
    // Firmware
    ROW(usb_cam_check_upgrade, (c.slot, kFwDir, kFwName), {1, 0, 0}, {CMD_GET_DEV_VER, 0}),
    ROW(usb_cam_system_upgrade, (c.slot, kFwDir, kFwName), {0, 0, -1}, {CMD_SEND_FILE, 1}),
    // Host integration (the callbacks and the error text: check_host_api below)
    ROW(usb_cam_get_version, (), {USB_CAM_PROJECT_VERSION_NUMBER, USB_CAM_PROJECT_VERSION_NUMBER, USB_CAM_PROJECT_VERSION_NUMBER}, {0, 0}),
    ROW(usb_cam_push_file, (c.slot, kFwDir, kFwName, nullptr, nullptr), {USB_CAM_OK, USB_CAM_E_TRANSFER, USB_CAM_E_NO_CAMERA}, {CMD_SEND_FILE, 1}),
    // Virtual cameras: not while initialised over the USB bus, and no faults to arm there.
    ROW(usb_cam_use_virtual_cameras, (3, nullptr), {USB_CAM_E_BUSY, USB_CAM_E_BUSY, USB_CAM_E_BUSY}, {0, 0}),
    ROW(usb_cam_virtual_fault, (c.slot, USB_CAM_VIRTUAL_UNPLUG, 0), {USB_CAM_E_ARGUMENT, USB_CAM_E_ARGUMENT, USB_CAM_E_ARGUMENT}, {0, 0}),
    // Concurrency: chosen before init only; the trigger answers as usb_cam_set_capture does.
    ROW(usb_cam_set_concurrency, (USB_CAM_PER_CAMERA), {USB_CAM_E_BUSY, USB_CAM_E_BUSY, USB_CAM_E_BUSY}, {0, 0}),
    ROW(usb_cam_capture_slots, (&c.slot, 1, &c.i1, nullptr), {1, 0, 0}, {CMD_SET_CAPTURE, 0}, capture_result_in_i1),
    ROW(usb_cam_capture_slots_at, (&c.slot, 1, &c.i1, nullptr, wintest::wall_now_us() + 20000), {1, 0, 0}, {CMD_SET_CAPTURE, 0}, capture_result_in_i1),
    ROW(usb_cam_set_virtual_link_rate, (40), {USB_CAM_E_BUSY, USB_CAM_E_BUSY, USB_CAM_E_BUSY}, {0, 0}),
    // Diagnosis: the count of the vendor's devices alone asks no camera anything; an unplugged
    // camera is no longer listed.
    ROW(usb_cam_probe_devices, (c.text, nullptr, 0, 100), {2, 2, 1}, {0, 0}, stack_named),
};
// clang-format on
#undef ROW

// Called by the suite's own sequence rather than from the table.
const std::set<std::string> kLifecycle = {"usb_cam_func_init",        "usb_cam_func_exit",
                                          "usb_cam_set_debug_level",  "usb_cam_scan_devices",
                                          "usb_cam_set_log_callback", "usb_cam_last_error",
                                          "usb_cam_last_error_code"};

// ---- the host integration calls, with real __stdcall callbacks ----

// Calls an export through its __stdcall pointer with the stack pointer read on both sides: the
// callee must take its arguments off the stack itself, exactly as many as the caller pushed.
#if defined(_WIN64)
#define USB_CAM_TEST_SP "%%rsp"
#else
#define USB_CAM_TEST_SP "%%esp"
#endif
template <typename F, typename... A>
int call_balanced(bool* balanced, F fn, A... args) {
    uintptr_t before = 0;
    uintptr_t after = 0;
    asm volatile("mov " USB_CAM_TEST_SP ", %0" : "=r"(before));
    const int r = fn(args...);
    asm volatile("mov " USB_CAM_TEST_SP ", %0" : "=r"(after));
    *balanced = before == after;
    return r;
}

// A callback records where its own frame lies: called again and again from one place in the
// library, it must find its frame at the same address each time, or the library and the callback
// disagree on who takes the arguments off the stack (and the stack drifts with every call).
struct Frames {
    std::set<uintptr_t> seen;
    void note() {
        volatile int here = 0;
        seen.insert(reinterpret_cast<uintptr_t>(&here));
    }
};

struct LogSeen {
    Frames progress_frames;  // of the "sent - N%" lines, all logged from one place
    std::string text;
    int lines = 0;
    int worst_level = 0;
};
void __stdcall on_log(void* user, int level, const char* text) {
    auto* s = static_cast<LogSeen*>(user);
    if (std::strncmp(text, "sent - ", 7) == 0) {
        s->progress_frames.note();
    }
    s->text += text;
    ++s->lines;
    s->worst_level = level > s->worst_level ? level : s->worst_level;
}

struct ProgressSeen {
    const Api* api = nullptr;
    Frames frames;
    std::vector<long long> done;
    long long total = -1;
    int nested_capture = 0;
    int nested_push = 0;
    int nested_code = 0;
    int nested_frame = -2;
    int nested_frame_len = -2;
};
int __stdcall on_progress(void* user, long long done, long long total) {
    auto* p = static_cast<ProgressSeen*>(user);
    p->frames.note();
    p->done.push_back(done);
    p->total = total;
    if (p->done.size() == 2) {  // from inside the callback: the library answers at once
        p->nested_capture = p->api->usb_cam_set_capture(2);
        p->nested_push = p->api->usb_cam_push_file(2, kFwDir, kFwName, nullptr, nullptr);
        p->nested_code = p->api->usb_cam_last_error_code();
        unsigned char bmp[16];
        p->nested_frame_len = 77;
        p->nested_frame = p->api->usb_cam_get_liveview_frame(2, bmp, &p->nested_frame_len);
    }
    return 0;
}

// The failure families of the last error on Windows: each export's result, the kind
// usb_cam_last_error_code gives it (through its __stdcall pointer) and the words, which a
// success clears with the kind.
void check_error_kinds(const Api& api) {
    struct Family {
        const char* what;
        std::function<int()> call;
        int result;
        int code;
        std::string text;
    };
    const std::string dir = kFwDir;
    const Family families[] = {
        {"no_such_slot", [&] { return api.usb_cam_set_capture(9); }, -99, USB_CAM_E_NO_CAMERA,
         "slot 9: no such slot (slots are 1 to 5)"},
        {"slot_not_scanned",
         [&] { return api.usb_cam_push_file(3, kFwDir, kFwName, nullptr, nullptr); },
         USB_CAM_E_NO_CAMERA, USB_CAM_E_NO_CAMERA,
         "slot 3: no camera (not found by the last scan)"},
        {"unreadable_firmware", [&] { return api.usb_cam_check_upgrade(2, kFwDir, "missing.bin"); },
         0, USB_CAM_E_HOST_FILE, "open " + dir + "\\missing.bin: No such file or directory"},
        {"push_of_a_directory",
         [&] { return api.usb_cam_push_file(2, nullptr, kFwDir, nullptr, nullptr); },
         USB_CAM_E_HOST_FILE, USB_CAM_E_HOST_FILE, dir + ": is a directory"},
        {"no_directory_given", [&] { return api.usb_cam_get_img_file(2, nullptr, nullptr); }, 0,
         USB_CAM_E_ARGUMENT, "slot 2: no directory to save the image in"},
        {"no_virtual_cameras",
         [&] { return api.usb_cam_virtual_fault(2, USB_CAM_VIRTUAL_UNPLUG, 0); },
         USB_CAM_E_ARGUMENT, USB_CAM_E_ARGUMENT, "no virtual cameras are running"},
        {"virtual_cameras_while_running",
         [&] { return api.usb_cam_use_virtual_cameras(2, nullptr); }, USB_CAM_E_BUSY,
         USB_CAM_E_BUSY, "virtual cameras are chosen before init, or after exit"},
    };
    for (const Family& f : families) {
        CHECK_EQ_AT(f.call(), f.result, f.what);
        bool balanced = false;
        CHECK_EQ_AT(call_balanced(&balanced, api.usb_cam_last_error_code), f.code, f.what);
        CHECK_EQ_AT(balanced, true, f.what);
        char text[512] = {};
        api.usb_cam_last_error(text, static_cast<int>(sizeof text));
        CHECK_EQ_AT(std::string(text), f.text, f.what);
        CHECK_EQ_AT(api.usb_cam_set_capture(2), 0, f.what);
        CHECK_EQ_AT(api.usb_cam_last_error_code(), 0, f.what);
    }
}

void check_host_api(const Api& api) {
    bool balanced = false;
    CHECK_EQ(call_balanced(&balanced, api.usb_cam_get_version), USB_CAM_PROJECT_VERSION_NUMBER);
    CHECK(balanced);

    // A push of three chunks with a progress callback, its log through a log callback.
    const std::string path = std::string(kFwDir) + "\\fw_three.bin";
    std::vector<unsigned char> bytes(3 * 16384 + 5, 0x5A);
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    LogSeen log;
    CHECK_EQ(
        call_balanced(&balanced, api.usb_cam_set_log_callback, &on_log, static_cast<void*>(&log)),
        USB_CAM_OK);
    CHECK(balanced);
    api.usb_cam_set_debug_level(2);
    ProgressSeen progress;
    progress.api = &api;
    CHECK_EQ(call_balanced(&balanced, api.usb_cam_push_file, 2, kFwDir, "fw_three.bin",
                           &on_progress, static_cast<void*>(&progress)),
             USB_CAM_OK);
    CHECK(balanced);
    api.usb_cam_set_debug_level(0);
    api.usb_cam_set_log_callback(nullptr, nullptr);
    const long long total = static_cast<long long>(bytes.size());
    CHECK_EQ(progress.total, total);
    CHECK_EQ(progress.done.size(), 5u);  // before the first of four chunks, then after each
    CHECK_EQ(progress.done.empty() ? -1 : progress.done.back(), total);
    CHECK_EQ(progress.frames.seen.size(), 1u);  // the stack did not drift
    CHECK_EQ(progress.nested_capture, -99);
    CHECK_EQ(progress.nested_push, USB_CAM_E_BUSY);
    CHECK_EQ(progress.nested_code, USB_CAM_E_BUSY);
    CHECK_EQ(progress.nested_frame, 0);
    CHECK_EQ(progress.nested_frame_len, 0);
    CHECK(log.lines >= 5);
    CHECK_EQ(log.worst_level, 2);
    CHECK(log.text.find("send done: 100%\n") != std::string::npos);
    CHECK_EQ(log.progress_frames.seen.size(), 1u);

    // The error text: this thread's, cut like snprintf, cleared by a call that succeeds.
    CHECK_EQ(api.usb_cam_set_capture(9), -99);
    const std::string want = "slot 9: no such slot (slots are 1 to 5)";
    char text[8] = "xxxxxxx";
    CHECK_EQ(call_balanced(&balanced, api.usb_cam_last_error, text, static_cast<int>(sizeof text)),
             static_cast<int>(want.size()));
    CHECK(balanced);
    CHECK_EQ(std::string(text), want.substr(0, 7));
    CHECK_EQ(api.usb_cam_set_capture(2), 0);
    CHECK_EQ(api.usb_cam_last_error(text, static_cast<int>(sizeof text)), 0);
    CHECK_EQ(std::string(text), "");
    check_error_kinds(api);
}

// A firmware file that suits the stand-in camera (model SIMCAM, function number 1) and is newer
// than its version.
void write_firmware() {
    unsigned char header[USB_CAM_FW_HEADER_SIZE] = {};
    put_le32(header + 16, 1);
    std::memcpy(header + 20, "SIMCAM", 6);
    std::memcpy(header + 84, "V9.9.9", 6);
    FILE* f = std::fopen((std::string(kFwDir) + "\\" + kFwName).c_str(), "wb");
    if (f != nullptr) {
        std::fwrite(header, 1, sizeof header, f);
        std::fclose(f);
    }
}

bool last_received(int camera, int* command, int* value) {
    const int n = usb_standin_received_count(camera);
    return n > 0 && usb_standin_received(camera, n - 1, command, value, nullptr) == 0;
}

void check_coverage() {
    std::set<std::string> rows;
    for (const Row& r : kRows) {
        rows.insert(r.name);
    }
    const std::vector<std::string> names = wintest::export_names();
    for (const std::string& name : names) {
        CHECK_EQ_AT(rows.count(name) + kLifecycle.count(name), 1u,
                    name + " needs one row in kRows of tests/win/smoke_test.cpp");
    }
    for (const std::string& name : rows) {
        CHECK_EQ_AT(std::count(names.begin(), names.end(), name), 1,
                    name + " is not an export of include/usb_cam.h");
    }
}

void run_rows(const Api& api, int slot, int camera, Mode mode) {
    Ctx c;
    c.api = &api;
    c.slot = slot;
    c.camera = camera;
    for (const Row& row : kRows) {
        const std::string where = std::string(row.name) + ", " + kModeNames[mode];
        c.reset();
        if (row.prepare != nullptr) {
            row.prepare(c);
        }
        const int before = usb_standin_received_count(camera);
        const int result = row.call(c);
        CHECK_EQ_AT(result, row.expect[mode], where);
        usb_standin_last_reply(camera, &c.reply_value, c.reply_payload);
        if (mode == kAnswers) {
            if (row.sent.command == 0) {
                CHECK_EQ_AT(usb_standin_received_count(camera), before, where + ": sends nothing");
            } else {
                int command = 0;
                int value = 0;
                CHECK_EQ_AT(last_received(camera, &command, &value), true, where);
                CHECK_EQ_AT(command, row.sent.command, where + ": last command sent");
                if (row.sent.value != kAnyValue) {
                    CHECK_EQ_AT(value, row.sent.value, where + ": its value word");
                }
            }
        }
        if (row.outputs != nullptr) {
            CHECK_EQ_AT(row.outputs(c, mode), true, where + ": outputs");
        }
    }
}

}  // namespace

int main() {
    CreateDirectoryA(kOutDir, nullptr);
    write_firmware();

    usb_standin_reset();
    const int answering = usb_standin_add_camera(2);
    const int keyboard = usb_standin_add_foreign();
    const int failing = usb_standin_add_camera(4);

    wintest::UsbCamDll dll;
    if (!CHECK(dll.loaded())) {
        return wintest::finish("smoke");
    }
    Api api;
    const std::vector<std::string> missing = api.resolve(dll);
    for (const std::string& name : missing) {
        CHECK_EQ_AT(name, "", "not exported by its plain name");
    }
    if (!missing.empty()) {
        return wintest::finish("smoke");
    }
    check_coverage();

    // Lifecycle: what works before init, a context that cannot be created, the scan.
    CHECK_EQ(api.usb_cam_set_debug_level(-5), -5);
    CHECK_EQ(api.usb_cam_set_debug_level(0), 0);
    int slots[5] = {9, 9, 9, 9, 9};
    CHECK_EQ(api.usb_cam_scan_devices(slots), 0);
    CHECK_EQ(slots[0], 9);
    usb_standin_set_init_error(LIBUSB_ERROR_OTHER);
    CHECK_EQ(api.usb_cam_func_init(), -2);
    usb_standin_set_init_error(0);
    CHECK_EQ(api.usb_cam_func_init(), 0);
    CHECK_EQ(api.usb_cam_func_init(), 0);  // a second init keeps the first context
    CHECK_EQ(api.usb_cam_scan_devices(slots), 2);
    const int expected_slots[5] = {2, 4, 0, 0, 0};
    for (int i = 0; i < 5; ++i) {
        CHECK_EQ_AT(slots[i], expected_slots[i], "slot list entry " + std::to_string(i));
    }
    CHECK_EQ(usb_standin_opens(keyboard), 0);  // not a camera: never opened
    int command = 0;
    int value = 0;
    CHECK(last_received(answering, &command, &value));
    CHECK_EQ(command, CMD_SET_TIME);  // the camera keeps its slot number: no CMD_SET_SN

    run_rows(api, 2, answering, kAnswers);
    check_host_api(api);
    usb_standin_set_fault(failing, USB_STANDIN_SILENT);
    run_rows(api, 4, failing, kSilent);
    usb_standin_set_fault(failing, USB_STANDIN_UNPLUGGED);
    run_rows(api, 4, failing, kUnplugged);

    api.usb_cam_func_exit();
    usb_standin_stats stats{};
    usb_standin_get_stats(&stats);
    CHECK_EQ(stats.contexts, 0);
    CHECK_EQ(stats.devices, 0);
    CHECK_EQ(stats.handles, 0);
    CHECK_EQ(stats.configs, 0);
    CHECK_EQ(stats.misuse, 0);
    CHECK_EQ(stats.max_handles, 1);  // one conversation at a time

    // After exit nothing of the old state may be used; a second exit is harmless.
    CHECK_EQ(api.usb_cam_set_capture(2), -99);
    api.usb_cam_func_exit();
    usb_standin_get_stats(&stats);
    CHECK_EQ(stats.misuse, 0);
    return wintest::finish("smoke");
}
