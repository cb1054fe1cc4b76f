// Every camera at once, measured against the serial library. Four figures, each over several
// runs (median [min-max]), each ratio taken within one run so a drift of the machine falls on
// both sides alike:
//   trigger  five cameras on the emulated bus through the real libusb, 50 triggers: the spread
//            of the capture requests as the cameras received them, usb_cam_capture_slots against
//            five usb_cam_set_capture in a row;
//   pull     five virtual cameras x 20 images of 5 MiB on links of 40 MB/s
//            (usb_cam_set_virtual_link_rate), one thread per camera: per-camera mode against
//            serial mode, the aggregate rate and the resident set;
//   pull-usb the same pull (8 images a camera) on the emulated bus through the real libusb, and
//            the heap allocations per download on the calling threads once each slot was used;
//   mosaic   live view of five virtual cameras, one thread per camera: frames a second per
//            camera in each mode;
//   armed    five cameras on the emulated bus, 20 fires a run at an instant 30 ms ahead: the fire
//            offset (when each camera received its request, minus the instant, on this
//            computer's clock) and the spread, usb_cam_capture_slots_at (armed ahead) against
//            waiting for the instant and then calling usb_cam_capture_slots (open and claim
//            after the instant), in serial and per-camera mode.
// Usage: concurrency_sim_bench [--runs N] [trigger|pull|pull-usb|mosaic|armed ...]
#include "alloc_counter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "protocol/cmd_block.h"
#include "core/test_access.h"
#include "bench_camera.h"
#include "virtual/camera.h"
#include "virtual/tap.h"
#include "sim/transport/umockdev/umockdev_bus.h"
#include "usb_cam.h"

namespace {

using namespace usb_cam;
using clock_type = std::chrono::steady_clock;

constexpr int kCameras = 5;
constexpr size_t kImage = 5u << 20;
constexpr int kHeader = 156;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// "median [min-max]" of the values.
std::string summary(std::vector<double> v, const char* format) {
    std::sort(v.begin(), v.end());
    const double median =
        v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    char out[160];
    char a[40], b[40], c[40];
    std::snprintf(a, sizeof a, format, median);
    std::snprintf(b, sizeof b, format, v.front());
    std::snprintf(c, sizeof c, format, v.back());
    std::snprintf(out, sizeof out, "%s [%s-%s]", a, b, c);
    return out;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The peak resident set of this process, in KiB.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// Runs fn in a child process of its own, so that its peak resident set is its own and no
// earlier run's heap is reused; fn's two numbers come back through a pipe (-1 when it failed).
template <typename F>
bool in_child(F&& fn, double* a, long* b) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        double out[2] = {-1, -1};
        out[0] = fn();
        out[1] = static_cast<double>(peak_rss_kib());
        const ssize_t n = write(fds[1], out, sizeof out);
        _exit(n == static_cast<ssize_t>(sizeof out) ? 0 : 1);
    }
    close(fds[1]);
    double in[2] = {-1, -1};
    const ssize_t n = pid > 0 ? read(fds[0], in, sizeof in) : -1;
    close(fds[0]);
    int status = 0;
    if (pid > 0) {
        waitpid(pid, &status, 0);
    }
    *a = in[0];
    *b = static_cast<long>(in[1]);
    return n == static_cast<ssize_t>(sizeof in) && in[0] >= 0;
}

bool set_mode(int mode) {
    return usb_cam_set_concurrency(mode) == USB_CAM_OK;
}

// ---- trigger ----

// Microseconds since the epoch on this computer's clock, the clock of a fire instant.
int64_t epoch_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A probe that notes when each capture request reached it (on the steady clock and on the clock
// of a fire instant), and does nothing more: the protocol's camera (virtual/camera.h), not the
// lifelike one. The lifelike camera's own work on a capture (the picture taken, the counts and
// directory published) falls between the cameras' arrivals and measurably widens the spread
// these figures give the library.
class StampCamera : public sim::VirtualCamera {
  public:
    sim::XferResult bulk_out(uint8_t ep, const uint8_t* data, size_t len) override {
        if (len == static_cast<size_t>(CMD_BLOCK_SIZE) &&
            get_le32s(data + CMD_OFF_COMMAND) == CMD_SET_CAPTURE) {
            stamp_ = clock_type::now();
            wall_ = epoch_now_us();
        }
        return VirtualCamera::bulk_out(ep, data, len);
    }
    clock_type::time_point stamp() const { return stamp_; }
    int64_t wall() const { return wall_; }

  private:
    std::atomic<clock_type::time_point> stamp_{};
    std::atomic<int64_t> wall_{0};
};

double spread_us(const std::vector<std::unique_ptr<StampCamera>>& cams) {
    auto lo = cams[0]->stamp();
    auto hi = lo;
    for (const auto& c : cams) {
        lo = std::min(lo, c->stamp());
        hi = std::max(hi, c->stamp());
    }
    return std::chrono::duration<double, std::micro>(hi - lo).count();
}

// Five stamping cameras, numbered 1 to 5, on an emulated bus of their own.
std::unique_ptr<sim::Bus> stamp_cameras(std::vector<std::unique_ptr<StampCamera>>& cams) {
    auto bus = std::make_unique<sim::Bus>();
    for (int i = 1; i <= kCameras; ++i) {
        cams.push_back(std::make_unique<StampCamera>());
        cams.back()->set_slot_number(i);
        cams.back()->set_recording(false);
        bus->add(*cams.back());
    }
    return bus;
}

bool bench_trigger(int runs) {
    std::vector<std::unique_ptr<StampCamera>> cams;
    auto bus = stamp_cameras(cams);
    if (!set_mode(USB_CAM_SERIAL) || usb_cam_func_init() != 0 ||
        usb_cam_scan_devices(nullptr) != kCameras) {
        std::fprintf(stderr, "trigger: the cameras did not start\n");
        return false;
    }
    const int slots[kCameras] = {1, 2, 3, 4, 5};
    std::vector<double> together, in_a_row, ratio, reported;
    for (int r = 0; r < runs; ++r) {
        std::vector<double> a, b, s;
        for (int i = 0; i < 50; ++i) {
            int results[kCameras];
            usb_cam_int64 sent[kCameras];
            if (usb_cam_capture_slots(slots, kCameras, results, sent) != kCameras) {
                std::fprintf(stderr, "trigger: a camera did not answer\n");
                return false;
            }
            a.push_back(spread_us(cams));
            s.push_back(static_cast<double>(*std::max_element(sent, sent + kCameras)));
            for (int slot : slots) {
                if (usb_cam_set_capture(slot) != 0) {
                    std::fprintf(stderr, "trigger: set_capture(%d) failed\n", slot);
                    return false;
                }
            }
            b.push_back(spread_us(cams));
        }
        together.push_back(median_of(a));
        in_a_row.push_back(median_of(b));
        reported.push_back(median_of(s));
        ratio.push_back(median_of(a) / median_of(b));
    }
    usb_cam_func_exit();
    bus.reset();
    std::printf(
        "trigger, 5 cameras on the emulated bus, 50 triggers a run, %d runs "
        "(spread as the cameras received the requests, median of each run):\n",
        runs);
    std::printf("  usb_cam_capture_slots      %s us (its own sent_us: %s us)\n",
                summary(together, "%.0f").c_str(), summary(reported, "%.0f").c_str());
    std::printf("  5 x usb_cam_set_capture    %s us\n", summary(in_a_row, "%.0f").c_str());
    std::printf("  ratio                      %s\n", summary(ratio, "%.3f").c_str());
    return true;
}

// ---- armed: the fire at an instant ----

// Waits for the instant on this computer's clock as a caller without arming does: sleeps to
// 2 ms before it, then reads the clock.
void wait_for_instant(int64_t at) {
    const int64_t early = at - epoch_now_us();
    if (early > 3000) {
        std::this_thread::sleep_for(std::chrono::microseconds(early - 2000));
    }
    while (epoch_now_us() < at) {
    }
}

bool bench_armed(int runs) {
    constexpr int kFires = 20;
    constexpr int64_t kAheadUs = 30000;
    std::vector<std::unique_ptr<StampCamera>> cams;
    auto bus = stamp_cameras(cams);
    const int slots[kCameras] = {1, 2, 3, 4, 5};
    std::printf(
        "armed, 5 cameras on the emulated bus, %d fires a run at an instant %lld ms ahead, %d "
        "runs (median of each run; offsets as the cameras received the requests):\n",
        kFires, static_cast<long long>(kAheadUs / 1000), runs);
    for (int mode : {USB_CAM_SERIAL, USB_CAM_PER_CAMERA}) {
        if (!set_mode(mode) || usb_cam_func_init() != 0 ||
            usb_cam_scan_devices(nullptr) != kCameras) {
            std::fprintf(stderr, "armed: the cameras did not start\n");
            return false;
        }
        // [armed?]: the first camera's offset, the last one's, the spread; the library's own
        std::vector<double> first[2], last[2], spread[2], told_first, told_last;
        for (int r = 0; r < runs; ++r) {
            std::vector<double> f[2], l[2], sp[2], tf, tl;
            for (int i = 0; i < kFires; ++i) {
                for (int armed = 0; armed < 2; ++armed) {
                    int results[kCameras];
                    usb_cam_int64 offset[kCameras];
                    const int64_t at = epoch_now_us() + kAheadUs;
                    int answered = 0;
                    if (armed != 0) {
                        answered = usb_cam_capture_slots_at(slots, kCameras, results, offset, at);
                    } else {
                        wait_for_instant(at);
                        answered = usb_cam_capture_slots(slots, kCameras, results, offset);
                    }
                    if (answered != kCameras) {
                        std::fprintf(stderr, "armed: a camera did not answer\n");
                        return false;
                    }
                    int64_t lo = cams[0]->wall();
                    int64_t hi = lo;
                    for (const auto& c : cams) {
                        lo = std::min(lo, c->wall());
                        hi = std::max(hi, c->wall());
                    }
                    f[armed].push_back(static_cast<double>(lo - at));
                    l[armed].push_back(static_cast<double>(hi - at));
                    sp[armed].push_back(spread_us(cams));
                    if (armed != 0) {
                        tf.push_back(
                            static_cast<double>(*std::min_element(offset, offset + kCameras)));
                        tl.push_back(
                            static_cast<double>(*std::max_element(offset, offset + kCameras)));
                    }
                }
            }
            for (int armed = 0; armed < 2; ++armed) {
                first[armed].push_back(median_of(f[armed]));
                last[armed].push_back(median_of(l[armed]));
                spread[armed].push_back(median_of(sp[armed]));
            }
            told_first.push_back(median_of(tf));
            told_last.push_back(median_of(tl));
        }
        usb_cam_func_exit();
        std::printf("  %s mode\n", mode == USB_CAM_SERIAL ? "serial" : "per-camera");
        for (int armed = 1; armed >= 0; --armed) {
            std::printf("    %-40s first camera %s us, last %s us, spread %s us\n",
                        armed != 0 ? "usb_cam_capture_slots_at (armed ahead)"
                                   : "wait, then usb_cam_capture_slots",
                        summary(first[armed], "%.0f").c_str(), summary(last[armed], "%.0f").c_str(),
                        summary(spread[armed], "%.0f").c_str());
        }
        std::printf("    %-40s first camera %s us, last %s us\n",
                    "the armed trigger's own offset_us (completions)",
                    summary(told_first, "%.0f").c_str(), summary(told_last, "%.0f").c_str());
    }
    bus.reset();
    return true;
}

// ---- pull on virtual cameras ----

// Five folders of `images` JPEG-shaped files of 5 MiB each.
std::string make_folders(int images) {
    const std::string root =
        (std::filesystem::temp_directory_path() / ("usb_cam_bench_" + std::to_string(getpid())))
            .string();
    std::mt19937 rng(7);
    std::vector<char> bytes(kImage);
    for (int cam = 1; cam <= kCameras; ++cam) {
        const std::string dir = root + "/" + std::to_string(cam);
        std::filesystem::create_directories(dir);
        for (int i = 0; i < images; ++i) {
            for (auto& b : bytes) {
                b = static_cast<char>(rng());
            }
            bytes[0] = '\xFF';
            bytes[1] = '\xD8';
            bytes[kImage - 2] = '\xFF';
            bytes[kImage - 1] = '\xD9';
            char name[32];
            std::snprintf(name, sizeof name, "/IMG_%04d.jpg", i + 1);
            std::ofstream(dir + name, std::ios::binary).write(bytes.data(), bytes.size());
        }
    }
    return root;
}

// One thread per camera, each downloading `images` packages; the seconds it took, or -1.
double pull_all(int images) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    const auto t0 = clock_type::now();
    for (int slot = 1; slot <= kCameras; ++slot) {
        threads.emplace_back([&, slot] {
            // Room for the largest package; only the pages a package fills become resident.
            std::unique_ptr<unsigned char[]> pkg(new unsigned char[DATA_CAPACITY]);
            for (int i = 0; i < images; ++i) {
                if (usb_cam_get_img_package(slot, pkg.get()) != static_cast<int>(kImage) ||
                    pkg[kHeader] != 0xFF || pkg[kHeader + 1] != 0xD8) {
                    failed = true;
                    return;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const double took = seconds_since(t0);
    return failed ? -1 : took;
}

bool start_virtual(int mode, const std::string& dir, int mbps) {
    return set_mode(mode) &&
           usb_cam_use_virtual_cameras(kCameras, dir.empty() ? nullptr : dir.c_str()) ==
               USB_CAM_OK &&
           usb_cam_set_virtual_link_rate(mbps) == USB_CAM_OK && usb_cam_func_init() == 0 &&
           usb_cam_scan_devices(nullptr) == kCameras;
}

bool bench_pull(int runs) {
    constexpr int kImages = 20;
    constexpr int kMbps = 40;
    const std::string dir = make_folders(kImages);
    std::vector<double> serial_s, per_s, ratio, rate, rss;
    for (int r = 0; r < runs; ++r) {
        double t[2] = {};
        long rss_kib[2] = {};
        for (int mode : {USB_CAM_SERIAL, USB_CAM_PER_CAMERA}) {
            const bool ok = in_child(
                [&] {
                    if (!start_virtual(mode, dir, kMbps)) {
                        return -1.0;
                    }
                    const double took = pull_all(kImages);
                    usb_cam_func_exit();
                    return took;
                },
                &t[mode], &rss_kib[mode]);
            if (!ok) {
                std::fprintf(stderr, "pull: the cameras did not start or a download failed\n");
                return false;
            }
        }
        const long rss_per = rss_kib[1];
        serial_s.push_back(t[0]);
        per_s.push_back(t[1]);
        ratio.push_back(t[1] / t[0]);
        rate.push_back(kCameras * kImages * static_cast<double>(kImage + kHeader) / 1e6 / t[1]);
        rss.push_back(rss_per / 1024.0);
    }
    usb_cam_use_virtual_cameras(0, nullptr);
    std::filesystem::remove_all(dir);
    std::printf(
        "pull, 5 virtual cameras x 20 images of 5 MiB, links of %d MB/s, one thread per "
        "camera, %d runs:\n",
        kMbps, runs);
    std::printf("  serial mode                %s s\n", summary(serial_s, "%.2f").c_str());
    std::printf("  per-camera mode            %s s\n", summary(per_s, "%.2f").c_str());
    std::printf("  ratio                      %s\n", summary(ratio, "%.3f").c_str());
    std::printf("  aggregate (per-camera)     %s MB/s (ideal %d)\n", summary(rate, "%.1f").c_str(),
                kCameras * kMbps);
    std::printf(
        "  peak resident set          %s MiB (per-camera mode, the whole process with its "
        "virtual cameras; bound %d)\n",
        summary(rss, "%.0f").c_str(), kCameras * 28 + 32);
    return true;
}

// ---- pull on the emulated bus ----

bool bench_pull_usb(int runs) {
    constexpr int kImages = 8;
    std::vector<std::unique_ptr<usb_cam::LifelikeCamera>> cams;
    auto bus = std::make_unique<sim::Bus>();
    std::vector<uint8_t> image(kImage);
    std::mt19937 rng(11);
    for (auto& b : image) {
        b = static_cast<uint8_t>(rng());
    }
    image[0] = 0xFF;
    image[1] = 0xD8;
    for (int i = 1; i <= kCameras; ++i) {
        cams.push_back(std::make_unique<usb_cam::LifelikeCamera>(bench_camera(i)));
        bus->add(*cams.back());
    }
    auto stock = [&] {
        for (auto& c : cams) {
            for (int i = 0; i < kImages; ++i) {
                c->push_package("100IMAGE/PIC_0001.JPG", image);
            }
        }
    };
    std::vector<double> serial_s, per_s, ratio;
    long allocs[2] = {};
    long calls[2] = {};
    for (int r = 0; r < runs; ++r) {
        double t[2] = {};
        for (int mode : {USB_CAM_SERIAL, USB_CAM_PER_CAMERA}) {
            stock();
            if (!set_mode(mode) || usb_cam_func_init() != 0 ||
                usb_cam_scan_devices(nullptr) != kCameras) {
                std::fprintf(stderr, "pull-usb: the cameras did not start\n");
                return false;
            }
            std::atomic<bool> failed{false};
            std::atomic<long> news{0};
            std::vector<std::thread> threads;
            const auto t0 = clock_type::now();
            for (int slot = 1; slot <= kCameras; ++slot) {
                threads.emplace_back([&, slot] {
                    std::unique_ptr<unsigned char[]> pkg(new unsigned char[DATA_CAPACITY]);
                    long before = 0;
                    for (int i = 0; i < kImages; ++i) {
                        if (i == 1) {
                            before = g_news;  // the slot's first use is behind it
                        }
                        if (usb_cam_get_img_package(slot, pkg.get()) != static_cast<int>(kImage)) {
                            failed = true;
                            return;
                        }
                    }
                    news += g_news - before;
                });
            }
            for (auto& th : threads) {
                th.join();
            }
            t[mode] = seconds_since(t0);
            allocs[mode] += news;
            calls[mode] += kCameras * (kImages - 1);
            usb_cam_func_exit();
            if (failed) {
                std::fprintf(stderr, "pull-usb: a download failed\n");
                return false;
            }
        }
        serial_s.push_back(t[0]);
        per_s.push_back(t[1]);
        ratio.push_back(t[1] / t[0]);
    }
    bus.reset();
    std::printf(
        "pull-usb, 5 cameras x %d images of 5 MiB on the emulated bus through libusb, "
        "one thread per camera, %d runs (%u cores):\n",
        kImages, runs, std::thread::hardware_concurrency());
    std::printf("  serial mode                %s s\n", summary(serial_s, "%.2f").c_str());
    std::printf("  per-camera mode            %s s\n", summary(per_s, "%.2f").c_str());
    std::printf("  ratio                      %s\n", summary(ratio, "%.3f").c_str());
    std::printf(
        "  heap allocations a call    serial %.2f, per-camera %.2f (after each slot's "
        "first use)\n",
        static_cast<double>(allocs[0]) / calls[0], static_cast<double>(allocs[1]) / calls[1]);
    return true;
}

// ---- mosaic ----

bool bench_mosaic(int runs) {
    std::vector<double> fps[2];
    for (int r = 0; r < runs; ++r) {
        for (int mode : {USB_CAM_SERIAL, USB_CAM_PER_CAMERA}) {
            if (!start_virtual(mode, "", 0)) {
                std::fprintf(stderr, "mosaic: the virtual cameras did not start\n");
                return false;
            }
            std::atomic<long> frames{0};
            std::atomic<bool> stop{false};
            std::atomic<bool> failed{false};
            std::vector<std::thread> threads;
            for (int slot = 1; slot <= kCameras; ++slot) {
                threads.emplace_back([&, slot] {
                    std::vector<unsigned char> bmp(USB_CAM_BMP_CAPACITY);
                    while (!stop) {
                        int len = 0;
                        if (usb_cam_get_liveview_frame(slot, bmp.data(), &len) != 0 || len <= 0) {
                            failed = true;
                            return;
                        }
                        ++frames;
                    }
                });
            }
            const auto t0 = clock_type::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            stop = true;
            for (auto& t : threads) {
                t.join();
            }
            const double took = seconds_since(t0);
            usb_cam_func_exit();
            if (failed) {
                std::fprintf(stderr, "mosaic: a frame failed\n");
                return false;
            }
            fps[mode].push_back(static_cast<double>(frames) / kCameras / took);
        }
    }
    usb_cam_use_virtual_cameras(0, nullptr);
    std::vector<double> ratio;
    for (size_t i = 0; i < fps[0].size(); ++i) {
        ratio.push_back(fps[1][i] / fps[0][i]);
    }
    std::printf(
        "mosaic, live view of 5 virtual cameras, one thread per camera, %d runs "
        "(frames a second per camera):\n",
        runs);
    std::printf("  serial mode                %s\n", summary(fps[0], "%.0f").c_str());
    std::printf("  per-camera mode            %s\n", summary(fps[1], "%.0f").c_str());
    std::printf("  ratio                      %s\n", summary(ratio, "%.2f").c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("TMPDIR", "/tmp", 0);  // umockdev's socket paths must stay short
    int runs = 5;
    std::vector<std::string> which;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            which.emplace_back(argv[i]);
        }
    }
    if (which.empty()) {
        which = {"trigger", "pull", "pull-usb", "mosaic", "armed"};
    }
    bool ok = true;
    for (const std::string& w : which) {
        if (w == "trigger") {
            ok = bench_trigger(runs) && ok;
        } else if (w == "pull") {
            ok = bench_pull(runs) && ok;
        } else if (w == "pull-usb") {
            ok = bench_pull_usb(runs) && ok;
        } else if (w == "mosaic") {
            ok = bench_mosaic(runs) && ok;
        } else if (w == "armed") {
            ok = bench_armed(runs) && ok;
        } else {
            std::fprintf(stderr, "unknown figure %s (trigger, pull, pull-usb, mosaic, armed)\n",
                         w.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    usb_cam_set_concurrency(USB_CAM_SERIAL);
    return ok ? 0 : 1;
}
