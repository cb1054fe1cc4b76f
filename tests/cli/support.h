// What the usbcam tests share (tests/cli/*_test.cpp, one executable: cli_test): the real
// binaries run as children, their output read whole or as it comes, on a pipe or a terminal; the
// JSON document; the files they write.
//
// usbcam-sim runs each subcommand against virtual cameras in its own process, and --trace makes
// it report every command the cameras were sent; `virt` runs the real usbcam with virtual cameras
// inside the library.
//
// A new test file: tests/cli/<family>_test.cpp (the family of subcommands it tests, as
// tools/usbcam has them), opening with a comment that names the faults it hunts, including this
// header, its tests in namespace cli_test on the Cli fixture (or one of its own derived from
// it). CMake picks it up into cli_test; nothing else is to be listed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "table_commands.h"
#include "usb_cam.h"

// The build names the binaries when it builds them (tests/CMakeLists.txt).
#if !defined(USBCAM_BIN) || !defined(USBCAM_SIM_BIN)
#error "cli_test needs USBCAM_BIN and USBCAM_SIM_BIN"
#endif

extern char** environ;

namespace cli_test {

using rig::TempDir;

// ---------------------------------------------------------------------------------------------
// Running the binaries

struct Result {
    int code = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    int signal = 0;  // the signal that ended the child, 0 when it exited
    pid_t pid = -1;  // the child's pid and process group, for a report of a signal
    pid_t pgid = -1;
};

// Every signal this test process sent, so that a child ended by a signal nobody here sent says
// so (describe).
inline std::vector<std::pair<pid_t, int>>& signals_sent() {
    static std::vector<std::pair<pid_t, int>> sent;
    return sent;
}

// kill() for one child of this test, never for a group: a pid of 0 or below would signal this
// test's whole process group or every process this user may signal.
inline int signal_child(pid_t pid, int sig) {
    if (pid <= 0) {
        ADD_FAILURE() << "no child to signal (pid " << pid << ")";
        return -1;
    }
    signals_sent().emplace_back(pid, sig);
    return kill(pid, sig);
}

inline std::vector<char*> argv_of(const std::string& bin, std::vector<std::string>& args) {
    std::vector<char*> v;
    v.push_back(const_cast<char*>(bin.c_str()));
    for (auto& a : args) {
        v.push_back(a.data());
    }
    v.push_back(nullptr);
    return v;
}

inline int status_code(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// A child with its stdout (a pipe or a terminal) and stderr (a pipe) read by the test.
class Child {
  public:
    // out_fd_for_child: the child's stdout (a terminal's slave side); -1: a pipe.
    // in_fd_for_child: its stdin (a terminal's slave side); -1: /dev/null.
    Child(const std::string& bin, std::vector<std::string> args, int out_fd_for_child = -1,
          int in_fd_for_child = -1) {
        int err_pipe[2];
        EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
        int out_pipe[2] = {-1, -1};
        if (out_fd_for_child < 0) {
            EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (in_fd_for_child < 0) {
            posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&fa, in_fd_for_child, STDIN_FILENO);
        }
        posix_spawn_file_actions_adddup2(&fa, out_fd_for_child < 0 ? out_pipe[1] : out_fd_for_child,
                                         STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
        // The child starts with Ctrl-C, quit, terminate and a broken pipe at their default
        // actions and no signal blocked, whatever this test inherited (a shell's background job
        // runs with SIGINT ignored).
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
            sigaddset(&defaults, sig);
        }
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        auto argv = argv_of(bin, args);
        EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv.data(), environ), 0) << bin;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        spawned_ = pid_;
        pgid_ = getpgid(pid_);
        close(err_pipe[1]);
        err_fd_ = err_pipe[0];
        if (out_fd_for_child < 0) {
            close(out_pipe[1]);
            out_fd_ = out_pipe[0];
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        close_fd(out_fd_);
        close_fd(err_fd_);
    }
    void set_out_fd(int fd) { out_fd_ = fd; }
    pid_t pid() const { return pid_; }  // -1 once reaped: signal_child refuses it

    // Reads until `pred` holds for what stdout gave so far, both streams close, or 60 s pass.
    template <class Pred>
    bool read_until(Pred pred) {
        return read_while([&] { return !pred(out_); });
    }
    // The same for what stderr gave so far.
    template <class Pred>
    bool read_err_until(Pred pred) {
        return read_while([&] { return !pred(err_); });
    }

    Result finish() {
        read_while([] { return true; });
        Result r;
        r.code = wait();
        r.out = out_;
        r.err = err_;
        r.signal = signal_;
        r.pid = spawned_;
        r.pgid = pgid_;
        return r;
    }

  private:
    template <class Cond>
    bool read_while(Cond more) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (more()) {
            if (out_fd_ < 0 && err_fd_ < 0) {
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the child did not finish within 60 s";
                return false;
            }
            pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
            if (poll(fds, 2, 1000) <= 0) {
                continue;
            }
            drain(fds[0], out_fd_, out_);
            drain(fds[1], err_fd_, err_);
        }
        return true;
    }

    static void close_fd(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    static void drain(const pollfd& p, int& fd, std::string& into) {
        if (fd < 0 || p.revents == 0) {
            return;
        }
        char buf[8192];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close_fd(fd);  // end of stream (a terminal's master gives EIO)
        }
    }
    int wait() {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) {
            return -1;
        }
        pid_ = -1;
        signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return status_code(status);
    }

    pid_t pid_ = -1;
    pid_t spawned_ = -1;
    pid_t pgid_ = -1;
    int signal_ = 0;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

inline Result run(const std::string& bin, std::vector<std::string> args) {
    Child c(bin, std::move(args));
    return c.finish();
}

inline Result sim(std::vector<std::string> args) {
    return run(USBCAM_SIM_BIN, std::move(args));
}

// The real program with N virtual cameras inside the library.
inline Result virt(int cameras, std::vector<std::string> args) {
    std::vector<std::string> all = {"--virtual", std::to_string(cameras)};
    all.insert(all.end(), args.begin(), args.end());
    return run(USBCAM_BIN, std::move(all));
}

// usbcam-sim with N cameras and --trace.
inline Result traced(int cameras, std::vector<std::string> args) {
    std::vector<std::string> all = {"--cameras", std::to_string(cameras), "--trace"};
    all.insert(all.end(), args.begin(), args.end());
    return sim(std::move(all));
}

inline std::string describe(const Result& r) {
    std::string said = "exit " + std::to_string(r.code);
    if (r.signal != 0) {
        // Who could have sent it: this test's own signals, and whether the child shared a
        // process group (a terminal's Ctrl-C, a kill of a group) with this test.
        said += " (killed by signal " + std::to_string(r.signal) + ", " + strsignal(r.signal) +
                "; child pid " + std::to_string(r.pid) + " in process group " +
                std::to_string(r.pgid) + "; this test: pid " + std::to_string(getpid()) +
                ", process group " + std::to_string(getpgrp()) + ", session " +
                std::to_string(getsid(0)) + "; signals this test sent:";
        for (const auto& [pid, sig] : signals_sent()) {
            said += " " + std::to_string(sig) + " to " + std::to_string(pid);
        }
        said += signals_sent().empty() ? " none)" : ")";
    }
    return said + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Standard error without the lines libusb itself prints ("libusb: ..."). With each camera on a
// thread of its own on the emulated bus, one thread closing its camera while another handles
// libusb's events can make libusb say "cannot find handle for fd N" (harmless, not the program's).
inline std::string without_libusb_lines(const std::string& err) {
    std::string kept;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(at, 8, "libusb: ") != 0) {
            kept.append(err, at, end - at);
        }
        at = end;
    }
    return kept;
}

inline bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// The trace lines of one camera ("set 24 value 1", "push ...").
inline std::vector<std::string> trace_of(const Result& r, int camera) {
    std::vector<std::string> lines;
    const std::string prefix = "usbcam-sim: camera " + std::to_string(camera) + ": ";
    size_t pos = 0;
    while (pos < r.err.size()) {
        size_t end = r.err.find('\n', pos);
        if (end == std::string::npos) {
            end = r.err.size();
        }
        const std::string line = r.err.substr(pos, end - pos);
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line.substr(prefix.size()));
        }
        pos = end + 1;
    }
    return lines;
}

// ---------------------------------------------------------------------------------------------
// JSON

using nlohmann::json;

// The whole of stdout as one document; discarded (and a failure) when it is not exactly one.
inline json parse_json(const Result& r) {
    json j = json::parse(r.out, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(j.is_discarded()) << "stdout is not one JSON document:\n" << r.out;
    return j;
}

// ---------------------------------------------------------------------------------------------
// Files

inline std::vector<uint8_t> bytes_of(const std::string& path) {
    return rig::read_file(path);
}

// A JPEG's SOI, EOI, SOF dimensions and comment, read from its markers.
struct JpegInfo {
    bool complete = false;  // starts with SOI, ends with EOI
    int width = 0;
    int height = 0;
    std::string comment;
};

inline JpegInfo jpeg_info(const std::vector<uint8_t>& b) {
    JpegInfo info;
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) {
        return info;
    }
    info.complete = b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9;
    size_t p = 2;
    while (p + 4 <= b.size() && b[p] == 0xFF) {
        const uint8_t marker = b[p + 1];
        const size_t len = static_cast<size_t>(b[p + 2]) << 8 | b[p + 3];
        if (marker == 0xFE && p + 2 + len <= b.size()) {
            info.comment.assign(b.begin() + static_cast<long>(p) + 4,
                                b.begin() + static_cast<long>(p + 2 + len));
        }
        if (marker >= 0xC0 && marker <= 0xC2 && p + 9 <= b.size()) {
            info.height = b[p + 5] << 8 | b[p + 6];
            info.width = b[p + 7] << 8 | b[p + 8];
            break;
        }
        p += 2 + len;
    }
    return info;
}

inline std::vector<uint8_t> firmware(const std::string& model, const std::string& version,
                                     int32_t func_num, size_t size = USB_CAM_FW_HEADER_SIZE) {
    std::vector<uint8_t> f(std::max<size_t>(size, 148), 0);
    for (size_t i = 0; i < 4; ++i) {
        f[16 + i] = static_cast<uint8_t>(static_cast<uint32_t>(func_num) >> (8 * i));
    }
    std::memcpy(&f[20], model.data(), model.size());
    std::memcpy(&f[84], version.data(), version.size());
    for (size_t i = USB_CAM_FW_HEADER_SIZE; i < f.size(); ++i) {
        f[i] = static_cast<uint8_t>(i * 7);
    }
    f.resize(size);
    return f;
}

inline int32_t le32(const std::vector<uint8_t>& b, size_t off) {
    return static_cast<int32_t>(b[off] | b[off + 1] << 8 | b[off + 2] << 16 |
                                static_cast<uint32_t>(b[off + 3]) << 24);
}

class Cli : public ::testing::Test {
  protected:
    TempDir tmp_;
};

// A pseudo-terminal `columns` wide: the child gets the slave side, the test keeps the master.
struct Terminal {
    int master = -1;
    int slave = -1;
    explicit Terminal(int columns = 80) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(columns);
        ws.ws_row = 24;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
            ADD_FAILURE() << "no terminal: " << std::strerror(errno);
            return;
        }
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    ~Terminal() {
        close_master();
        close_slave();
    }
    void close_master() {
        if (master >= 0) {
            close(master);
            master = -1;
        }
    }
    void close_slave() {
        if (slave >= 0) {
            close(slave);
            slave = -1;
        }
    }
};

// A child with its stdout on a terminal `columns` wide, read by the test.
inline std::unique_ptr<Child> start_on_terminal(const std::string& bin,
                                                std::vector<std::string> args, int columns = 80) {
    Terminal t(columns);
    auto c = std::make_unique<Child>(bin, std::move(args), t.slave);
    t.close_slave();
    c->set_out_fd(t.master);  // the child's stdout, closed with it
    t.master = -1;
    return c;
}

// usbcam-sim with its stdout on a terminal.
inline Result on_terminal(std::vector<std::string> args, int columns = 80) {
    return start_on_terminal(USBCAM_SIM_BIN, std::move(args), columns)->finish();
}

// The texts a terminal's output draws in place: each piece after "\r\x1b[K", up to the next
// "\r" or "\n". The last line of the output, written over a cleared line, is no such piece.
inline std::vector<std::string> drawn_lines(const std::string& out) {
    std::vector<std::string> lines;
    const std::string erase = "\r\x1b[K";
    for (size_t at = out.find(erase); at != std::string::npos; at = out.find(erase, at)) {
        at += erase.size();
        const size_t end = out.find_first_of("\r\n", at);
        if (end == std::string::npos || out.find_first_not_of("\r\n", end) == std::string::npos) {
            break;
        }
        lines.push_back(out.substr(at, end - at));
    }
    return lines;
}

struct Bmp {
    bool ok = false;
    int width = 0;
    int height = 0;
    int bits = 0;
    std::vector<uint8_t> pixels;
};

inline Bmp read_bmp(const std::string& path) {
    const auto b = bytes_of(path);
    Bmp bmp;
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M' ||
        static_cast<size_t>(le32(b, 2)) != b.size()) {
        return bmp;
    }
    bmp.ok = true;
    bmp.width = le32(b, 18);
    bmp.height = le32(b, 22);
    bmp.bits = b[28];
    bmp.pixels.assign(b.begin() + 54, b.end());
    return bmp;
}

// Runs the real program under sh, for a limit the shell sets first (ulimit -f: writes past it
// fail with "File too large").
inline Result virt_limited(const std::string& limit, int cameras,
                           const std::vector<std::string>& args) {
    std::string cmd = "trap '' XFSZ; " + limit + "; exec " + std::string(USBCAM_BIN) +
                      " --virtual " + std::to_string(cameras);
    for (const auto& a : args) {
        cmd += " '" + a + "'";
    }
    return run("/bin/sh", {"-c", cmd});
}

inline size_t files_under(const std::string& dir) {
    size_t n = 0;
    if (!std::filesystem::exists(dir)) {
        return 0;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        n += e.is_regular_file() ? 1 : 0;
    }
    return n;
}

// A camera whose images are a folder of JPEGs: what is cleaned is gone from the folder.
class VirtualFolder : public Cli {
  protected:
    void SetUp() override {
        const Result r = virt(1, {"pull", "1", tmp_.file("src")});
        ASSERT_EQ(r.code, 0) << describe(r);
        for (int cam = 1; cam <= 2; ++cam) {
            std::filesystem::create_directories(folder(cam));
            for (int n = 1; n <= 3; ++n) {
                const std::string name = "/PIC_000" + std::to_string(n) + ".JPG";
                std::filesystem::copy_file(tmp_.file("src") + "/100IMAGE" + name,
                                           folder(cam) + name);
            }
        }
    }
    std::string folder(int cam) { return tmp_.file("cams/" + std::to_string(cam)); }
    Result run_on(std::vector<std::string> args) {
        std::vector<std::string> all = {"--virtual-dir", tmp_.file("cams")};
        all.insert(all.end(), args.begin(), args.end());
        return virt(2, all);
    }
};

}  // namespace cli_test
