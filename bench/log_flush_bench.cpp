// What the log costs on standard output now that every line is flushed as it is written.
//
// BM_DownloadLog: one image (a virtual camera's 3.9 KiB sample, where the log weighs most) through
// usb_cam_get_img_data at level 0 and at level 3, in turn on every iteration, standard output sent
// to a file. Next to them, the lines one download writes at level 3, printed into the same file
// with and without a flush after each: the flush's own cost per download, and its share of the
// level-3 download. BM_FilteredLine: a line of level 3 while the level is 0, against an empty loop
// body: the guard alone (the line is never formatted, written or flushed; the file stays empty).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/cmd_block.h"
#include "api/instance.h"
#include "core/log.h"
#include "counter_reporter.h"
#include "usb_cam.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct Env {
    std::string out_path;
    int slot = 0;
    std::vector<unsigned char> data = std::vector<unsigned char>(usb_cam::DATA_CAPACITY);
};

Env* g_env = nullptr;

double seconds(clock_type::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Standard output goes to the file (emptied) while one of these lives; the console comes back.
class StdoutToFile {
  public:
    explicit StdoutToFile(const std::string& path) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;

  private:
    int saved_ = -1;
};

long file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

bool download(Env& e) {
    int size = 0;
    char name[USB_CAM_NAME_SIZE];
    const int got = usb_cam_get_img_data(e.slot, e.data.data(), &size, name);
    return got > 0 && got == size;  // the image size, 0 for nothing usable
}

void BM_DownloadLog(benchmark::State& state) {
    Env& e = *g_env;
    // The lines a level-3 download writes, caught once to replay them below.
    std::vector<std::string> lines;
    {
        const std::string caught = e.out_path + ".lines";
        {
            StdoutToFile to(caught);
            usb_cam_set_debug_level(3);
            download(e);
            usb_cam_set_debug_level(0);
        }
        std::FILE* f = std::fopen(caught.c_str(), "r");
        char buf[4096];
        while (f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr) {
            lines.emplace_back(buf);
        }
        if (f != nullptr) {
            std::fclose(f);
        }
        std::remove(caught.c_str());
    }
    if (lines.empty()) {
        state.SkipWithError("a level-3 download wrote no line");
        return;
    }
    double quiet = 0, loud = 0, plain = 0, flushed = 0;
    bool ok = true;
    {
        StdoutToFile to(e.out_path);
        for (auto _ : state) {
            usb_cam_set_debug_level(0);
            auto t0 = clock_type::now();
            ok &= download(e);
            auto t1 = clock_type::now();
            usb_cam_set_debug_level(3);
            ok &= download(e);
            auto t2 = clock_type::now();
            usb_cam_set_debug_level(0);
            for (const std::string& l : lines) {
                std::fputs(l.c_str(), stdout);
            }
            auto t3 = clock_type::now();
            for (const std::string& l : lines) {
                std::fputs(l.c_str(), stdout);
                std::fflush(stdout);
            }
            auto t4 = clock_type::now();
            std::fflush(stdout);  // what the first replay left buffered, outside the timing
            quiet += seconds(t1 - t0);
            loud += seconds(t2 - t1);
            plain += seconds(t3 - t2);
            flushed += seconds(t4 - t3);
        }
    }
    if (!ok) {
        state.SkipWithError("a download failed");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    const double flush_cost = (flushed - plain) / n;
    state.counters["level0_us"] = quiet / n * 1e6;
    state.counters["level3_us"] = loud / n * 1e6;
    state.counters["lines"] = static_cast<double>(lines.size());
    state.counters["flush_us"] = flush_cost * 1e6;
    state.counters["flush_share"] = flush_cost / (loud / n);
}
BENCHMARK(BM_DownloadLog)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_FilteredLine(benchmark::State& state) {
    Env& e = *g_env;
    usb_cam_set_debug_level(0);
    double guarded = 0, empty = 0;
    constexpr int kLines = 1000;
    {
        StdoutToFile to(e.out_path);
        for (auto _ : state) {
            auto t0 = clock_type::now();
            for (int i = 0; i < kLines; ++i) {
                USB_CAM_LOG(usb_cam::lib(), usb_cam::LOG_DETAIL, "filtered line %d\n", i);
                benchmark::ClobberMemory();
            }
            auto t1 = clock_type::now();
            for (int i = 0; i < kLines; ++i) {
                benchmark::DoNotOptimize(i);
                benchmark::ClobberMemory();
            }
            auto t2 = clock_type::now();
            guarded += seconds(t1 - t0);
            empty += seconds(t2 - t1);
        }
    }
    if (file_size(e.out_path) != 0) {
        state.SkipWithError("a filtered line reached standard output");
        return;
    }
    const double lines = static_cast<double>(state.iterations()) * kLines;
    state.counters["guard_ns"] = guarded / lines * 1e9;
    state.counters["empty_ns"] = empty / lines * 1e9;
}
BENCHMARK(BM_FilteredLine)->UseRealTime()->MinTime(1.0);

bool set_up(Env& e) {
    const char* tmp = std::getenv("TMPDIR");
    e.out_path = std::string(tmp != nullptr ? tmp : "/tmp") + "/log_flush_bench." +
                 std::to_string(getpid()) + ".out";
    if (usb_cam_use_virtual_cameras(1, nullptr) != 0 || usb_cam_func_init() != 0) {
        return false;
    }
    int slots[5] = {};
    if (usb_cam_scan_devices(slots) != 1) {
        return false;
    }
    e.slot = slots[0];
    return download(e);
}

void tear_down(Env& e) {
    usb_cam_func_exit();
    std::remove(e.out_path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Env env;
    g_env = &env;
    return run_benchmarks(
        argc, argv, env, set_up, tear_down, "a virtual camera", [](const CounterReporter& r) {
            std::printf(
                "a 3.9 KiB download: level 0 %.1f us, level 3 %.1f us (log lines: %.0f); "
                "flushing them costs %.2f us, %.1f%% of the level-3 download\n",
                r.get("BM_DownloadLog", "level0_us"), r.get("BM_DownloadLog", "level3_us"),
                r.get("BM_DownloadLog", "lines"), r.get("BM_DownloadLog", "flush_us"),
                100 * r.get("BM_DownloadLog", "flush_share"));
            std::printf("a filtered line: %.2f ns, an empty loop body %.2f ns\n",
                        r.get("BM_FilteredLine", "guard_ns"), r.get("BM_FilteredLine", "empty_ns"));
        });
}
