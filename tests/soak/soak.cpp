// The hot-plug churn soak (scripts/soak.sh MINUTES; not part of ctest): five virtual cameras on
// the emulated bus, eight threads calling every export in a mix drawn from fixed seeds, and a
// ninth thread that unplugs and replugs random cameras and rescans, for as long as it is told.
// The emulated bus changes between two calls (it cannot pull a device out under an ioctl in
// flight); the cut in the middle of a call is the camera's Unplugged fault, armed and cleared at
// random whatever runs. Every 100 plugs the bus is put up anew (it hands out each of its 126
// addresses once), the library exited and started again over it.
//
// What must hold the whole time: every result is one the export's declaration documents; every
// answer that claims success is one camera's whole answer (its numbers, texts, directory, log and
// frame; which camera is the scan's business: a scan that cannot read a camera's number gives it
// the lowest free one, as documented, so under churn a slot may move to another camera); every
// downloaded image is byte for byte a camera's, or absent, and none comes twice; every push
// reported whole arrived whole. At the end, with every camera back: a rescan finds all five, no
// camera holds a claim, no handle is left open on any device node. Every minute it prints the
// process's resident memory, which must stay flat; the sanitizer builds (scripts/soak.sh --asan
// / --tsan) add leaks and data races to what fails the run.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/cmd_block.h"
#include "protocol/commands.h"
#include "virtual/camera.h"
#include "virtual/camera_builders.h"
#include "sim/transport/umockdev/umockdev_bus.h"
#include "support/camera_contents.h"
#include "support/table_exports.h"
#include "usb_cam.h"

namespace {

using namespace usb_cam;
using Clock = std::chrono::steady_clock;

constexpr int kCameras = 5;
constexpr int kWorkers = 8;
constexpr int kEntries = 21;  // two full pages and a short one
constexpr size_t kRoom = 0x1C00000;
constexpr int kPlugsPerBus = 100;

// ---- what each camera holds, its own, so an answer from another camera shows ----

int number_of(int slot, int code) {
    return slot * 100000 + code;
}
std::string text_of(int slot, int code) {
    return "cam" + std::to_string(slot) + " code" + std::to_string(code);
}
// What setters send a slot: slot * 1000 + 1..999, so a read-back still names its camera.
int value_for(int slot, int k) {
    return slot * 1000 + k;
}
// Whether some camera gives `answer` for `slot`'s item: the slot's own first (its number in
// the slot's camera), then any camera. A scan may renumber a camera (see main), so an answer
// is checked to be one camera's whole answer, not the slot's camera's.
template <typename F>
bool some_camera(F answer) {
    for (int c = 1; c <= kCameras; ++c) {
        if (answer(c)) {
            return true;
        }
    }
    return false;
}
bool a_camera_number(int value, int code) {
    return some_camera([&](int c) { return value == number_of(c, code) || value / 1000 == c; });
}

std::string package_name(int slot, int serial) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "SOAK%dDIR/P%d_%06d.JPG", slot, slot, serial);
    return buf;
}
// Its first eight bytes: the camera's slot and the serial number.
std::vector<uint8_t> image_bytes(int slot, int serial) {
    if (serial < 0) {
        return {};  // no image of ours
    }
    std::vector<uint8_t> v(8 + static_cast<size_t>((serial * 613 + slot * 97) % 20000));
    put_le32(v.data(), static_cast<uint32_t>(slot));
    put_le32(v.data() + 4, static_cast<uint32_t>(serial));
    for (size_t i = 8; i < v.size(); ++i) {
        v[i] = static_cast<uint8_t>(i * 13 + static_cast<size_t>(serial) * 5 + slot);
    }
    return v;
}

std::vector<uint8_t> log_bytes(int slot) {
    std::vector<uint8_t> v(9000 + 700 * static_cast<size_t>(slot));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<uint8_t>(i * 7 ^ static_cast<size_t>(slot) * 53);
    }
    return v;
}

std::vector<uint32_t> entries(int slot) {
    return rig::camera_dir_entries(slot, kEntries, 8);
}

std::vector<int> sorted_entries(int slot) {
    return rig::listed_order(entries(slot));
}

// A firmware file newer than the camera, for its model and function number.
std::vector<uint8_t> firmware(int slot) {
    return rig::newer_firmware(number_of(slot, CMD_GET_CAM_TYPE), text_of(slot, CMD_GET_MODEL),
                               text_of(slot, CMD_GET_DEV_VER), 1500);
}

std::vector<uint8_t> push_bytes(int worker, long n) {
    const size_t sizes[] = {1, 16384, 16385, 30000, 777};
    std::vector<uint8_t> v(sizes[static_cast<size_t>(n + worker) % 5]);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<uint8_t>(i ^ static_cast<size_t>(n) * 31 ^ static_cast<size_t>(worker));
    }
    return v;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// Descriptors of this process open on a device node of the emulated bus whose path starts with
// `prefix` (the bus's real root, or one node: a handle open on it).
int descriptors_on(const std::string& prefix) {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    while (dirent* e = readdir(d)) {
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::strncmp(target, prefix.c_str(), prefix.size()) == 0 &&
            std::strstr(target, "/dev/bus/usb/") != nullptr) {
            ++n;
        }
    }
    closedir(d);
    return n;
}

// ---- the world the threads share ----

struct World {
    std::unique_ptr<sim::Bus> bus = std::make_unique<sim::Bus>();
    std::vector<std::unique_ptr<sim::VirtualCamera>> cams;  // cams[slot - 1]
    std::string fw_dir[kCameras + 1];
    std::vector<uint8_t> bmp[kCameras + 1];  // each camera's frame as the library converts it
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::atomic<long> failed_calls{0};  // documented failures (a camera gone, a transfer cut)
    std::atomic<long> images{0};
    std::atomic<long> churns{0};
    std::atomic<long> buses{1};
    std::string root;  // the bus's testbed, as /proc/self/fd shows it
    void set_root() {
        char resolved[4096];
        root = realpath(bus->root_dir().c_str(), resolved) != nullptr ? resolved : "";
    }

    std::mutex mu;  // guards the rest
    std::vector<std::string> problems;
    std::vector<char> downloaded[kCameras + 1];  // by serial number: came already
    int next_serial[kCameras + 1] = {};
    // Every export call holds it shared; the ninth thread takes it alone to clear the cameras'
    // records and to put up a new bus.
    std::shared_mutex calls_mu;
    std::atomic<bool> pausing{false};  // the ninth thread waits for calls_mu: no new calls
    // The ninth thread's turn alone (glibc's shared mutex lets readers starve a writer).
    std::unique_lock<std::shared_mutex> alone() {
        pausing = true;
        std::unique_lock<std::shared_mutex> lock(calls_mu);
        pausing = false;
        return lock;
    }

    void problem(const std::string& what) {
        std::lock_guard<std::mutex> lock(mu);
        if (problems.size() < 50) {
            problems.push_back(what);
        }
    }
    // A download that claims an image: bytes exact, and the first time this image came.
    // Returns the camera it came from (0: none).
    int got_image(int slot, const uint8_t* bytes, size_t n, const std::string& how) {
        const int from = n >= 8 ? static_cast<int>(get_le32(bytes)) : -1;
        const int serial = n >= 8 ? static_cast<int>(get_le32(bytes + 4)) : -1;
        const std::vector<uint8_t> want = image_bytes(from, serial);
        if (from < 1 || from > kCameras || want.size() != n ||
            !std::equal(want.begin(), want.end(), bytes)) {
            problem(std::string(how) + " slot " + std::to_string(slot) + ": image from camera " +
                    std::to_string(from) + " serial " + std::to_string(serial) + " not exact");
            return 0;
        }
        ++images;
        std::lock_guard<std::mutex> lock(mu);
        std::vector<char>& seen = downloaded[from];
        if (seen.size() <= static_cast<size_t>(serial)) {
            seen.resize(static_cast<size_t>(serial) + 1, 0);
        }
        if (seen[static_cast<size_t>(serial)]++ != 0 && problems.size() < 50) {
            problems.push_back(std::string(how) + " slot " + std::to_string(slot) + ": image " +
                               std::to_string(serial) + " came twice");
        }
        return from;
    }
    // Keeps a few packages queued on every camera.
    void top_up() {
        for (int slot = 1; slot <= kCameras; ++slot) {
            sim::VirtualCamera& c = *cams[static_cast<size_t>(slot - 1)];
            while (c.packages_left() < 8) {
                const int serial = next_serial[slot]++;
                c.push_package(package_name(slot, serial), image_bytes(slot, serial));
            }
        }
    }
};

bool in(int rc, std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), rc) != allowed.end();
}

// The ops: every export the command table generates, then the hand-written ones.
enum class Op {
    SetExposure,
    GetExposure,
    PrepareImg,
    CleanAll,
    Clean,
    CleanIdxCnt,
    Package,
    Data,
    File,
    Header,
    Dir,
    Log,
    Liveview,
    Check,
    Upgrade,
    Push,
    Scan,
    Level,
    Version,
    LastError,
    LogCallback,
    Count
};

void worker(World& w, int t, unsigned seed) {
    std::mt19937 rng(seed);
    const std::vector<rig::TableExport>& table = rig::table_exports();
    const size_t ops = table.size() + static_cast<size_t>(Op::Count);
    std::vector<uint8_t> buf(kRoom);
    char text[64];
    char dir_template[] = "/tmp/usbcam-soak-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::vector<uint8_t> header_pkg =
        sim::build_image_package("100IMAGE/PIC_0001.JPG", image_bytes(9, 9));
    long pushes = 0;
    while (!w.stop) {
        while (w.pausing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::shared_lock<std::shared_mutex> calling(w.calls_mu);
        const size_t op = rng() % ops;
        const int slot = 1 + static_cast<int>(rng() % kCameras);
        const int k = 1 + static_cast<int>(rng() % 999);
        std::string what;  // a problem found
        bool failed = false;
        std::memset(text, 0, sizeof text);
        int v = -7;
        int v2 = -7;
        ++w.calls;
        if (op < table.size()) {
            const rig::TableExport& g = table[op];
            const int code = g.row->code;
            int rc = 0;
            switch (g.row->shape) {
                case CmdShape::SetFixed:
                    rc = g.set_fixed(slot);
                    break;
                case CmdShape::SetValue:
                    rc = g.set_value(slot, value_for(slot, k));
                    break;
                case CmdShape::GetNumber:
                    rc = g.get_number(slot, &v);
                    if (rc == 0 && !a_camera_number(v, code)) {
                        what = "answer " + std::to_string(v);
                    }
                    break;
                case CmdShape::GetString:
                    rc = g.get_string(slot, text);
                    if (rc == 0 ? !some_camera([&](int c) { return text == text_of(c, code); })
                                : text[0] != '\0') {
                        what = std::string("text \"") + text + "\"";
                    }
                    break;
                case CmdShape::Custom:
                    break;
            }
            failed = rc != 0;
            if (!in(rc, {0, -1, -2, -99})) {
                what = "result " + std::to_string(rc);
            }
            if (!what.empty()) {
                w.problem(std::string(g.name) + " slot " + std::to_string(slot) + ": " + what);
            }
            if (failed) {
                ++w.failed_calls;
            }
            continue;
        }
        const Op o = static_cast<Op>(op - table.size());
        int rc = 0;
        switch (o) {
            case Op::SetExposure:
                rc = usb_cam_set_exposure_param(slot, value_for(slot, k), value_for(slot, k));
                if (rc != 0) {
                    what = "always 0, got " + std::to_string(rc);
                }
                break;
            case Op::GetExposure:
                rc = usb_cam_get_exposure_param(slot, &v, &v2);
                failed = v == -7 || v2 == -7;
                if (rc != 0 || (v != -7 && !a_camera_number(v, CMD_GET_EXPOSURE_1)) ||
                    (v2 != -7 && !a_camera_number(v2, CMD_GET_EXPOSURE_2))) {
                    what = "exposure " + std::to_string(rc) + ": " + std::to_string(v) + "," +
                           std::to_string(v2);
                }
                break;
            case Op::PrepareImg:
                rc = usb_cam_set_prepare_img(slot, k, 1, 2);
                break;
            case Op::CleanAll:
                rc = usb_cam_set_clean_img_all(slot);
                break;
            case Op::Clean:
                rc = usb_cam_set_clean_img(slot, k);
                break;
            case Op::CleanIdxCnt:
                rc = usb_cam_set_clean_img_idx_cnt(slot, k, 2);
                break;
            case Op::Package:
                rc = usb_cam_get_img_package(slot, buf.data());
                failed = rc <= 0;
                if (rc > 0) {
                    w.got_image(slot, buf.data() + 156, static_cast<size_t>(rc), "package");
                } else if (!in(rc, {0, -1})) {
                    what = "result " + std::to_string(rc);
                }
                break;
            case Op::Data:
                rc = usb_cam_get_img_data(slot, buf.data(), &v, text);
                failed = rc <= 0;
                if (rc > 0) {
                    const int from = w.got_image(slot, buf.data(), static_cast<size_t>(rc), "data");
                    const std::string name =
                        package_name(from, static_cast<int>(get_le32(&buf[4])));
                    if (v != rc || text != name.substr(0, 3) + "-" + name.substr(13)) {
                        what = "size " + std::to_string(v) + " name " + text;
                    }
                } else if (!in(rc, {0, -1})) {
                    what = "result " + std::to_string(rc);
                }
                break;
            case Op::File: {
                rc = usb_cam_get_img_file(slot, dir.c_str(), text);
                failed = rc <= 0;
                if (rc > 0) {
                    // "P<camera>_<serial>.JPG" in "SOAK<camera>DIR"
                    const std::string sub = std::string("SOAK") + text[1] + "DIR";
                    const std::string path = dir + "/" + sub + "/" + text;
                    const std::vector<uint8_t> got = read_bytes(path);
                    w.got_image(slot, got.data(), got.size(), "file " + path);
                    if (rc != static_cast<int>(156 + got.size())) {
                        what = "result " + std::to_string(rc) + " for " + path;
                    }
                    std::remove(path.c_str());
                } else if (!in(rc, {0, -1, -2, -3})) {
                    what = "result " + std::to_string(rc);
                }
                break;
            }
            case Op::Header:
                rc = usb_cam_parse_img_header(header_pkg.data(), &v, &v2, text);
                if (rc != v2 || v != 156 || std::string(text) != "PIC_000001.JPG") {
                    what = "header";
                }
                break;
            case Op::Dir: {
                std::vector<int> items(kEntries + 2, -7);
                rc = usb_cam_get_img_dir_info(slot, &v, items.data());
                failed = rc != 0;
                const auto listed = [&](int c) {
                    const std::vector<int> want = sorted_entries(c);
                    return std::equal(want.begin(), want.end(), items.begin());
                };
                if (rc == 0 ? v != kEntries || !some_camera(listed) : rc != -1) {
                    what = "listing " + std::to_string(rc) + " count " + std::to_string(v);
                }
                if (items[kEntries] != -7) {
                    what = "wrote past the entries";
                }
                break;
            }
            case Op::Log: {
                const std::string path = dir + "/log.bin";
                rc = usb_cam_get_log_file(slot, path.c_str());
                failed = rc != 0;
                const std::vector<uint8_t> got =
                    rc == 0 ? read_bytes(path) : std::vector<uint8_t>{};
                if (rc == 0 ? !some_camera([&](int c) { return got == log_bytes(c); })
                            : !in(rc, {-1, -3, -4})) {
                    what = "log " + std::to_string(rc);
                }
                break;
            }
            case Op::Liveview:
                rc = usb_cam_get_liveview_frame(slot, buf.data(), &v);
                failed = v == 0;
                if (rc != 0 || (v != 0 && !some_camera([&](int c) {
                                    return static_cast<size_t>(v) == w.bmp[c].size() &&
                                           std::equal(w.bmp[c].begin(), w.bmp[c].end(),
                                                      buf.begin());
                                }))) {
                    what = "frame " + std::to_string(rc) + " length " + std::to_string(v);
                }
                break;
            case Op::Check:
                rc = usb_cam_check_upgrade(slot, w.fw_dir[slot].c_str(), "fw.bin");
                failed = rc != 1;
                if (!in(rc, {0, 1})) {
                    what = "verdict " + std::to_string(rc);
                }
                break;
            case Op::Upgrade:
            case Op::Push: {
                const std::string name = "t" + std::to_string(t) + "_" + std::to_string(pushes);
                const std::vector<uint8_t> bytes = push_bytes(t, pushes++);
                write_bytes(dir + "/" + name, bytes);
                if (o == Op::Upgrade) {
                    rc = usb_cam_system_upgrade(slot, dir.c_str(), name.c_str());
                    failed = rc != 0;
                    if (!in(rc, {0, -1})) {
                        what = "result " + std::to_string(rc);
                    }
                    break;
                }
                rc = usb_cam_push_file(slot, dir.c_str(), name.c_str(), nullptr, nullptr);
                failed = rc != USB_CAM_OK;
                if (!in(rc, {USB_CAM_OK, USB_CAM_E_NO_CAMERA, USB_CAM_E_TRANSFER})) {
                    what = "result " + std::to_string(rc);
                } else if (rc == USB_CAM_OK) {
                    bool whole = false;
                    for (const auto& cam : w.cams) {
                        for (const sim::FilePush& p : cam->pushes()) {
                            whole = whole || (p.name == name && p.complete && p.data == bytes);
                        }
                    }
                    if (!whole) {
                        what = name + " reported whole, not received whole";
                    }
                }
                break;
            }
            case Op::Scan: {
                int slots[5] = {-7, -7, -7, -7, -7};
                rc = usb_cam_scan_devices(slots);
                bool ok = rc >= 0 && rc <= kCameras;
                for (int i = 0; ok && i < 5; ++i) {
                    ok = i < rc
                             ? slots[i] >= 1 && slots[i] <= 5 && (i == 0 || slots[i] > slots[i - 1])
                             : slots[i] == 0 || (rc == 0 && slots[i] == -7);
                }
                if (!ok) {
                    what = "scan " + std::to_string(rc);
                }
                break;
            }
            case Op::Level:
                rc = usb_cam_set_debug_level(0);
                if (rc != 0) {
                    what = "level " + std::to_string(rc);
                }
                break;
            case Op::Version:
                if (usb_cam_get_version() <= 0) {
                    what = "version";
                }
                break;
            case Op::LastError:
                usb_cam_get_version();  // clears this thread's reason, and cannot fail
                if (usb_cam_last_error(text, sizeof text) != 0) {
                    what = "the last call (a version query) failed: " + std::string(text);
                }
                break;
            case Op::LogCallback:
                if (usb_cam_set_log_callback(nullptr, nullptr) != USB_CAM_OK) {
                    what = "log callback";
                }
                break;
            case Op::Count:
                break;
        }
        if (o == Op::PrepareImg || o == Op::CleanAll || o == Op::Clean || o == Op::CleanIdxCnt) {
            failed = rc != 0;
            if (!in(rc, {0, -1, -2, -99})) {
                what = "result " + std::to_string(rc);
            }
        }
        if (failed) {
            ++w.failed_calls;
        }
        if (!what.empty()) {
            w.problem("thread " + std::to_string(t) + ": op " +
                      std::to_string(static_cast<int>(o)) + " slot " + std::to_string(slot) + ": " +
                      what);
        }
    }
    std::filesystem::remove_all(dir);
}

// The ninth thread: pulls a random camera out or puts it back, tops the packages up, rescans.
void churn(World& w, unsigned seed) {
    std::mt19937 rng(seed);
    bool plugged[kCameras + 1] = {false, true, true, true, true, true};
    int plugs = 0;  // on this bus, since the first five
    while (!w.stop) {
        const int slot = 1 + static_cast<int>(rng() % kCameras);
        sim::VirtualCamera& c = *w.cams[static_cast<size_t>(slot - 1)];
        {
            // The emulation cannot pull a device out under an ioctl in flight (its socket goes
            // and the preload library ends the process), so the bus changes between calls; the
            // cut in the middle of a call comes from the fault below.
            std::unique_lock<std::shared_mutex> alone = w.alone();
            if (plugged[slot]) {
                w.bus->unplug(c);
            } else {
                w.bus->add(c);
                ++plugs;
            }
        }
        plugged[slot] = !plugged[slot];
        // Another camera drops off or comes back as the wire sees it, whatever call is running:
        // opens and transfers fail with NO_DEVICE from the next one on.
        sim::VirtualCamera& other = *w.cams[rng() % kCameras];
        if (other.armed_faults() != 0) {
            other.clear_faults();
        } else if (rng() % 2 == 0) {
            other.inject(sim::Fault::unplugged());
        }
        w.top_up();
        int slots[5] = {};
        const int n = usb_cam_scan_devices(slots);
        const int present = static_cast<int>(std::count(plugged + 1, plugged + 1 + kCameras, true));
        if (n < 0 || n > present) {
            w.problem("a rescan found " + std::to_string(n) + " cameras of the " +
                      std::to_string(present) + " plugged in");
        }
        ++w.churns;
        if (w.churns % 50 == 0) {
            // The cameras' records are not needed here; kept, they would grow without end.
            std::unique_lock<std::shared_mutex> alone = w.alone();
            for (auto& cam : w.cams) {
                cam->clear_record();
                cam->clear_pushes();
            }
        }
        if (plugs >= kPlugsPerBus) {
            // The emulated bus hands out each of its 126 addresses once: a new bus, the library
            // started again over it, every camera plugged in.
            std::unique_lock<std::shared_mutex> alone = w.alone();
            usb_cam_func_exit();
            w.bus.reset();
            w.bus = std::make_unique<sim::Bus>();
            for (int s = 1; s <= kCameras; ++s) {
                w.cams[static_cast<size_t>(s - 1)]->clear_faults();
                w.bus->add(*w.cams[static_cast<size_t>(s - 1)]);
                plugged[s] = true;
            }
            w.set_root();
            const int init = usb_cam_func_init();
            const int found = usb_cam_scan_devices(nullptr);
            if (init != 0 || found != kCameras) {
                w.problem("on a new bus: init " + std::to_string(init) + ", scan " +
                          std::to_string(found));
            }
            plugs = 0;
            ++w.buses;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
    }
    for (int s = 1; s <= kCameras; ++s) {
        w.cams[static_cast<size_t>(s - 1)]->clear_faults();
        if (!plugged[s]) {
            w.bus->add(*w.cams[static_cast<size_t>(s - 1)]);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 1.0;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 1;
    // The library's mode, kept across every init of the run: serial (the default) or per_camera.
    const std::string mode = argc > 3 ? argv[3] : "serial";
    if ((mode != "serial" && mode != "per_camera") ||
        usb_cam_set_concurrency(mode == "per_camera" ? USB_CAM_PER_CAMERA : USB_CAM_SERIAL) !=
            USB_CAM_OK) {
        std::fprintf(stderr, "soak: mode %s: serial or per_camera\n", mode.c_str());
        return 2;
    }
    std::printf("soak: %s mode\n", mode.c_str());
    auto w = std::make_unique<World>();
    for (int slot = 1; slot <= kCameras; ++slot) {
        auto c = std::make_unique<sim::VirtualCamera>();
        c->set_slot_number(slot);
        for (const rig::TableExport& g : rig::table_exports()) {
            if (g.row->shape == CmdShape::GetNumber) {
                c->set_number(g.row->code, number_of(slot, g.row->code));
            } else if (g.row->shape == CmdShape::GetString) {
                const std::string s = text_of(slot, g.row->code);
                sim::Payload p{};
                std::memcpy(p.data(), s.data(), s.size());
                c->set_payload_answer(g.row->code, p);
            }
        }
        c->set_number(CMD_GET_EXPOSURE_1, value_for(slot, 0));
        c->set_number(CMD_GET_EXPOSURE_2, value_for(slot, 0));
        c->set_dir_entries(entries(slot));
        c->set_log(log_bytes(slot));
        std::mt19937 pixels(static_cast<unsigned>(slot));
        std::vector<uint8_t> luma(64 * 48);
        std::vector<uint8_t> chroma(64 * 48 / 2);
        for (auto& b : luma) {
            b = static_cast<uint8_t>(pixels());
        }
        for (auto& b : chroma) {
            b = static_cast<uint8_t>(pixels());
        }
        c->set_liveview_frame(sim::build_liveview_frame(64, 48, luma, chroma));
        c->set_recording(false);
        w->bus->add(*c);
        w->cams.push_back(std::move(c));
        char fw_template[] = "/tmp/usbcam-soakfw-XXXXXX";
        w->fw_dir[slot] = mkdtemp(fw_template);
        write_bytes(w->fw_dir[slot] + "/fw.bin", firmware(slot));
    }
    w->top_up();
    w->set_root();
    if (usb_cam_func_init() != 0 || usb_cam_scan_devices(nullptr) != kCameras) {
        std::fprintf(stderr, "soak: the five cameras were not found\n");
        return 1;
    }
    // Each camera's frame, taken alone before the churn starts: what every frame must be after.
    for (int slot = 1; slot <= kCameras; ++slot) {
        std::vector<uint8_t> bmp(921654);
        int len = 0;
        usb_cam_get_liveview_frame(slot, bmp.data(), &len);
        bmp.resize(static_cast<size_t>(len));
        w->bmp[slot] = bmp;
    }
    std::printf("soak: %.1f minutes, seed %u, %d cameras, %d threads and one unplugging\n", minutes,
                seed, kCameras, kWorkers);
    std::fflush(stdout);

    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t) {
        threads.emplace_back(worker, std::ref(*w), t, seed * 1000 + static_cast<unsigned>(t));
    }
    threads.emplace_back(churn, std::ref(*w), seed * 1000 + 999);

    const auto start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double, std::ratio<60>>(minutes));
    std::vector<long> rss;
    for (int minute = 1; Clock::now() < end; ++minute) {
        const Clock::time_point mark = std::min(end, start + std::chrono::minutes(minute));
        while (Clock::now() < mark) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        rss.push_back(rss_kib());
        std::printf(
            "minute %d: rss %ld KiB, %ld calls (%ld failed as documented), %ld images, "
            "%ld unplugs/replugs, bus %ld\n",
            minute, rss.back(), w->calls.load(), w->failed_calls.load(), w->images.load(),
            w->churns.load(), w->buses.load());
        std::fflush(stdout);
    }
    w->stop = true;
    for (auto& th : threads) {
        th.join();
    }

    // Every camera back: the library finds them all again, and nothing is left held.
    int found = 0;
    for (int tries = 0; tries < 100 && found != kCameras; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        found = usb_cam_scan_devices(nullptr);
    }
    if (found != kCameras) {
        w->problem("with every camera back a rescan finds " + std::to_string(found));
    }
    if (!w->bus->settle(30000)) {
        w->problem("closes never reached the cameras");
    }
    const int open = descriptors_on(w->root);
    if (open != 0) {
        w->problem(std::to_string(open) + " handles left open on the device nodes");
    }
    for (int slot = 1; slot <= kCameras; ++slot) {
        if (w->cams[static_cast<size_t>(slot - 1)]->counters().current_claims != 0) {
            w->problem("camera " + std::to_string(slot) + " still claimed");
        }
    }
    usb_cam_func_exit();
    if (rss.size() >= 3) {
        std::printf("rss: minute 2 %ld KiB, last %ld KiB (%+.1f%%)\n", rss[1], rss.back(),
                    100.0 * static_cast<double>(rss.back() - rss[1]) / static_cast<double>(rss[1]));
    }
    for (const std::string& p : w->problems) {
        std::printf("PROBLEM: %s\n", p.c_str());
    }
    std::printf("soak: %s: %ld calls, %ld documented failures, %ld images, %ld unplugs/replugs\n",
                w->problems.empty() ? "passed" : "FAILED", w->calls.load(), w->failed_calls.load(),
                w->images.load(), w->churns.load());
    for (int slot = 1; slot <= kCameras; ++slot) {
        std::filesystem::remove_all(w->fw_dir[slot]);
    }
    const bool passed = w->problems.empty();
    w.reset();  // the bus goes after libusb's context, as it must
    return passed ? 0 : 1;
}
