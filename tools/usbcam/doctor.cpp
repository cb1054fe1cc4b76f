// usbcam doctor: everything a support engineer asks first. The library's and the USB stack's
// versions, every device of the camera's vendor as the library's own probe sees it (where it
// sits, whether it opens, claims and answers), the udev rule and the user's groups on Linux,
// other processes that hold a camera's device node, the driver Windows bound to it; each problem
// with its fix. The devices come from usb_cam_probe_devices, so the doctor sees them through the
// same USB stack and the same steps as every other call, real or virtual.
#if defined(_WIN32)
#include <windows.h>
#include <setupapi.h>
#else
#include <dirent.h>
#include <limits.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "advice.h"
#include "commands.h"
#include "subcommands.h"
#include "usb_cam.h"

#ifndef USBCAM_VERSION
#define USBCAM_VERSION "unknown"
#endif

namespace usbcam {
namespace {

constexpr int kCameraVendor = 0x2A2A;
constexpr int kCameraProduct = 0x2626;
constexpr int kMostDevices = 16;

struct Problem {
    std::string what;
    std::string fix;
};

std::string version_text(int v) {
    return std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." +
           std::to_string(v % 100);
}

std::string hex4(int v) {
    char t[8];
    std::snprintf(t, sizeof t, "%04x", v & 0xFFFF);
    return t;
}

std::string speed_text(int kbps) {
    switch (kbps) {
        case 0:
            return "unknown";
        case 1500:
            return "1.5 Mbit/s (low speed)";
        case 12000:
            return "12 Mbit/s (full speed)";
        case 480000:
            return "480 Mbit/s (high speed)";
        default:
            return std::to_string(kbps / 1000) + " Mbit/s";
    }
}

// A step's result for people: "yes", "no (why)", "not tried".
std::string step_text(int result, const char* ok_word = "yes") {
    if (result == USB_CAM_PROBE_NOT_TRIED) {
        return "not tried";
    }
    return result == 0 ? ok_word : "no";
}

const char* step_json(int result) {
    return result == USB_CAM_PROBE_NOT_TRIED ? "not tried" : result == 0 ? "yes" : "no";
}

#if !defined(_WIN32)
// Processes other than this one with the device node open, as "pid (command)". Under umockdev
// (UMOCKDEV_DIR set: an emulated bus) the nodes live under the testbed's directory.
std::vector<std::string> holders(std::string node) {
    if (const char* testbed = std::getenv("UMOCKDEV_DIR")) {
        char real[PATH_MAX];
        node =
            (realpath(testbed, real) != nullptr ? std::string(real) : std::string(testbed)) + node;
    }
    std::vector<std::string> out;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return out;
    }
    const std::string self = std::to_string(getpid());
    while (dirent* e = readdir(proc)) {
        const std::string pid = e->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == self) {
            continue;
        }
        const std::string fd_dir = "/proc/" + pid + "/fd";
        DIR* fds = opendir(fd_dir.c_str());
        if (fds == nullptr) {
            continue;  // another user's process: the system does not tell
        }
        bool holds = false;
        while (dirent* f = readdir(fds)) {
            char target[256];
            const std::string link = fd_dir + "/" + f->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = '\0';
                holds = holds || node == target;
            }
        }
        closedir(fds);
        if (holds) {
            std::string comm;
            if (std::FILE* c = std::fopen(("/proc/" + pid + "/comm").c_str(), "r")) {
                char name[64] = {};
                if (std::fgets(name, sizeof name, c) != nullptr) {
                    comm = name;
                    if (!comm.empty() && comm.back() == '\n') {
                        comm.pop_back();
                    }
                }
                std::fclose(c);
            }
            out.push_back(pid + " (" + comm + ")");
        }
    }
    closedir(proc);
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

struct Account {
    std::string user;
    bool root = false;
    std::vector<std::string> groups;
    bool in_plugdev = false;
};

Account account() {
    Account a;
    a.root = geteuid() == 0;
    const passwd* pw = getpwuid(geteuid());
    a.user = pw != nullptr ? pw->pw_name : std::to_string(geteuid());
    gid_t ids[256];
    const int n = getgroups(256, ids);
    std::vector<gid_t> all(ids, ids + (n > 0 ? n : 0));
    all.push_back(getegid());
    for (gid_t g : all) {
        const group* gr = getgrgid(g);
        const std::string name = gr != nullptr ? gr->gr_name : std::to_string(g);
        bool seen = false;
        for (const std::string& have : a.groups) {
            seen = seen || have == name;
        }
        if (!seen) {
            a.groups.push_back(name);
        }
        a.in_plugdev = a.in_plugdev || name == "plugdev";
    }
    return a;
}
#else
// The service Windows bound to each camera it knows of ("WinUSB", "usbccgp", ...; "" none), from
// the device manager's records of the cameras present.
std::vector<std::string> windows_drivers() {
    std::vector<std::string> out;
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return out;
    }
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        char ids[1024] = {};
        if (!SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, nullptr,
                                               reinterpret_cast<BYTE*>(ids), sizeof ids - 2,
                                               nullptr)) {
            continue;
        }
        std::string upper;
        for (const char* p = ids; *p != '\0'; p += std::strlen(p) + 1) {
            upper += std::string(p) + " ";
        }
        for (char& ch : upper) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        if (upper.find("VID_2A2A&PID_2626") == std::string::npos) {
            continue;
        }
        char service[128] = {};
        if (!SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_SERVICE, nullptr,
                                               reinterpret_cast<BYTE*>(service), sizeof service - 1,
                                               nullptr)) {
            service[0] = '\0';
        }
        out.push_back(service);
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}
#endif

struct DoctorOptions {
    int timeout_ms = 2000;    // how long each camera's answer is awaited
    std::string system_root;  // for tests: where /etc, /usr/lib and /lib are looked for
};

// What the doctor found so far: the report's lines and each problem with its fix.
struct Findings {
    std::vector<std::string> lines;
    std::vector<Problem> problems;
};

// A device's record for --json, as the probe saw it.
Json device_json(const usb_cam_device_report& r) {
    return Json::object()
        .set("vendor", hex4(r.vendor))
        .set("product", hex4(r.product))
        .set("bus", r.bus)
        .set("address", r.address)
        .set("port_path", r.port_path)
        .set("speed_kbps", r.speed_kbps)
        .set("slot", r.slot > 0 ? Json(r.slot) : Json())
        .set("opens", step_json(r.open_result))
        .set("configuration", r.configuration)
        .set("kernel_driver", r.kernel_driver == 1)
        .set("claims", step_json(r.claim_result))
        .set("answers_sn", step_json(r.sn_result))
        .set("sn", r.sn_result == USB_CAM_OK ? Json(r.sn) : Json())
        .set("answers_version", step_json(r.version_result))
        .set("version", r.version_result == USB_CAM_OK ? Json(r.version) : Json())
        .set("reason", r.reason);
}

// A camera's steps for people: whether it opens, what the kernel bound, whether it claims and
// answers.
void camera_steps(Findings& f, const usb_cam_device_report& r) {
    f.lines.push_back(
        "    opens: " + step_text(r.open_result) +
        (r.open_result == 0 ? ", configuration " + std::to_string(r.configuration) : "") +
        "; kernel driver: " +
        (r.kernel_driver == 1
             ? std::string("bound") + (r.detach_result == 0 ? ", detached" : ", not detached")
         : r.kernel_driver == 0 ? "none"
                                : "unknown") +
        "; claims: " + step_text(r.claim_result));
    f.lines.push_back(
        "    answers CMD_GET_SN: " +
        (r.sn_result == USB_CAM_OK ? "yes, " + std::to_string(r.sn) : step_text(r.sn_result)) +
        "; CMD_GET_DEV_VER: " +
        (r.version_result == USB_CAM_OK ? "yes, " + std::string(r.version)
                                        : step_text(r.version_result)));
}

// The processes holding the device's node, as lines, in its record, and as "process 123 (name),
// ..." for a fix ("" when none or the system does not tell).
std::string report_holders(Findings& f, const usb_cam_device_report& r, Json& d) {
    Json holder_list = Json::array();
    std::string held_by;
#if !defined(_WIN32)
    if (r.bus > 0) {
        char node[64];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", r.bus, r.address);
        for (const std::string& h : holders(node)) {
            holder_list.push(h);
            f.lines.push_back("    held open by process " + h);
            held_by += (held_by.empty() ? "process " : ", process ") + h;
        }
    }
#else
    (void)f;
    (void)r;
#endif
    d.set("held_by", holder_list);
    return held_by;
}

// The camera's problem as the probe named it, with each fix (the holders named where a fix is to
// close the program that holds the camera).
void camera_problem(Findings& f, const usb_cam_device_report& r, const std::string& where,
                    const std::string& held_by) {
    f.lines.push_back("    problem: " + std::string(r.reason));
    std::vector<std::string> fixes = fixes_for(r.reason);
    if (fixes.empty()) {
        fixes.push_back(
            "power the camera off and on; if that does not help, send this "
            "report to support");
    }
    for (std::string& fix : fixes) {
        if (!held_by.empty() && fix.rfind("close the program that holds", 0) == 0) {
            fix = "close the program that holds the camera (" + held_by +
                  "), then run the command again";
        }
        f.lines.push_back("    fix: " + fix);
        f.problems.push_back({where + ": " + r.reason, fix});
    }
}

#if !defined(_WIN32)
// The udev rule and the account: what decides whether a user may open the device node.
void check_access(Context& ctx, Findings& f, const DoctorOptions& o, bool virtual_cameras) {
    const char* const kRuleDirs[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                     "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
    std::string rule;
    for (const char* dir : kRuleDirs) {
        const std::string path = std::string(dir) + "/70-usb-cam.rules";
        if (rule.empty() && exists(o.system_root + path)) {
            rule = path;
        }
    }
    const Account who = account();
    f.lines.push_back("");
    f.lines.push_back("udev rule 70-usb-cam.rules: " + (rule.empty() ? "not installed" : rule));
    std::string groups;
    for (const std::string& g : who.groups) {
        groups += (groups.empty() ? "" : " ") + g;
    }
    f.lines.push_back("user " + who.user + (who.root ? " (root)" : "") + ", groups: " + groups);
    Json group_list = Json::array();
    for (const std::string& g : who.groups) {
        group_list.push(g);
    }
    ctx.doc.set("udev_rule", rule.empty() ? Json() : Json(rule))
        .set("user", Json::object()
                         .set("name", who.user)
                         .set("root", who.root)
                         .set("groups", group_list)
                         .set("plugdev", who.in_plugdev));
    if (virtual_cameras) {
        return;
    }
    if (rule.empty()) {
        f.problems.push_back(
            {"the udev rule 70-usb-cam.rules is not installed: only root "
             "may open a camera",
             kUdevFix});
    } else if (!who.root && !who.in_plugdev) {
        f.problems.push_back({"user " + who.user +
                                  " is not in the plugdev group: the camera opens only while "
                                  "this user is logged in at the machine",
                              "for services and remote logins: sudo usermod -aG plugdev " +
                                  who.user + ", then log in again"});
    }
}
#endif

// The problems found, last in the report and in --json; the whole report said at once.
void finish_report(Context& ctx, Findings& f) {
    Json problem_list = Json::array();
    f.lines.push_back("");
    if (f.problems.empty()) {
        f.lines.push_back("no problems found");
    }
    for (const Problem& p : f.problems) {
        problem_list.push(Json::object().set("problem", p.what).set("fix", p.fix));
        f.lines.push_back("problem: " + p.what);
        f.lines.push_back("  fix: " + p.fix);
    }
    ctx.doc.set("problems", problem_list);
    std::string text;
    for (const std::string& l : f.lines) {
        text += (text.empty() ? "" : "\n") + l;
    }
    ctx.say(text);
}

int doctor(Context& ctx, const DoctorOptions& o) {
    Findings f;
    const std::string library = version_text(usb_cam_get_version());
    char stack[USB_CAM_NAME_SIZE] = {};
    usb_cam_device_report reports[kMostDevices];
    const int count = usb_cam_probe_devices(stack, reports, kMostDevices, o.timeout_ms);
    if (count < 0) {
        throw Failure(kExitFailed,
                      "the library cannot look at the bus (" + std::to_string(count) + ")");
    }
    const bool virtual_cameras = std::string(stack).rfind("virtual", 0) == 0;
    f.lines.push_back("usbcam " + std::string(USBCAM_VERSION) + ", library " + library + ", " +
                      stack);
    ctx.doc.set("usbcam_version", USBCAM_VERSION)
        .set("library_version", library)
        .set("usb_stack", stack)
        .set("virtual_cameras", virtual_cameras);

#if defined(_WIN32)
    const std::vector<std::string> drivers = windows_drivers();
#endif

    Json devices = Json::array();
    int usable = 0;
    int cameras = 0;
    f.lines.push_back("");
    f.lines.push_back(count == 0 ? "no USB device of vendor 2a2a"
                                 : std::to_string(count) + " USB device" + (count == 1 ? "" : "s") +
                                       " of vendor 2a2a:");
    for (int i = 0; i < count && i < kMostDevices; ++i) {
        const usb_cam_device_report& r = reports[i];
        const bool camera = r.product == kCameraProduct;
        cameras += camera ? 1 : 0;
        const bool answers = r.sn_result == USB_CAM_OK && r.version_result == USB_CAM_OK;
        usable += camera && answers ? 1 : 0;
        const std::string where =
            "bus " + std::to_string(r.bus) + " address " + std::to_string(r.address) +
            (r.port_path[0] != '\0' ? " port " + std::string(r.port_path) : "");
        f.lines.push_back("  " + hex4(r.vendor) + ":" + hex4(r.product) + " " + where + ", " +
                          speed_text(r.speed_kbps) +
                          (r.slot > 0 ? ", slot " + std::to_string(r.slot) : ""));
        Json d = device_json(r);
        if (camera) {
            camera_steps(f, r);
        }
        const std::string held_by = report_holders(f, r, d);
#if defined(_WIN32)
        if (camera && !virtual_cameras) {
            const std::string driver = i < static_cast<int>(drivers.size()) ? drivers[i] : "";
            d.set("windows_driver", driver);
            f.lines.push_back("    Windows driver: " + (driver.empty() ? "none" : driver));
        }
#endif
        if (r.reason[0] != '\0' && camera) {
            camera_problem(f, r, where, held_by);
        }
        devices.push(d);
    }
    if (count > kMostDevices) {
        f.lines.push_back("  (" + std::to_string(count - kMostDevices) + " more not shown)");
    }
    ctx.doc.set("devices", devices);
    if (cameras == 0) {
        f.problems.push_back({"no camera (2a2a:2626) on the bus",
                              "plug the camera in and switch it on; check the cable (a "
                              "charging-only cable carries no data) and try another USB port"});
    }
#if !defined(_WIN32)
    check_access(ctx, f, o, virtual_cameras);
#endif
    finish_report(ctx, f);
    if (usable == 0) {
        return kExitNoCamera;
    }
    return f.problems.empty() ? kExitOk : kExitFailed;
}

}  // namespace

// The library is started without a scan: a camera that never answers would hold a scan for a
// minute, and the doctor asks every camera itself, with patience of its own.
void add_doctor(CLI::App& app, Context& ctx) {
    auto o = options<DoctorOptions>();
    CLI::App* sub = add_subcommand(
        app, ctx, "doctor",
        "Check everything a camera needs: versions, each device of vendor 2a2a (where it is, "
        "whether it opens, claims and answers), the udev rule, the user's groups, other "
        "programs holding a camera; each problem with its fix",
        Needs::Library, [o](Context& c) { return doctor(c, *o); });
    sub->add_option("--timeout", o->timeout_ms,
                    "How long each camera's answer is awaited, in milliseconds (default 2000)")
        ->option_text("MS")
        ->check(CLI::Range(1, 60000));
    // For tests: the root under which /etc/udev, /usr/lib/udev and /lib/udev are looked for.
    sub->add_option("--system-root", o->system_root)->group("");
}

}  // namespace usbcam
