// The usbcam program through its real binaries: usbcam-sim runs each subcommand against virtual
// cameras in its own process, and --trace makes it report every command the cameras were sent.
// The faults hunted: a command sent to the wrong camera or with its arguments swapped or
// dropped; a failure that exits 0 or says nothing; a success that exits non-zero; a pull that
// stops at the wrong count, mangles or misplaces images, or leaves a partial file when stopped
// by Ctrl-C; a firmware pushed without (or against) its verdict; a push whose failure goes
// unnoticed; a push cut short by one Ctrl-C, or not stopped cleanly (and its state reported) by
// two; a failure that does not say what the library found wrong; JSON output broken by log
// lines or progress; usbcam linking the simulator.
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

#include <gtest/gtest-spi.h>

#include "support/fixture.h"
#include "table_commands.h"
#include "usb_cam.h"

// The build names the binaries when it builds them (USB_CAM_BUILD_TOOLS); without them there is
// nothing here to run.
#if defined(USBCAM_BIN) && defined(USBCAM_SIM_BIN)

extern char** environ;

namespace {

using rig::TempDir;

// ---------------------------------------------------------------------------------------------
// Running the binaries

struct Result {
    // Stays -1 when the child could not be reaped. No real exit status has that value, so a
    // comparison with an expected code then fails instead of passing by chance.
    int code = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    // The code alone cannot tell a program that exits 130 by itself from one that SIGINT killed,
    // since both give 130. Here the first leaves 0 and the second leaves 2.
    int signal = 0;  // the signal that ended the child, 0 when it exited
    // Copied from the Child because its own pid is reset to -1 once the process is reaped, while a
    // report may still have to name it.
    pid_t pid = -1;  // the child's pid and process group, for a report of a signal
    pid_t pgid = -1;
};

// Every signal this test process sent, so that a child ended by a signal nobody here sent says
// so (describe).
std::vector<std::pair<pid_t, int>>& signals_sent() {
    // Built on first use and not cleared afterwards, so it covers the whole run of this test
    // process and not just one test. The ChildProcess test expects the list to be empty, so it has
    // to run before any test that sends a signal.
    static std::vector<std::pair<pid_t, int>> sent;
    return sent;
}

// kill() for one child of this test, never for a group: a pid of 0 or below would signal this
// test's whole process group or every process this user may signal.
int signal_child(pid_t pid, int sig) {
    if (pid <= 0) {
        ADD_FAILURE() << "no child to signal (pid " << pid << ")";
        // The same value kill() gives on failure, so a caller that asserts a result of 0 stops in
        // both cases.
        return -1;
    }
    // Recorded before the call, so the list holds each attempt, even one that kill() then refuses.
    signals_sent().emplace_back(pid, sig);
    return kill(pid, sig);
}

// The result holds pointers into bin and args and owns no text. Both must outlive the spawn and
// stay unchanged until then, because adding to args or growing one of its strings could move the
// characters. The first entry is the program's own path, as argv[0] is by custom.
std::vector<char*> argv_of(const std::string& bin, std::vector<std::string>& args) {
    std::vector<char*> v;
    v.push_back(const_cast<char*>(bin.c_str()));
    for (auto& a : args) {
        v.push_back(a.data());
    }
    // posix_spawn takes no count, so the null pointer is what ends the list.
    v.push_back(nullptr);
    return v;
}

// Turns a waitpid status into one number the way a shell does: an exit with 3 gives 3, a death by
// SIGINT (signal 2) gives 128 + 2 = 130. A status that is neither gives -1.
int status_code(int status) {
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
        // O_CLOEXEC keeps the original pipe ends out of every program started from here, while the
        // copies made by dup2 below lose the flag and survive. A write end left open in some other
        // process would keep this test from ever seeing the end of the stream.
        int err_pipe[2];
        EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
        // Stays at -1 when the caller brings its own stdout, in which case no stdout pipe is made
        // and the reading side is handed over later through set_out_fd.
        int out_pipe[2] = {-1, -1};
        if (out_fd_for_child < 0) {
            EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
        }
        posix_spawn_file_actions_t fa;
        // The actions added to this list run in the child, in the order they were added, before
        // the new program starts. The test's own descriptors 0 to 2 are not touched.
        posix_spawn_file_actions_init(&fa);
        if (in_fd_for_child < 0) {
            // Reading /dev/null gives end of file at once, so a program that asks for input cannot
            // hang on the terminal the tests were started from, and it does not take its stdin for
            // a terminal.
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
        // The two signal sets have no effect without their flags. With them the child gets default
        // actions for the four signals and an empty mask.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        auto argv = argv_of(bin, args);
        // Takes the path as it stands, without a search through PATH, so callers pass full paths
        // such as /bin/sh. The function returns the error number itself and does not set errno.
        // EXPECT is used because the ASSERT macros contain a return statement that a constructor
        // does not allow.
        EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv.data(), environ), 0) << bin;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        spawned_ = pid_;
        // Asked while the child is not yet reaped, because its pid stops naming it afterwards. No
        // process group was requested in the attributes, so the child stays in the group of this
        // test, which the signal report makes visible.
        pgid_ = getpgid(pid_);
        // The test must give up its own copy of each write end. Reading reaches end of file only
        // when the last writer is closed, and finish() relies on that end to know the child is
        // done.
        close(err_pipe[1]);
        err_fd_ = err_pipe[0];
        if (out_fd_for_child < 0) {
            close(out_pipe[1]);
            out_fd_ = out_pipe[0];
        }
    }
    // A test that leaves early through a failed ASSERT still has a running child here. It is
    // killed and then reaped, so neither a process nor a zombie outlives the test. After finish()
    // the pid is -1 and only the descriptors are left to close.
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        close_fd(out_fd_);
        close_fd(err_fd_);
    }
    // Hands over the reading end of the caller's own stdout, such as a terminal's master side. The
    // Child closes it from then on, so the caller must give up its copy.
    void set_out_fd(int fd) { out_fd_ = fd; }
    pid_t pid() const { return pid_; }  // -1 once reaped: signal_child refuses it

    // Reads until `pred` holds for what stdout gave so far, both streams close, or 60 s pass.
    template <class Pred>
    bool read_until(Pred pred) {
        // The predicate sees all the text gathered so far and is asked before each read, so text
        // that arrived earlier counts at once. The result is true only when it held. What was read
        // stays stored and shows up again in the Result of finish(). Stderr is read along with
        // stdout, so the child does not block on a full pipe.
        return read_while([&] { return !pred(out_); });
    }
    // The same for what stderr gave so far.
    template <class Pred>
    bool read_err_until(Pred pred) {
        return read_while([&] { return !pred(err_); });
    }

    // Reads both streams to their end first and reaps the child afterwards. The other order could
    // hang: a child with more output than a pipe holds waits for a reader, while the test would
    // wait for its exit. Afterwards pid() gives -1.
    Result finish() {
        // The condition never turns false by itself, so this ends when both streams are closed or
        // the time is up.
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
        // The limit starts anew with each call, so a test that first waits for some text and then
        // finishes has 60 seconds for each part. The steady clock does not jump when the system
        // time is set.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (more()) {
            if (out_fd_ < 0 && err_fd_ < 0) {
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the child did not finish within 60 s";
                return false;
            }
            // poll() skips an entry with a negative descriptor and reports no events for it, so a
            // stream that has already been closed needs no case of its own here.
            pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
            // Wakes at least about once a second even when the child is silent, so that the
            // condition and the deadline are checked again. A poll interrupted by a signal takes
            // the same way round.
            if (poll(fds, 2, 1000) <= 0) {
                continue;
            }
            drain(fds[0], out_fd_, out_);
            drain(fds[1], err_fd_, err_);
        }
        return true;
    }

    // Resetting the variable makes a second call harmless, and -1 is also how poll and the loop
    // above recognise a stream that has ended.
    static void close_fd(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    // Does one read per poll, so it cannot block on a stream that has nothing to give. Any event
    // counts, not just POLLIN, because a hang-up may come alone and only a read then reveals the
    // end of the stream. An interrupted read leaves the stream open for the next round.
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
    // Reaps the child and keeps how it ended. It blocks until the process is gone, so its callers
    // have either read the streams to their end or sent SIGKILL first.
    int wait() {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) {
            return -1;
        }
        // The system may give the number to another process from here on, so it must not be
        // signalled again. The -1 makes the destructor skip its kill and signal_child refuse.
        pid_ = -1;
        signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return status_code(status);
    }

    pid_t pid_ = -1;
    // Keeps the number that pid_ loses at reaping, for the report of a signal.
    pid_t spawned_ = -1;
    pid_t pgid_ = -1;
    int signal_ = 0;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

// Runs one program from start to end with /dev/null as its input and pipes for its output. Tests
// that must act while the program runs use Child directly.
Result run(const std::string& bin, std::vector<std::string> args) {
    Child c(bin, std::move(args));
    return c.finish();
}

Result sim(std::vector<std::string> args) {
    return run(USBCAM_SIM_BIN, std::move(args));
}

// The real program with N virtual cameras inside the library.
Result virt(int cameras, std::vector<std::string> args) {
    // The camera count goes in front because it belongs to the program and not to a subcommand.
    // The caller's list may therefore start with further options of that kind: {"--virtual-fault",
    // "2:silent", "scan"} runs as --virtual 2 --virtual-fault 2:silent scan.
    std::vector<std::string> all = {"--virtual", std::to_string(cameras)};
    all.insert(all.end(), args.begin(), args.end());
    return run(USBCAM_BIN, std::move(all));
}

// usbcam-sim with N cameras and --trace.
Result traced(int cameras, std::vector<std::string> args) {
    // The trace lines arrive on stderr together with the error messages. trace_of picks them out
    // by camera.
    std::vector<std::string> all = {"--cameras", std::to_string(cameras), "--trace"};
    all.insert(all.end(), args.begin(), args.end());
    return sim(std::move(all));
}

// Builds the text that a failed expectation prints: the exit code, then both streams in full. A
// program that exited by itself gives just "exit 3" as the heading, while one that was killed also
// gets the signal, the process groups involved and the signals sent from here.
std::string describe(const Result& r) {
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

// An empty needle is found in any text, so a table row with an empty message leaves the wording
// unchecked.
bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// A child ended by a signal says which, and who it was: the report a stray Ctrl-C leaves. The
// child starts with SIGINT at its default action even when this test ignores it, as a shell's
// background job does.
TEST(ChildProcess, ASignalDeathIsReportedWithItsSenderCandidates) {
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGINT ignored in the test" : "SIGINT at its default");
        // The struct keyword is needed because a function of the same name hides the type. The
        // second object, saved, receives the setting that was in force before.
        struct sigaction ign {
        }, saved{};
        ign.sa_handler = ignored ? SIG_IGN : SIG_DFL;
        sigemptyset(&ign.sa_mask);
        // Set in this process just before the child starts. An ignored signal stays ignored across
        // the start of a new program, so the second round would print "survived" if Child did not
        // reset it.
        sigaction(SIGINT, &ign, &saved);
        // In the shell, $$ is its own pid, so it sends SIGINT to itself between the two lines.
        // Only "started" may come out.
        const Result r = run("/bin/sh", {"-c", "echo started; kill -INT $$; echo survived"});
        // Put back before the first expectation, so the tests that follow run with the setting
        // this process had.
        sigaction(SIGINT, &saved, nullptr);
        EXPECT_EQ(r.code, 130) << describe(r);
        EXPECT_EQ(r.signal, SIGINT);
        EXPECT_EQ(r.out, "started\n");
        const std::string said = describe(r);
        // The child's group is compared with the group of this test, which proves that the two
        // share it and that a Ctrl-C typed at a terminal would reach both.
        EXPECT_TRUE(contains(said, "killed by signal 2, Interrupt; child pid " +
                                       std::to_string(r.pid) + " in process group " +
                                       std::to_string(getpgrp())))
            << said;
        EXPECT_TRUE(contains(said, "signals this test sent: none)")) << said;
    }
    // Never this test's own group, nor every process.
    for (pid_t none : {0, -1}) {
        // Starts at a value other than -1, so that the check below shows the call really ran and
        // returned.
        int sent = 0;
        // Passes only if the statement reports exactly this kind of failure, and keeps that
        // failure from counting against the test. No signal goes out and nothing is added to the
        // list of signals sent.
        EXPECT_NONFATAL_FAILURE(sent = signal_child(none, SIGINT), "no child to signal");
        EXPECT_EQ(sent, -1);
    }
}

// The trace lines of one camera ("set 24 value 1", "push ...").
std::vector<std::string> trace_of(const Result& r, int camera) {
    // Gives the commands one camera received, in the order they were reported and without the
    // prefix. A camera that received none gives an empty list, which is how the tests prove that a
    // command did not go astray.
    std::vector<std::string> lines;
    const std::string prefix = "usbcam-sim: camera " + std::to_string(camera) + ": ";
    size_t pos = 0;
    while (pos < r.err.size()) {
        size_t end = r.err.find('\n', pos);
        // The last line may lack its newline. Treating the end of the text as the line's end keeps
        // that line, and the position then moves past the end and stops the loop.
        if (end == std::string::npos) {
            end = r.err.size();
        }
        const std::string line = r.err.substr(pos, end - pos);
        // Searching backwards from position 0 can match only at the start, so this is a plain
        // "begins with" test. A trace text quoted in the middle of some other line is not taken.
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
json parse_json(const Result& r) {
    // With exceptions off, a text that does not parse gives a discarded value. The parser also
    // rejects anything but white space after the document, so an empty stdout, a second document
    // or a stray log line are all caught here.
    json j = json::parse(r.out, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(j.is_discarded()) << "stdout is not one JSON document:\n" << r.out;
    return j;
}

// ---------------------------------------------------------------------------------------------
// Files

std::vector<uint8_t> bytes_of(const std::string& path) {
    return rig::read_file(path);
}

// A JPEG's SOI, EOI, SOF dimensions and comment, read from its markers.
struct JpegInfo {
    bool complete = false;  // starts with SOI, ends with EOI
    int width = 0;
    int height = 0;
    std::string comment;
};

// Walks the segments from the start of the file up to the frame header. Each segment is FF, a
// marker byte, and a two-byte length with the high byte first, which counts itself but not the
// marker. With p = 2 and a length of 16 the next segment starts at 2 + 2 + 16 = 20.
JpegInfo jpeg_info(const std::vector<uint8_t>& b) {
    JpegInfo info;
    // Too short a file, or one that does not begin with FF D8, gives an info that is not complete,
    // with zero sizes and no comment. An empty vector takes this way too, before its bytes are
    // touched.
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) {
        return info;
    }
    // Only the two ends are looked at. That is enough to expose a file that was cut short, because
    // the closing FF D9 would be missing.
    info.complete = b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9;
    size_t p = 2;
    while (p + 4 <= b.size() && b[p] == 0xFF) {
        const uint8_t marker = b[p + 1];
        const size_t len = static_cast<size_t>(b[p + 2]) << 8 | b[p + 3];
        // The text begins after the marker and the two length bytes and ends where the segment
        // does, so a length of 20 gives 18 characters. A segment that claims to run past the end
        // of the file is not copied.
        if (marker == 0xFE && p + 2 + len <= b.size()) {
            info.comment.assign(b.begin() + static_cast<long>(p) + 4,
                                b.begin() + static_cast<long>(p + 2 + len));
        }
        // C0, C1 and C2 start a baseline, an extended and a progressive frame. After the marker
        // and the length comes one byte of precision, then the height and the width in two bytes
        // each. The bytes 01 40 give 256 + 64 = 320.
        if (marker >= 0xC0 && marker <= 0xC2 && p + 9 <= b.size()) {
            info.height = b[p + 5] << 8 | b[p + 6];
            info.width = b[p + 7] << 8 | b[p + 8];
            // Stopping here keeps the walk out of the compressed data, which has no segment
            // lengths to follow. It also means that a comment is found only if it stands before
            // the frame header.
            break;
        }
        // Moves on by at least 2 even when the length is 0, so damaged data cannot keep the loop
        // in place.
        p += 2 + len;
    }
    return info;
}

// Builds a firmware file with a function number at byte 16, a model at 20 and a version at 84, and
// a filled body after the header. The default size is a header without a body. The model and the
// version must fit their places, since nothing here checks their lengths.
std::vector<uint8_t> firmware(const std::string& model, const std::string& version,
                              int32_t func_num, size_t size = USB_CAM_FW_HEADER_SIZE) {
    // The buffer has at least 148 bytes while the fields are written, so a smaller requested size
    // does not lead to writes past its end. The resize at the end cuts the file to what was asked
    // for.
    std::vector<uint8_t> f(std::max<size_t>(size, 148), 0);
    for (size_t i = 0; i < 4; ++i) {
        // Stores the lowest byte first, whatever the machine's own byte order: 1 becomes 01 00 00
        // 00.
        f[16 + i] = static_cast<uint8_t>(static_cast<uint32_t>(func_num) >> (8 * i));
    }
    // Copies the characters without a terminator. The buffer was filled with zeros, so a zero byte
    // follows the text.
    std::memcpy(&f[20], model.data(), model.size());
    std::memcpy(&f[84], version.data(), version.size());
    for (size_t i = USB_CAM_FW_HEADER_SIZE; i < f.size(); ++i) {
        f[i] = static_cast<uint8_t>(i * 7);
    }
    f.resize(size);
    return f;
}

// Reads four bytes, lowest first: 40 01 00 00 gives 0x140 = 320. The last byte is widened to an
// unsigned type before its shift, so that a set top bit does not overflow an int. The caller makes
// sure that off + 3 lies inside the data.
int32_t le32(const std::vector<uint8_t>& b, size_t off) {
    return static_cast<int32_t>(b[off] | b[off + 1] << 8 | b[off + 2] << 16 |
                                static_cast<uint32_t>(b[off + 3]) << 24);
}

class Cli : public ::testing::Test {
  protected:
    // The test framework builds a new fixture object for each test, so names such as fw.bin or out
    // in one test do not meet those of another.
    TempDir tmp_;
};

// ---------------------------------------------------------------------------------------------
// scan, info, the real usbcam

TEST_F(Cli, ScanShowsWhatEachCameraReports) {
    // The three cameras carry different versions, which shows that each row comes from its own
    // camera. The free count and the image count add up to 2000 on each: 4 + 1996.
    const Result r = sim({"--cameras", "3", "--images", "4", "scan"});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "SLOT  MODEL      VERSION  IMAGES  FREE\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "1     UCAM-S200  2.1.0    4       1996\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "2     UCAM-S200  2.2.0    4       1996\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "3     UCAM-S200  2.1.3    4       1996\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "3 cameras found")) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(Cli, InfoShowsEveryStatusValueOfTheNamedCamera) {
    const Result r = sim({"--cameras", "2", "info", "2"});
    ASSERT_EQ(r.code, 0) << describe(r);
    // The newline after the number is part of the check, so a longer slot line would not pass.
    // Together with the next check it shows that just the named camera was listed.
    EXPECT_TRUE(contains(r.out, "slot 2\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "slot 1")) << r.out;
    // With no image count given, 6 images and 1994 free pictures again make 2000.
    for (const char* line : {"  version        2.2.0", "  camera type    1", "  images         6",
                             "  free pictures  1994", "  image ready    1", "  msh count      0",
                             "  exposure       4000 100"}) {
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    }
}

// Every camera command fails the same clear way when no camera answers the scan.
TEST_F(Cli, NoCameraFoundIsExitThree) {
    const std::string dir = tmp_.file("out");
    const std::vector<std::vector<std::string>> commands = {
        {"scan"}, {"info", "all"}, {"capture", "1"}, {"pull", "1", dir}, {"log", "1", dir}};
    for (const auto& cmd : commands) {
        // The scan comes before the slot is looked up, so even "capture 1" ends with "no camera
        // found" and exit 3 and not with a complaint about slot 1.
        std::vector<std::string> args = {"--cameras", "0"};
        args.insert(args.end(), cmd.begin(), cmd.end());
        const Result r = sim(args);
        EXPECT_EQ(r.code, 3) << cmd[0] << "\n" << describe(r);
        // Compares the whole of stderr, so a second message or a leftover log line would fail the
        // test too.
        EXPECT_EQ(r.err, "usbcam-sim: no camera found\n") << cmd[0];
    }
}

// On this machine there is no camera: the real program must say so and fail, and it must not
// carry the simulator.
TEST_F(Cli, RealUsbcamReportsNoCameraAndLinksNoSimulator) {
    const Result r = run(USBCAM_BIN, {"scan"});
    // The number is left open because two outcomes are accepted: no camera on the bus, or no
    // usable USB at all, as may happen in a container.
    EXPECT_NE(r.code, 0) << describe(r);
    EXPECT_TRUE(contains(r.err, "usbcam: no camera found") ||
                contains(r.err, "usbcam: cannot start USB"))
        << describe(r);
    // ldd lists the shared libraries a program is loaded with. Finding the camera library first
    // shows that the list is a real one, so the missing umockdev next to it means something.
    const Result ldd = run("/usr/bin/ldd", {USBCAM_BIN});
    ASSERT_EQ(ldd.code, 0) << describe(ldd);
    EXPECT_TRUE(contains(ldd.out, "libusb_cam.so")) << ldd.out;
    EXPECT_FALSE(contains(ldd.out, "umockdev")) << ldd.out;
}

// The library's log goes to stderr, whole lines in the library's order; stdout keeps usbcam's
// own output alone.
TEST_F(Cli, DebugLevelShowsTheLibraryLogOnStderr) {
    const Result quiet = sim({"scan"});
    EXPECT_FALSE(contains(quiet.out + quiet.err, "init OK")) << describe(quiet);
    const Result loud = sim({"--debug", "2", "scan"});
    ASSERT_EQ(loud.code, 0) << describe(loud);
    // The library's first line must open the stream, with nothing of the program's own in front of
    // it.
    EXPECT_EQ(loud.err.rfind("init OK !\n", 0), 0u) << loud.err;
    EXPECT_TRUE(std::regex_search(loud.err, std::regex("\n[0-9]+# sn is 1\n"))) << loud.err;
    EXPECT_TRUE(contains(loud.err, "exit OK !\n")) << loud.err;
    // The same scan at another level must give the same stdout to the last character, which is
    // what keeps scripts that read it working.
    EXPECT_EQ(loud.out, quiet.out);
}

// ---------------------------------------------------------------------------------------------
// The command line itself

TEST_F(Cli, WrongCommandLinesAreRefusedWithAReason) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;  // in stderr
    };
    // The file is never written. The row that uses it must be refused for its two options before
    // anything is read, since an unreadable file would end with exit 4 and not 2.
    const std::string fw = tmp_.file("fw.bin");
    const std::vector<Case> cases = {
        {{"capture", "7"}, 2, "'7' is not a slot number from 1 to 5, a list (1,3,5), a range"},
        {{"capture", "0"}, 2, "'0' is not a slot number"},
        {{"capture", "x"}, 2, "'x' is not a slot number"},
        {{"capture", "3-1"}, 2, "'3-1' is not a slot number"},
        {{"capture", "1,,2"}, 2, "'1,,2' is not a slot number"},
        {{"capture", "4"}, 3, "no camera in slot 4 (cameras found in slots 1, 2, 3)"},
        {{"capture", "2-4"}, 3, "no camera in slot 4 (cameras found in slots 1, 2, 3)"},
        {{"log", "1,2", "x.log"}, 2, "'1,2' is not a slot number from 1 to 5\n"},
        {{"liveview", "1"}, 2, "--output or --stdout is required"},
        {{"liveview", "1", "-o", tmp_.file("x.jpg")}, 2, "the file must end in .bmp or .png"},
        {{"liveview", "1", "--format", "bmp", "-o", "x.bmp"}, 2, "--format requires --stdout"},
        {{"exposure", "1", "5"}, 2, "exposure takes two values (E1 E2), or none"},
        {{"exposure", "1", "5", "6", "7"}, 2, ""},
        {{"pull", "1"}, 2, "dir is required"},
        {{"pull", "1", "d", "--as", "raw"}, 2, "raw"},
        {{"pull", "1", "d", "--count", "-1"}, 2, "'-1' is not a count (0 or more)\n"},
        {{"pull", "1", "d", "--from", "3", "--to", "2"}, 2, "--to 2 comes before --from 3"},
        {{"pull", "1", "d", "--overwrite", "--skip-existing"}, 2, "excludes"},
        {{"capture", "1", "--interval", "1"}, 2, "--frames"},
        {{"clean", "1", "--image", "3", "--from", "2"}, 2, "excludes"},
        {{"clean", "1", "--count", "2"}, 2, "--count needs --from"},
        {{"upgrade", "1", fw, "--check-only", "--force"}, 2, "excludes"},
        {{"msh"}, 2, "subcommand"},
        {{"msh", "bogus"}, 2, "unknown subcommand 'msh bogus'\n"},
        {{"bogus"}, 2, "unknown subcommand 'bogus'"},
        {{"--debug", "9", "scan"}, 2, "--debug: Value 9 not in range 0 to 3"},
        {{"--virtual-fault", "2:loud", "scan"}, 2, "--virtual-fault 2:loud: not SLOT:unplug"},
        {{"--virtual-fault", "5:silent", "scan"}, 2, "no virtual camera in slot 5"},
        {{}, 2, "subcommand"},
    };
    // With three cameras present, slot 4 is a valid number without a camera and gives exit 3,
    // while 7 is no slot number and gives exit 2. The table depends on that count, as its messages
    // name slots 1, 2 and 3.
    for (const Case& c : cases) {
        const Result r = virt(3, c.args);
        std::string shown;
        for (auto& a : c.args) {
            shown += a + " ";
        }
        EXPECT_EQ(r.code, c.code) << shown << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, c.message)) << shown << "\n" << describe(r);
        // Each reason starts with the program's name at the very beginning of stderr, so nothing
        // else may be printed before it.
        EXPECT_TRUE(r.err.rfind("usbcam: ", 0) == 0) << shown << "\n" << describe(r);
    }
    // The options of usbcam-sim's own are checked against its cameras.
    for (const auto& [args, message] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--mute", "4", "scan"}, "--mute 4: there are only 3 virtual cameras"},
             {{"--unplug", "5", "scan"}, "--unplug 5: there are only 3 virtual cameras"}}) {
        std::vector<std::string> all = {"--cameras", "3"};
        all.insert(all.end(), args.begin(), args.end());
        const Result r = sim(all);
        EXPECT_EQ(r.code, 2) << describe(r);
        EXPECT_TRUE(contains(r.err, "usbcam-sim: " + message)) << describe(r);
    }
}

TEST_F(Cli, SimulatorOptionsAreChecked) {
    // One value just above the five slots, one below zero and one that is no number.
    for (const char* n : {"6", "-1", "x"}) {
        const Result r = sim({"--cameras", n, "scan"});
        EXPECT_EQ(r.code, 2) << n << "\n" << describe(r);
        EXPECT_TRUE(contains(r.err, "--cameras")) << n << "\n" << r.err;
    }
}

TEST_F(Cli, HelpOnEveryLevel) {
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"--help"},
         {"scan", "pull", "liveview", "upgrade", "msh", "--cameras", "--json", "--debug",
          "Exit codes"}},
        {{"pull", "--help"}, {"--count", "--as", "dir"}},
        {{"upgrade", "--help"}, {"--check-only", "--force"}},
        {{"msh", "--help"}, {"param", "save", "count"}},
        {{"msh", "count", "--help"}, {"value"}},
    };
    for (const auto& [args, words] : cases) {
        const Result r = sim(args);
        EXPECT_EQ(r.code, 0) << args[0] << "\n" << describe(r);
        // Asked-for help is a success, so it goes to stdout and leaves stderr empty. A wrong
        // command line does the opposite.
        EXPECT_EQ(r.err, "");
        for (const auto& w : words) {
            EXPECT_TRUE(contains(r.out, w)) << args[0] << ": " << w << "\n" << r.out;
        }
    }
    // The real program must not offer the simulator's own option, which would show that the two
    // had been mixed up.
    const Result real = run(USBCAM_BIN, {"--help"});
    EXPECT_EQ(real.code, 0);
    EXPECT_TRUE(contains(real.out, "Usage: usbcam")) << real.out;
    EXPECT_FALSE(contains(real.out, "--cameras")) << real.out;
}

// ---------------------------------------------------------------------------------------------
// Commands: each reaches the named camera, with its values, and no other.

TEST_F(Cli, ControlCommandsReachOnlyTheNamedCamera) {
    struct Case {
        std::vector<std::string> args;
        int camera;
        // The full list the camera must have received, in order. An extra command or a changed
        // order fails just like a missing one.
        std::vector<std::string> sent;
        std::string said;
    };
    // The payload rows show the byte layout. Cleaning 3 images from 5 sends 05000000 and then 03.
    // In the prepare row 513 is 0x0201 and goes out as 01020000, so swapped bytes would show, and
    // -1 follows as ffffff. Negative and unequal arguments make a swapped pair visible as well.
    const std::vector<Case> cases = {
        {{"capture", "2"}, 2, {"set 1 value 0"}, "slot 2: capture: done"},
        {{"format", "3"}, 3, {"set 24 value 1"}, "slot 3: format card: done"},
        {{"reboot", "1"}, 1, {"set 22 value 0"}, "slot 1: reboot: sent"},
        {{"shutdown", "2"}, 2, {"set 15 value 0"}, "slot 2: shut down: sent"},
        {{"clean", "1"}, 1, {"set 20 value 0"}, "slot 1: clean all images: done"},
        {{"clean", "3", "--image", "12"}, 3, {"set 20 value 12"}, "clean image 12: done"},
        {{"clean", "2", "--from", "5", "--count", "3"},
         2,
         {"set 20 value 0 payload 05000000 03"},
         "clean 3 images from 5: done"},
        {{"prepare", "3", "7", "513", "-1"},
         3,
         {"set 26 value 7", "set 16 value 7 payload 01020000 ffffff"},
         "prepare images 7 (513, -1): done"},
        {{"host-link", "2", "1"}, 2, {"set 25 value 1"}, "host link 1: done"},
        {{"msh", "param", "1", "4"}, 1, {"set 27 value 4"}, "msh param 4: done"},
        {{"msh", "save", "3", "2"}, 3, {"set 28 value 2"}, "msh save 2: done"},
        {{"msh", "count", "2", "9"}, 2, {"set 30 value 9"}, "msh count 9: done"},
        {{"exposure", "1", "500", "-60"},
         1,
         {"set 3 value 500", "set 4 value -60"},
         "slot 1: exposure set to 500 -60; the camera reports 500 -60"},
    };
    for (const Case& c : cases) {
        const Result r = traced(3, c.args);
        EXPECT_EQ(r.code, 0) << c.args[0] << "\n" << describe(r);
        EXPECT_TRUE(contains(r.out, c.said)) << c.args[0] << "\n" << r.out;
        // The loop covers the cameras that were not named, too. Their trace must be empty, which
        // is the half of the check that finds a command sent to the wrong slot.
        for (int cam = 1; cam <= 3; ++cam) {
            const auto got = trace_of(r, cam);
            EXPECT_EQ(got, cam == c.camera ? c.sent : std::vector<std::string>{})
                << c.args[0] << " camera " << cam;
        }
    }
}

// Every export the command table makes reaches the cameras through usbcam: a set row through a
// subcommand that puts its code and value on the wire, a read row through a line of info.
TEST_F(Cli, EveryExportTheTableMakesIsReachable) {
    // Read once in front of the loop, because each row that reads a value just looks for its own
    // line in the same output.
    const Result info = sim({"info", "1"});
    ASSERT_EQ(info.code, 0) << describe(info);
    // The rows come from the library's own table, so a command added there without a way to reach
    // it from the program fails this test. Rows of a shape that is neither set nor read are passed
    // over.
    for (const usb_cam::CommandRow& row : usb_cam::COMMANDS) {
        SCOPED_TRACE(std::string(row.name) + " (" + row.exports + ")");
        const bool set =
            row.shape == usb_cam::CmdShape::SetFixed || row.shape == usb_cam::CmdShape::SetValue;
        const bool read =
            row.shape == usb_cam::CmdShape::GetNumber || row.shape == usb_cam::CmdShape::GetString;
        if (set) {
            const usbcam::TableSubcommand* sub = nullptr;
            for (const usbcam::TableSubcommand& t : usbcam::kTableSubcommands) {
                // Keeps the entry whose code matches. A null pointer after the loop means that no
                // subcommand sends this command.
                sub = t.code == row.code ? &t : sub;
            }
            if (sub == nullptr) {
                // Reported without leaving the test, so one run names every row that lacks a
                // subcommand.
                ADD_FAILURE() << "no usbcam subcommand sends it";
                continue;
            }
            std::vector<std::string> args;
            // A grouped subcommand needs its group word first, as in "msh param 1 7". An empty
            // group stands for a subcommand at the top level.
            if (sub->group[0] != '\0') {
                args.push_back(sub->group);
            }
            args.insert(args.end(), {sub->name, "1"});
            const bool valued = row.shape == usb_cam::CmdShape::SetValue;
            if (valued) {
                // The same value is expected in the trace below. A row with a fixed value takes no
                // argument and must show the value from the table.
                args.push_back("7");
            }
            const Result r = traced(1, args);
            EXPECT_EQ(r.code, 0) << describe(r);
            EXPECT_EQ(trace_of(r, 1),
                      std::vector<std::string>{"set " + std::to_string(row.code) + " value " +
                                               std::to_string(valued ? 7 : row.fixed)});
        } else if (read) {
            const usbcam::InfoRead* line = usbcam::info_read(row.code);
            if (line == nullptr) {
                ADD_FAILURE() << "no line of usbcam info reads it";
                continue;
            }
            // The newline and two spaces in front and the space behind keep a label from being
            // found inside a longer one.
            EXPECT_TRUE(contains(info.out, std::string("\n  ") + line->label + " ")) << info.out;
        }
    }
}

TEST_F(Cli, AllSendsToEveryCamera) {
    const Result r = traced(3, {"capture", "all"});
    ASSERT_EQ(r.code, 0) << describe(r);
    for (int cam = 1; cam <= 3; ++cam) {
        // The list must hold exactly one command, so a camera that was served twice would fail as
        // well.
        EXPECT_EQ(trace_of(r, cam), std::vector<std::string>{"set 1 value 0"}) << cam;
        EXPECT_TRUE(contains(r.out, "slot " + std::to_string(cam) + ": capture: done"));
    }
}

// A camera that stops answering fails its own command; the others still get theirs.
TEST_F(Cli, SilentCameraFailsItsCommandOnly) {
    // The silent camera sits in the middle, so slot 3 shows that the run went on after the
    // failure. The exit code still tells that one camera failed.
    const Result r = traced(3, {"--mute", "2", "format", "all"});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "usbcam-sim: slot 2: format card: the camera did not answer (-2)"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "slot 1: format card: done")) << r.out;
    EXPECT_TRUE(contains(r.out, "slot 3: format card: done")) << r.out;
    EXPECT_FALSE(contains(r.out, "slot 2: format card: done")) << r.out;
    EXPECT_EQ(trace_of(r, 3), std::vector<std::string>{"set 24 value 1"});

    const Result scan = sim({"--cameras", "3", "--mute", "2", "scan"});
    EXPECT_EQ(scan.code, 1) << describe(scan);
    // Values that could not be read appear as question marks and the row stays in the table, so an
    // unanswered camera is not mistaken for one that is absent or empty.
    EXPECT_TRUE(contains(scan.out, "2     ?          ?        ?       ?")) << scan.out;
    EXPECT_TRUE(contains(scan.err, "slot 2: the camera did not answer (-2)")) << scan.err;
}

TEST_F(Cli, ReadsShowWhatTheCameraHolds) {
    const Result e = sim({"--cameras", "2", "exposure", "all"});
    ASSERT_EQ(e.code, 0) << describe(e);
    EXPECT_TRUE(contains(e.out, "slot 1: exposure 4000 100\nslot 2: exposure 4000 100\n")) << e.out;
    const Result m = sim({"msh", "count", "1"});
    ASSERT_EQ(m.code, 0) << describe(m);
    // Zero is a real answer here. The silent camera below must give an error instead, so the two
    // cannot be confused.
    EXPECT_EQ(m.out, "slot 1: msh count 0\n");
    const Result silent = sim({"--cameras", "2", "--mute", "2", "msh", "count", "2"});
    EXPECT_EQ(silent.code, 1) << describe(silent);
    EXPECT_TRUE(contains(silent.err, "slot 2: msh count: the camera did not answer (-2)"));
}

// ---------------------------------------------------------------------------------------------
// pull

TEST_F(Cli, PullStoresEveryImageUnderTheCamerasName) {
    const std::string dir = tmp_.file("images");  // created by the pull
    const Result r = sim({"--cameras", "3", "--images", "4", "pull", "2", dir});
    ASSERT_EQ(r.code, 0) << describe(r);
    for (int n = 1; n <= 4; ++n) {
        // The buffer is used twice in each round, first for the path of the image and then for the
        // start of its progress line.
        char name[64];
        std::snprintf(name, sizeof name, "/100IMAGE/PIC_%04d.JPG", n);
        const JpegInfo j = jpeg_info(bytes_of(dir + name));
        EXPECT_TRUE(j.complete) << name;
        EXPECT_EQ(j.width, 320);
        EXPECT_EQ(j.height, 240);
        // The comment inside the JPEG names the camera and the image, so a picture from another
        // camera or under the wrong number is caught even though all have the same size.
        EXPECT_EQ(j.comment, "usbcam-sim camera 2 image " + std::to_string(n)) << name;
        std::snprintf(name, sizeof name, "slot 2: %d/4 PIC_%04d.JPG (", n, n);
        EXPECT_TRUE(contains(r.out, name)) << r.out;
    }
    EXPECT_FALSE(rig::file_exists(dir + "/100IMAGE/PIC_0005.JPG"));
    EXPECT_TRUE(contains(r.out, "pulled 4 images (")) << r.out;
    EXPECT_TRUE(contains(r.out, "from slot 2 into " + dir + " in ")) << r.out;
    EXPECT_FALSE(contains(r.out, "\r")) << "plain output must not draw in place";
}

// A camera that sends each image once: a count past its last falls short, and says so.
TEST_F(Cli, PullCountStopsOrFallsShort) {
    struct Case {
        std::string count;
        int code;
        int files;
        std::string said;
    };
    // Two is fewer than the four images there are, zero is a valid count that fetches nothing, and
    // nine is more than there are. The last one is a failure, yet the four images that did arrive
    // stay on disk.
    for (const Case& c : {Case{"2", 0, 2, "pulled 2 images"}, Case{"0", 0, 0, "pulled 0 images"},
                          Case{"9", 1, 4, "slot 1: the camera sent 4 of 9 images"}}) {
        TempDir t;
        const Result r =
            sim({"--send-once", "--images", "4", "pull", "1", t.path(), "--count", c.count});
        EXPECT_EQ(r.code, c.code) << c.count << "\n" << describe(r);
        EXPECT_TRUE(contains(r.out + r.err, c.said)) << c.count << "\n" << describe(r);
        int found = 0;
        // Looks past the fourth name up to the highest count asked for, so files that should not
        // be there are counted too.
        for (int n = 1; n <= 9; ++n) {
            char name[64];
            std::snprintf(name, sizeof name, "/100IMAGE/PIC_%04d.JPG", n);
            found += rig::file_exists(t.path() + name) ? 1 : 0;
        }
        EXPECT_EQ(found, c.files) << c.count;
    }
}

TEST_F(Cli, PullAllKeepsEachCameraInItsOwnFolder) {
    const Result r = sim({"--cameras", "3", "--images", "2", "pull", "all", tmp_.path()});
    ASSERT_EQ(r.code, 0) << describe(r);
    for (int cam = 1; cam <= 3; ++cam) {
        for (int n = 1; n <= 2; ++n) {
            // The cameras use the same image names, so without a folder per slot a later camera's
            // files would collide with an earlier one's. The comment in each file proves it lies
            // in the right folder.
            const std::string path = tmp_.path() + "/slot" + std::to_string(cam) +
                                     "/100IMAGE/PIC_000" + std::to_string(n) + ".JPG";
            EXPECT_EQ(jpeg_info(bytes_of(path)).comment,
                      "usbcam-sim camera " + std::to_string(cam) + " image " + std::to_string(n))
                << path;
        }
    }
    EXPECT_TRUE(contains(r.out, "pulled 6 images (")) << r.out;
    EXPECT_TRUE(contains(r.out, "from 3 cameras")) << r.out;
}

// The three ways of downloading give the same image bytes; packages keep their header, which the
// header subcommand reads back.
TEST_F(Cli, PullModesAgreeOnTheImageBytes) {
    const std::string files = tmp_.file("files");
    const std::string data = tmp_.file("data");
    const std::string pkgs = tmp_.file("pkgs");
    ASSERT_EQ(sim({"--images", "2", "pull", "1", files}).code, 0);
    const Result d = sim({"--images", "2", "pull", "1", data, "--as", "data"});
    ASSERT_EQ(d.code, 0) << describe(d);
    const Result p = sim({"--images", "2", "pull", "1", pkgs, "--as", "package"});
    ASSERT_EQ(p.code, 0) << describe(p);
    for (int n = 1; n <= 2; ++n) {
        // The plain pull is the reference. The other two modes store under different names, but
        // must hold the same image.
        const auto image = bytes_of(files + "/100IMAGE/PIC_000" + std::to_string(n) + ".JPG");
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(bytes_of(data + "/100-000" + std::to_string(n) + ".JPG"), image) << n;
        const std::string pkg_path =
            pkgs + "/000" + std::to_string(n) + "-PIC_00000" + std::to_string(n) + ".JPG.pkg";
        const auto pkg = bytes_of(pkg_path);
        // Asserted before the package is taken apart, because the iterators below would be invalid
        // for a file shorter than the header.
        ASSERT_EQ(pkg.size(), image.size() + USB_CAM_PACKAGE_HEADER_SIZE) << pkg_path;
        EXPECT_EQ(std::vector<uint8_t>(pkg.begin() + USB_CAM_PACKAGE_HEADER_SIZE, pkg.end()),
                  image);
        // The package header carries the image's size at byte 16, lowest byte first.
        EXPECT_EQ(le32(pkg, 16), static_cast<int32_t>(image.size()));

        // Feeds the stored package back to the program, which shows that the header on disk is one
        // it can read: its size, the image's size and the name.
        const Result h = sim({"header", pkg_path});
        EXPECT_EQ(h.code, 0) << describe(h);
        EXPECT_EQ(h.out, pkg_path + ": header " + std::to_string(USB_CAM_PACKAGE_HEADER_SIZE) +
                             " bytes, image " + std::to_string(image.size()) +
                             " bytes, name PIC_00000" + std::to_string(n) + ".JPG\n");
    }
}

TEST_F(Cli, HeaderRefusesWhatIsNoPackage) {
    // The file has a readable length but no valid header, which gives exit 1. A file that cannot
    // be read at all is a problem of the host and gives exit 4, as the second half shows.
    const std::string junk = tmp_.file("junk.pkg");
    rig::write_file(junk, std::vector<uint8_t>(200, 0x11));
    const Result r = sim({"header", junk});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "not an image package")) << r.err;
    const Result missing = sim({"header", tmp_.file("none.pkg")});
    EXPECT_EQ(missing.code, 4) << describe(missing);
    EXPECT_TRUE(contains(missing.err,
                         "cannot read " + tmp_.file("none.pkg") + ": No such file or directory"))
        << missing.err;
}

TEST_F(Cli, PullIntoAnUnusableDirectoryFailsBeforeDownloading) {
    const std::string file = tmp_.file("plain-file");
    rig::write_file(file, {1, 2, 3});
    // A plain file stands where a directory is needed on the way, so creating the target must
    // fail. The second run below gives the plain file itself as the target.
    const Result r = traced(1, {"pull", "1", file + "/sub"});
    EXPECT_EQ(r.code, 4) << describe(r);
    EXPECT_TRUE(contains(r.err, "cannot create directory " + file + "/sub: Not a directory"))
        << r.err;
    const Result onto = sim({"pull", "1", file});
    EXPECT_EQ(onto.code, 4) << describe(onto);
    EXPECT_TRUE(contains(onto.err, "Not a directory")) << onto.err;
}

// The library builds image paths in 127 characters; a deep directory must still work.
TEST_F(Cli, PullIntoADeepDirectory) {
    std::string dir = tmp_.path();
    // Each round adds 26 characters, so the path ends up well past the 127 the library has room
    // for. None of these folders exists yet, so the pull has to create the whole chain.
    while (dir.size() < 200) {
        dir += "/a-rather-long-folder-name";
    }
    const Result r = sim({"--images", "1", "pull", "1", dir});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(jpeg_info(bytes_of(dir + "/100IMAGE/PIC_0001.JPG")).complete);
}

TEST_F(Cli, PullFromASilentCameraFails) {
    const Result r = sim({"--cameras", "2", "--mute", "2", "pull", "2", tmp_.path()});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "slot 2: image count: the camera did not answer (-2)")) << r.err;
    // With a count given, the camera need not be asked how many images it has, so the failure
    // shows up later, at the first image. The summary still follows and reports none.
    const Result counted =
        sim({"--cameras", "2", "--mute", "2", "pull", "2", tmp_.path(), "--count", "3"});
    EXPECT_EQ(counted.code, 1) << describe(counted);
    EXPECT_TRUE(contains(counted.err,
                         "slot 2: image 1: the camera sent no usable answer: reply to "
                         "command 137 failed (LIBUSB_ERROR_PIPE)\n"))
        << counted.err;
    EXPECT_TRUE(contains(counted.out, "pulled 0 images")) << counted.out;
}

// Ctrl-C stops between images: every file on disk is whole, and the summary counts them.
TEST_F(Cli, CtrlCStopsAPullBetweenImages) {
    // Four hundred images leave enough work for the signal to arrive while the pull is still going
    // on.
    Child c(USBCAM_SIM_BIN, {"--images", "400", "pull", "1", tmp_.path()});
    // Waiting for the second image's line makes sure the signal comes in the middle of the pull
    // and not before it has begun. It is also why at least 2 images are expected below.
    ASSERT_TRUE(c.read_until([](const std::string& out) { return contains(out, "2/400 "); }));
    ASSERT_EQ(signal_child(c.pid(), SIGINT), 0);
    const Result r = c.finish();
    EXPECT_EQ(r.code, 130) << describe(r);
    EXPECT_TRUE(contains(r.err, "stopping after this image")) << r.err;
    const std::regex summary("pulled ([0-9]+) images");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, summary)) << r.out;
    const int pulled = std::stoi(m[1]);
    EXPECT_GE(pulled, 2);
    // Fewer than all of them shows that the signal really cut the pull short.
    EXPECT_LT(pulled, 400);
    EXPECT_TRUE(contains(r.err, "interrupted: pulled " + std::to_string(pulled) + " of 400 images"))
        << r.err;
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_.path())) {
        if (e.is_regular_file()) {
            ++files;
            EXPECT_TRUE(jpeg_info(bytes_of(e.path().string())).complete) << e.path();
        }
    }
    // The number on disk must equal the number in the summary, so neither an uncounted file nor a
    // counted but missing one gets through.
    EXPECT_EQ(files, pulled);
}

// A pseudo-terminal `columns` wide: the child gets the slave side, the test keeps the master.
struct Terminal {
    int master = -1;
    int slave = -1;
    explicit Terminal(int columns = 80) {
        // The width is set when the terminal is opened, so the child finds it in place from its
        // first line on.
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(columns);
        ws.ws_row = 24;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
            // Both descriptors stay at -1 after a failure, and the close methods pass over them.
            ADD_FAILURE() << "no terminal: " << std::strerror(errno);
            return;
        }
        // openpty has no option for this flag, so it is set afterwards. The child then holds only
        // the copy that dup2 makes for it. A stray copy of the slave side would keep the terminal
        // open after the child has ended.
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
std::unique_ptr<Child> start_on_terminal(const std::string& bin, std::vector<std::string> args,
                                         int columns = 80) {
    Terminal t(columns);
    // The slave side must still be open while the child is started, because the child's stdout is
    // copied from it.
    auto c = std::make_unique<Child>(bin, std::move(args), t.slave);
    // Once the test has closed its own copy, the child's is the last. When the child ends, reading
    // the master then fails, and that is how the Child learns that the output is over.
    t.close_slave();
    c->set_out_fd(t.master);  // the child's stdout, closed with it
    // The Child owns the descriptor now. Without this reset the Terminal's destructor would close
    // it as well, while the Child is still reading from it.
    t.master = -1;
    return c;
}

// usbcam-sim with its stdout on a terminal.
Result on_terminal(std::vector<std::string> args, int columns = 80) {
    return start_on_terminal(USBCAM_SIM_BIN, std::move(args), columns)->finish();
}

// The texts a terminal's output draws in place: each piece after "\r\x1b[K", up to the next
// "\r" or "\n". The last line of the output, written over a cleared line, is no such piece.
std::vector<std::string> drawn_lines(const std::string& out) {
    // For "\r\x1b[Ka\r\x1b[Kb\r\x1b[Kdone\r\n" the result is a and b. The text "done" is followed
    // by nothing but the line end, so it counts as the final line and is left out.
    std::vector<std::string> lines;
    const std::string erase = "\r\x1b[K";
    for (size_t at = out.find(erase); at != std::string::npos; at = out.find(erase, at)) {
        at += erase.size();
        const size_t end = out.find_first_of("\r\n", at);
        // Stops at a piece that runs to the end of the output or has only line ends after it.
        if (end == std::string::npos || out.find_first_not_of("\r\n", end) == std::string::npos) {
            break;
        }
        lines.push_back(out.substr(at, end - at));
    }
    return lines;
}

// On a terminal the progress is one line redrawn in place, over images and bytes.
TEST_F(Cli, PullDrawsAProgressBarOnATerminal) {
    const Result r = on_terminal({"--images", "3", "pull", "1", tmp_.path()});
    ASSERT_EQ(r.code, 0) << describe(r);
    // The bar has 24 cells, so two of three images fill 24 * 2 / 3 = 16 of them.
    EXPECT_TRUE(contains(r.out, "\r\x1b[K[################--------] 2/3 images  ")) << r.out;
    EXPECT_TRUE(contains(r.out, "\r\x1b[K[########################] 3/3 images  ")) << r.out;
    EXPECT_TRUE(contains(r.out, "KiB  slot 1 PIC_0003.JPG")) << r.out;
    EXPECT_TRUE(contains(r.out, "pulled 3 images")) << r.out;
    // The plain form of the progress, one line per image, must not appear as well.
    EXPECT_FALSE(contains(r.out, "slot 1: 1/3")) << "no plain lines on a terminal";
}

// ---------------------------------------------------------------------------------------------
// liveview, dirs, log

struct Bmp {
    bool ok = false;
    int width = 0;
    int height = 0;
    int bits = 0;
    std::vector<uint8_t> pixels;
};

Bmp read_bmp(const std::string& path) {
    const auto b = bytes_of(path);
    Bmp bmp;
    // The header takes 54 bytes, and the file size stored at byte 2 must be the real one, so a
    // file that was cut short or has extra bytes is refused. In that case ok stays false and the
    // other fields stay empty.
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M' ||
        static_cast<size_t>(le32(b, 2)) != b.size()) {
        return bmp;
    }
    bmp.ok = true;
    bmp.width = le32(b, 18);
    bmp.height = le32(b, 22);
    bmp.bits = b[28];
    // A picture with 24 bits per pixel has no colour table, so the pixels follow the header
    // directly.
    bmp.pixels.assign(b.begin() + 54, b.end());
    return bmp;
}

TEST_F(Cli, LiveviewSavesTheLastFrameAsBmp) {
    const std::string one = tmp_.file("one.bmp");
    const std::string three = tmp_.file("three.bmp");
    const Result r1 = sim({"liveview", "1", "-o", one});
    ASSERT_EQ(r1.code, 0) << describe(r1);
    const Result r3 = sim({"liveview", "1", "-o", three, "--frames", "3"});
    ASSERT_EQ(r3.code, 0) << describe(r3);
    // The expected size is worked out from the picture: 320 * 240 * 3 + 54 = 230454 bytes, which
    // is 225.1 KiB. Times and rates differ from run to run and are matched by pattern only.
    const std::regex said(
        "slot 1: 3 frames of 320x240 in [0-9.]+ s \\([0-9.]+ fps\\); last frame saved to " + three +
        " \\(225\\.1 KiB\\)\n");
    EXPECT_TRUE(std::regex_search(r3.out, said)) << r3.out;
    const Bmp a = read_bmp(one);
    const Bmp b = read_bmp(three);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(a.width, 320);
    EXPECT_EQ(a.height, 240);
    EXPECT_EQ(a.bits, 24);
    // A row has 320 * 3 = 960 bytes, already a multiple of four, so the format adds no padding.
    EXPECT_EQ(a.pixels.size(), 320u * 240u * 3u);
    EXPECT_NE(a.pixels, b.pixels) << "the third frame of a moving pattern is not the first";
}

TEST_F(Cli, LiveviewFailures) {
    const std::string file = tmp_.file("plain-file");
    rig::write_file(file, {1});
    // The target's parent is a plain file, which is a fault of the host and gives exit 4. The
    // silent camera below gives exit 1 and must not leave an empty picture behind.
    const Result bad_path = sim({"liveview", "1", "-o", file + "/x.bmp"});
    EXPECT_EQ(bad_path.code, 4) << describe(bad_path);
    EXPECT_TRUE(contains(bad_path.err, "cannot write " + file + "/x.bmp: Not a directory"))
        << bad_path.err;
    const Result silent =
        sim({"--cameras", "2", "--mute", "2", "liveview", "2", "-o", tmp_.file("x.bmp")});
    EXPECT_EQ(silent.code, 1) << describe(silent);
    EXPECT_TRUE(contains(silent.err, "slot 2: no live-view frame arrived")) << silent.err;
    EXPECT_FALSE(rig::file_exists(tmp_.file("x.bmp")));
}

TEST_F(Cli, DirsListsEntriesSorted) {
    // 250 images fill two entries of 100 and one of 50. Each entry holds two halves: 0x00660032 is
    // 0x66 = 102 in the high one and 0x32 = 50 in the low one.
    const Result r = sim({"--images", "250", "dirs", "1"});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(r.out,
              "slot 1: 3 directory entries\n"
              "  ENTRY       HIGH  LOW\n"
              "  0x00640064  100   100\n"
              "  0x00650064  101   100\n"
              "  0x00660032  102   50\n");
    const Result none = sim({"--images", "0", "dirs", "1"});
    EXPECT_EQ(none.code, 0) << describe(none);
    EXPECT_EQ(none.out, "slot 1: no directory entries\n");
    // The first camera is the silent one, so the entry for slot 2 shows that the run did not stop
    // at the failure.
    const Result silent = sim({"--cameras", "2", "--mute", "1", "dirs", "all"});
    EXPECT_EQ(silent.code, 1) << describe(silent);
    EXPECT_TRUE(contains(silent.err, "slot 1: the camera did not answer (-2)")) << silent.err;
    EXPECT_TRUE(contains(silent.out, "slot 2: 1 directory entry\n")) << silent.out;
}

TEST_F(Cli, LogIsSavedOrTheFailureNamed) {
    const std::string path = tmp_.file("cam2.log");
    // The old content is far longer than a short log. Leftovers of it would make the size on disk
    // differ from the size the program reports, which is compared below.
    rig::write_file(path, std::vector<uint8_t>(10000, 'x'));  // replaced
    const Result r = sim({"--cameras", "2", "log", "2", path});
    ASSERT_EQ(r.code, 0) << describe(r);
    const auto log = bytes_of(path);
    const std::string text(log.begin(), log.end());
    EXPECT_EQ(text.rfind("[   0.000] UCAM-S200 boot, firmware 2.2.0\n", 0), 0u) << text;
    EXPECT_TRUE(contains(text, "slot 2\n")) << text;
    EXPECT_EQ(r.out, "slot 2: log saved to " + path + " (" + std::to_string(log.size()) + " B)\n");

    // The library's words for the host file: what it did to it and what the system said.
    const Result bad = sim({"log", "1", tmp_.file("missing-dir/cam.log")});
    EXPECT_EQ(bad.code, 4) << describe(bad);
    EXPECT_EQ(bad.err, "usbcam-sim: cannot open " + tmp_.file("missing-dir/cam.log") +
                           ": No such file or directory\n");
    // A camera that sends no log is a camera failure with exit 1, and no file may be left under
    // the given name.
    const Result silent = sim({"--mute", "1", "log", "1", tmp_.file("silent.log")});
    EXPECT_EQ(silent.code, 1) << describe(silent);
    EXPECT_TRUE(contains(silent.err, "slot 1: the camera sent no log (-4): reply to command " +
                                         std::to_string(usb_cam::CMD_GET_LOG_FILE) +
                                         " failed (LIBUSB_ERROR_PIPE)\n"))
        << silent.err;
    EXPECT_FALSE(rig::file_exists(tmp_.file("silent.log")));
}

// ---------------------------------------------------------------------------------------------
// upgrade

class Upgrade : public Cli {
  protected:
    // Version 2.1.3 lies above camera 1 (2.1.0), below camera 2 (2.2.0) and level with camera 3,
    // so one file brings out all three verdicts. Its 40000 bytes go out in chunks of 16384, 16384
    // and 7232.
    void SetUp() override {
        fw_ = tmp_.file("fw.bin");
        image_ = firmware("UCAM-S200", "2.1.3", 1, 40000);  // 3 chunks
        rig::write_file(fw_, image_);
    }
    std::string fw_;
    std::vector<uint8_t> image_;
};

TEST_F(Upgrade, CheckOnlyReportsEachVerdictAndPushesNothing) {
    const Result r = traced(3, {"upgrade", "all", fw_, "--check-only"});
    ASSERT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(contains(
        r.out,
        "firmware " + fw_ + ": model UCAM-S200, version 2.1.3, function number 1, 39.1 KiB\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "slot 1: camera UCAM-S200 2.1.0: upgrade (the firmware is newer)"));
    EXPECT_TRUE(
        contains(r.out, "slot 2: camera UCAM-S200 2.2.0: downgrade (the firmware is older)"));
    EXPECT_TRUE(contains(r.out, "slot 3: camera UCAM-S200 2.1.3: no upgrade (")) << r.out;
    // The trace would show a push on any camera. It is empty even for slot 1, where the verdict is
    // "upgrade".
    for (int cam = 1; cam <= 3; ++cam) {
        EXPECT_TRUE(trace_of(r, cam).empty()) << cam;
    }
}

TEST_F(Upgrade, PushesOnlyAnUpgradeUnlessForced) {
    const Result up = traced(3, {"upgrade", "1", fw_});
    ASSERT_EQ(up.code, 0) << describe(up);
    EXPECT_EQ(trace_of(up, 1),
              std::vector<std::string>{"push \"fw.bin\" 40000 of 40000 bytes complete"});
    // Progress counts the bytes the camera acknowledged: none once the header and name block
    // are out, then 16 KiB, 32 KiB and all of it, a line each quarter passed.
    EXPECT_TRUE(contains(up.out,
                         "slot 1: sent 0% (0 B)\nslot 1: sent 40% (16.0 KiB)\n"
                         "slot 1: sent 81% (32.0 KiB)\nslot 1: sent 100% (39.1 KiB)\n"))
        << up.out;
    EXPECT_TRUE(contains(up.out, "slot 1: pushed fw.bin (39.1 KiB) in ")) << up.out;
    EXPECT_FALSE(contains(up.out + up.err, "transfer_cnt"))
        << "the library's lines stay hidden at level 0";

    // A camera named by itself whose verdict is against the push counts as a failure, because what
    // was asked for did not happen. With "all" the same verdict is just a skip, as the last part
    // of this test shows.
    const Result down = traced(3, {"upgrade", "2", fw_});
    EXPECT_EQ(down.code, 1) << describe(down);
    EXPECT_TRUE(contains(down.err,
                         "slot 2: not pushed: downgrade (the firmware is older); "
                         "--force pushes it anyway"))
        << down.err;
    EXPECT_TRUE(trace_of(down, 2).empty());

    const Result forced = traced(3, {"upgrade", "2", fw_, "--force"});
    ASSERT_EQ(forced.code, 0) << describe(forced);
    EXPECT_EQ(trace_of(forced, 2),
              std::vector<std::string>{"push \"fw.bin\" 40000 of 40000 bytes complete"});

    // For all: the upgrade goes where it is one; the other cameras are skipped, no failure.
    const Result all = traced(3, {"upgrade", "all", fw_});
    EXPECT_EQ(all.code, 0) << describe(all);
    EXPECT_EQ(trace_of(all, 1).size(), 1u);
    EXPECT_TRUE(trace_of(all, 2).empty());
    EXPECT_TRUE(trace_of(all, 3).empty());
    EXPECT_TRUE(contains(all.out, "slot 2: skipped\n")) << all.out;
    EXPECT_TRUE(contains(all.out, "slot 3: skipped\n")) << all.out;
}

TEST_F(Upgrade, UnsuitableFirmwareIsNotPushed) {
    // The version is higher than the camera's, so the refusal can come only from the model that
    // does not match.
    rig::write_file(fw_, firmware("OTHER-CAM", "9.0.0", 1));
    const Result r = traced(1, {"upgrade", "1", fw_});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_TRUE(contains(r.out, "slot 1: camera UCAM-S200 2.1.0: no upgrade")) << r.out;
    EXPECT_TRUE(trace_of(r, 1).empty());
}

TEST_F(Upgrade, UnreadableFirmwareIsExitFour) {
    const Result missing = traced(1, {"upgrade", "1", tmp_.file("none.bin")});
    EXPECT_EQ(missing.code, 4) << describe(missing);
    EXPECT_TRUE(contains(missing.err,
                         "cannot read " + tmp_.file("none.bin") + ": No such file or directory"))
        << missing.err;
    // A directory exists, so this is a different case from a missing file: it cannot be read as
    // one, and the message must give the system's own reason.
    const Result dir = traced(1, {"upgrade", "1", tmp_.path(), "--check-only"});
    EXPECT_EQ(dir.code, 4) << describe(dir);
    EXPECT_TRUE(contains(dir.err, "Is a directory")) << dir.err;
    EXPECT_TRUE(trace_of(missing, 1).empty());
}

// A push that fails says why, and what the camera was left holding.
TEST_F(Upgrade, AFailedPushIsAFailure) {
    // Camera 2 holds a newer version than the file, so --force is needed to get as far as the push
    // that is meant to fail.
    const Result r = traced(2, {"--fail-push", "2", "upgrade", "2", fw_, "--force"});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_TRUE(contains(r.err,
                         "usbcam-sim: slot 2: the push failed: acknowledgement of chunk 1 of 3 "
                         "failed (LIBUSB_ERROR_PIPE); the camera acknowledged 0 of 3 chunks (0 B "
                         "of 39.1 KiB) and holds an incomplete push of fw.bin\n"))
        << r.err;
    EXPECT_FALSE(contains(r.out, "pushed fw.bin")) << r.out;
    // The camera received the one chunk it did not acknowledge.
    EXPECT_EQ(trace_of(r, 2),
              std::vector<std::string>{"push \"fw.bin\" 16384 of 40000 bytes incomplete"});
}

// A camera that does not answer is not judged "no upgrade" as if the file did not suit it.
TEST_F(Upgrade, SilentCameraIsAFailureNotAVerdict) {
    const Result r = traced(2, {"--mute", "2", "upgrade", "all", fw_, "--check-only"});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "slot 2: the camera did not answer (-2)")) << r.err;
    EXPECT_TRUE(contains(r.out, "slot 1: camera UCAM-S200 2.1.0: upgrade")) << r.out;
    // No line with a verdict may appear for the silent slot. Its version was never read, so any
    // verdict would be made up.
    EXPECT_FALSE(contains(r.out, "slot 2: camera")) << r.out;
}

TEST_F(Upgrade, DebugLevelTwoShowsTheLibrarysOwnProgress) {
    const Result r = traced(1, {"--debug", "2", "upgrade", "1", fw_});
    ASSERT_EQ(r.code, 0) << describe(r);
    // 40000 bytes in chunks of 16384 make two full ones and a rest, so the library counts 3.
    EXPECT_TRUE(contains(r.err, "transfer_cnt = 3\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "send done: 100%\n")) << r.err;
    // The library's own lines go to stderr at this level, and the program's progress must still
    // appear on stdout unchanged.
    EXPECT_TRUE(contains(r.out, "slot 1: sent 100% (39.1 KiB)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "slot 1: pushed fw.bin")) << r.out;
}

// On a terminal the push's progress is one line redrawn in place, over the bytes acknowledged.
TEST_F(Upgrade, PushDrawsAProgressBarOnATerminal) {
    const Result r = on_terminal({"upgrade", "1", fw_});
    ASSERT_EQ(r.code, 0) << describe(r);
    // This bar has 30 cells. 16384 of 40000 bytes fill 12.3 of them, drawn as 12, next to a
    // percentage of 40.
    EXPECT_TRUE(contains(r.out,
                         "\r\x1b[Kslot 1 [############------------------] 40%  16.0 KiB "
                         "of 39.1 KiB"))
        << r.out;
    // The finished bar stays on the screen and the summary starts on a new line. The program
    // writes a plain newline, which the terminal turns into "\r\n".
    EXPECT_TRUE(contains(r.out,
                         "\r\x1b[Kslot 1 [##############################] 100%  39.1 "
                         "KiB of 39.1 KiB\r\nslot 1: pushed fw.bin"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "sent 40%")) << "no plain lines on a terminal";
}

// Ctrl-C during a push. The file has 2048 chunks, so the push runs for seconds after the first
// progress line, long after the signals sent once it appeared.
class UpgradeCtrlC : public Cli {
  protected:
    static constexpr int kChunks = 2048;
    void SetUp() override {
        fw_ = tmp_.file("big.bin");
        // 2048 chunks of 16384 bytes are 33554432 bytes, or 32 MiB, with no partial chunk at the
        // end. The abandoned push relies on that when it works out bytes from chunks.
        rig::write_file(fw_, firmware("UCAM-S200", "2.1.3", 1, size_t{kChunks} * 16384));
    }
    // Starts the push and waits until the camera has the header and name block.
    std::unique_ptr<Child> start() {
        auto c = std::make_unique<Child>(USBCAM_SIM_BIN,
                                         std::vector<std::string>{"--trace", "upgrade", "1", fw_});
        // Returning only after this line makes sure that the signals sent next fall into the push
        // and not into the checks in front of it. EXPECT is used because ASSERT cannot stand in a
        // function that returns a value.
        EXPECT_TRUE(c->read_until(
            [](const std::string& out) { return contains(out, "slot 1: sent 0% (0 B)\n"); }));
        return c;
    }
    std::string fw_;
};

// The first Ctrl-C says the push goes on, and it does, to the last chunk.
TEST_F(UpgradeCtrlC, OneCtrlCLetsThePushFinish) {
    auto c = start();
    ASSERT_EQ(signal_child(c->pid(), SIGINT), 0);
    const Result r = c->finish();
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(
        contains(r.err, "\nfinishing the firmware push \u2014 Ctrl-C again to abandon it\n"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "slot 1: sent 100% (32.00 MiB)\nslot 1: pushed big.bin")) << r.out;
    // The proof comes from the camera's side: every byte arrived and the push was completed,
    // although the program had been told to stop.
    EXPECT_EQ(trace_of(r, 1),
              std::vector<std::string>{"push \"big.bin\" 33554432 of 33554432 bytes complete"});
}

// The second stops the push before its next chunk and reports the camera's state as the camera
// has it: the chunks it acknowledged, and nothing sent after them.
TEST_F(UpgradeCtrlC, TwoCtrlCsAbandonThePushBetweenChunks) {
    auto c = start();
    ASSERT_EQ(signal_child(c->pid(), SIGINT), 0);
    // The second signal has to wait until the first has been answered. Ordinary signals are not
    // queued, so two sent at once could arrive as one and the push would then simply go on.
    ASSERT_TRUE(c->read_err_until(
        [](const std::string& err) { return contains(err, "Ctrl-C again to abandon it\n"); }));
    ASSERT_EQ(signal_child(c->pid(), SIGINT), 0);
    const Result r = c->finish();
    EXPECT_EQ(r.code, 130) << describe(r);
    EXPECT_TRUE(contains(r.err, "\nabandoning the firmware push after this chunk\n")) << r.err;
    const std::regex said(
        "usbcam-sim: slot 1: the push was abandoned at Ctrl-C: push stopped by its progress "
        "callback before chunk ([0-9]+) of 2048; the camera acknowledged ([0-9]+) of 2048 chunks "
        "\\([0-9.]+ (B|KiB|MiB) of 32\\.00 MiB\\) and holds an incomplete push of big\\.bin\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, said)) << r.err;
    const int acked = std::stoi(m[2]);
    // The chunk the push stopped in front of directly follows the last one acknowledged. If 5
    // chunks were acknowledged, the message must name chunk 6, so none was sent without an answer.
    EXPECT_EQ(std::stoi(m[1]), acked + 1);
    EXPECT_LT(acked, kChunks);
    // Every chunk of this file is full, so the camera must hold exactly the acknowledged chunks
    // times 16384 bytes: 5 of them would be 81920.
    EXPECT_EQ(trace_of(r, 1),
              std::vector<std::string>{"push \"big.bin\" " + std::to_string(acked * 16384) +
                                       " of 33554432 bytes incomplete"});
    EXPECT_FALSE(contains(r.out, "pushed big.bin")) << r.out;
}

// ---------------------------------------------------------------------------------------------
// Failures: what the library said went wrong, naming the slot once.

TEST_F(Cli, FailuresCarryTheLibrarysReason) {
    const std::string fw = tmp_.file("fw.bin");
    rig::write_file(fw, firmware("UCAM-S200", "2.1.3", 1, 20000));
    // Takes the command numbers in the messages from the library's constants, so the table below
    // does not repeat them by hand.
    const auto code = [](int command) { return std::to_string(command); };
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string said;  // a whole line of stderr
    };
    const std::vector<Case> cases = {
        // A camera that fails: the reply that did not come.
        {{"--mute", "2", "format", "all"},
         1,
         "slot 2: format card: the camera did not answer (-2): reply to command " +
             code(usb_cam::CMD_SET_FORMAT_CARD) + " failed (LIBUSB_ERROR_PIPE)"},
        {{"--mute", "1", "pull", "1", tmp_.file("p")},
         1,
         "slot 1: image count: the camera did not answer (-2): reply to command " +
             code(usb_cam::CMD_GET_IMG_CNT) + " failed (LIBUSB_ERROR_PIPE)"},
        {{"--mute", "2", "scan"},
         1,
         "slot 2: the camera did not answer (-2): reply to command " +
             code(usb_cam::CMD_GET_MODEL) + " failed (LIBUSB_ERROR_PIPE)"},
        {{"--mute", "2", "liveview", "2", "-o", tmp_.file("x.bmp")},
         1,
         "slot 2: no live-view frame arrived: reply to command " +
             code(usb_cam::CMD_GET_LIVEVIEW_FRAME) + " failed (LIBUSB_ERROR_PIPE)"},
        // A camera gone since the scan: no device to send to.
        {{"--unplug", "2", "capture", "2"},
         1,
         "slot 2: capture: the request could not be sent (-1): request of command " +
             code(usb_cam::CMD_SET_CAPTURE) + " failed (LIBUSB_ERROR_NO_DEVICE)"},
        {{"--unplug", "1", "upgrade", "1", fw},
         1,
         "slot 1: the request could not be sent (-1): request of command " +
             code(usb_cam::CMD_GET_MODEL) + " failed (LIBUSB_ERROR_NO_DEVICE)"},
        // A host file: what the library did to it and what the system said.
        {{"log", "1", tmp_.file("none/cam.log")},
         4,
         "cannot open " + tmp_.file("none/cam.log") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--cameras", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = sim(args);
        SCOPED_TRACE(c.said);
        EXPECT_EQ(r.code, c.exit) << describe(r);
        // The program's name in front and the newline behind make this a check of the whole line,
        // so words added after the reason would fail.
        EXPECT_TRUE(contains(r.err, "usbcam-sim: " + c.said + "\n")) << r.err;
        // Finds a line that names a slot twice, as "slot 2: slot 2: ..." would. The library's
        // reason and the program's own prefix must not both carry it.
        EXPECT_FALSE(std::regex_search(r.err, std::regex("slot [0-9]: .*slot [0-9]: "))) << r.err;
    }
}

// ---------------------------------------------------------------------------------------------
// JSON: one clean document from every subcommand, success or failure, at any debug level.

TEST_F(Cli, JsonIsOneDocumentForEverySubcommand) {
    const std::string fw = tmp_.file("fw.bin");
    rig::write_file(fw, firmware("UCAM-S200", "2.1.3", 1, 20000));
    struct Case {
        std::vector<std::string> args;
        int code;
        // Receives the parsed document. An ASSERT inside one of these functions leaves only that
        // function, and the loop goes on with the next case.
        std::function<void(const json&)> check;
    };
    const std::vector<Case> cases = {
        {{"scan"},
         0,
         [](const json& j) {
             ASSERT_TRUE(j.at("cameras").is_array());
             ASSERT_EQ(j.at("cameras").size(), 2u);
             EXPECT_EQ(j.at("cameras").at(1).at("slot"), 2);
             EXPECT_EQ(j.at("cameras").at(1).at("version"), "2.2.0");
             // These cameras start with 3 images, so 2000 - 3 = 1997 are free.
             EXPECT_EQ(j.at("cameras").at(1).at("free_pictures"), 1997);
         }},
        {{"info", "1"},
         0,
         [](const json& j) {
             EXPECT_EQ(j.at("cameras").at(0).at("model"), "UCAM-S200");
             EXPECT_EQ(j.at("cameras").at(0).at("exposure").at(0), 4000);
         }},
        {{"capture", "all"},
         0,
         [](const json& j) {
             ASSERT_TRUE(j.at("results").is_array());
             EXPECT_EQ(j.at("results").size(), 2u);
             EXPECT_EQ(j.at("results").at(1).at("ok"), true);
         }},
        {{"--virtual-fault", "2:silent", "capture", "all"},
         1,
         [](const json& j) {
             EXPECT_EQ(j.at("results").at(1).at("ok"), false);
             // The numeric code stands in the document as well, so a script need not pick it out
             // of the message text.
             EXPECT_EQ(j.at("results").at(1).at("code"), -2);
         }},
        {{"exposure", "2", "7", "8"},
         0,
         [](const json& j) { EXPECT_EQ(j.at("cameras").at(0).at("exposure").at(1), 8); }},
        {{"pull", "1", tmp_.file("j"), "--count", "2"},
         0,
         [](const json& j) {
             // The second run finds the first run's files and leaves them.
             EXPECT_EQ(j.at("pulled").get<int>() + j.at("skipped").get<int>(), 2);
             EXPECT_EQ(j.at("cameras").at(0).at("files").at(1).at("name"), "PIC_0002.JPG");
             EXPECT_EQ(j.at("interrupted"), false);
         }},
        {{"liveview", "2", "-o", tmp_.file("j.bmp"), "--frames", "2"},
         0,
         [](const json& j) {
             EXPECT_EQ(j.at("frames"), 2);
             EXPECT_EQ(j.at("width"), 336);  // the second camera's pattern
         }},
        {{"dirs", "1"},
         0,
         [](const json& j) { EXPECT_EQ(j.at("cameras").at(0).at("entries").at(0).at("low"), 3); }},
        {{"log", "1", tmp_.file("j.log")},
         0,
         [](const json& j) {
             ASSERT_TRUE(j.at("bytes").is_number_integer());
             EXPECT_GT(j.at("bytes").get<int64_t>(), 0);
         }},
        {{"upgrade", "all", fw},
         0,
         [](const json& j) {
             EXPECT_EQ(j.at("cameras").at(0).at("verdict"), "upgrade");
             EXPECT_EQ(j.at("cameras").at(0).at("pushed"), true);
             EXPECT_EQ(j.at("cameras").at(1).at("verdict"), "downgrade");
             EXPECT_EQ(j.at("cameras").at(1).at("pushed"), false);
         }},
        {{"msh", "count", "1"},
         0,
         [](const json& j) { EXPECT_EQ(j.at("cameras").at(0).at("msh_count"), 0); }},
        {{"capture", "5"},
         3,
         [](const json& j) {
             EXPECT_TRUE(contains(j.at("error").get<std::string>(), "no camera in slot 5"));
         }},
        // A failing run names its first failure; a camera that failed stays in the document.
        {{"--virtual-fault", "2:silent", "scan"},
         1,
         [](const json& j) {
             EXPECT_EQ(j.at("error"),
                       "slot 2: the camera did not answer (-2): reply to command "
                       "135 timed out (LIBUSB_ERROR_TIMEOUT)");
             // A value that could not be read is present as null. A member that was left out would
             // throw here and be reported as missing.
             EXPECT_TRUE(j.at("cameras").at(1).at("model").is_null());
         }},
        {{"--virtual-fault", "2:silent", "info", "2"},
         1,
         [](const json& j) {
             EXPECT_TRUE(contains(j.at("error").get<std::string>(), "slot 2: the camera did not"));
             EXPECT_TRUE(j.at("cameras").at(0).at("exposure").is_null());
         }},
        {{"--virtual-fault", "2:silent", "dirs", "all"},
         1,
         [](const json& j) {
             EXPECT_TRUE(contains(j.at("error").get<std::string>(), "slot 2: "));
             EXPECT_TRUE(j.at("cameras").at(1).at("entries").is_null());
         }},
        {{"--virtual-fault", "2:silent", "pull", "all", tmp_.file("js")},
         1,
         [](const json& j) {
             EXPECT_TRUE(contains(j.at("error").get<std::string>(), "slot 2: image count: "));
             ASSERT_EQ(j.at("cameras").size(), 2u);
             EXPECT_EQ(j.at("cameras").at(1).at("slot"), 2);
             EXPECT_TRUE(j.at("cameras").at(1).at("error").is_string());
         }},
        {{"--virtual-fault", "1:silent", "msh", "count", "1"},
         1,
         [](const json& j) {
             EXPECT_TRUE(contains(j.at("error").get<std::string>(), "slot 1: msh count: "));
         }},
        {{"header", tmp_.file("none.pkg")},
         4,
         [&](const json& j) {
             EXPECT_EQ(j.at("error"),
                       "cannot read " + tmp_.file("none.pkg") + ": No such file or directory");
         }},
        {{"pull", "1"}, 2, [](const json& j) { EXPECT_EQ(j.at("error"), "dir is required"); }},
    };
    // Each case runs quietly and with the library's log on. At level 2 that log must show up on
    // stderr, except for command lines refused with exit 2 and for the header subcommand, which
    // reads a file and needs no camera.
    for (const char* debug : {"0", "2"}) {
        for (const Case& c : cases) {
            std::vector<std::string> args = {"--json", "--debug", debug};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const Result r = virt(2, args);
            std::string shown = std::string("--debug ") + debug + " ";
            for (auto& a : c.args) {
                shown += a + " ";
            }
            SCOPED_TRACE(shown);
            EXPECT_EQ(r.code, c.code) << describe(r);
            // The library's log went to stderr, not nowhere.
            EXPECT_EQ(contains(r.err, "init OK !\n"),
                      debug[0] == '2' && r.code != 2 && c.args[0] != "header")
                << r.err;
            const json j = parse_json(r);
            // at() throws when a member is missing, and a conversion throws on a wrong type.
            // Catching that here turns it into a failure of this one case, so the remaining cases
            // still run.
            try {
                // The code written in the document must be the one the process really ended with.
                EXPECT_EQ(j.at("exit_code"), r.code);
                c.check(j);
            } catch (const json::exception& e) {  // a member missing, or of another type
                ADD_FAILURE() << e.what() << "\n" << r.out;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The rig: on virtual cameras inside the real program

// Runs the real program under sh, for a limit the shell sets first (ulimit -f: writes past it
// fail with "File too large").
Result virt_limited(const std::string& limit, int cameras, const std::vector<std::string>& args) {
    // A write past the limit normally ends the process with SIGXFSZ. The empty trap makes the
    // shell ignore that signal, exec passes the setting on, and the write fails with an error
    // instead. Through exec the program also replaces the shell, so the exit status is its own.
    // Passing "true" as the limit sets none.
    std::string cmd = "trap '' XFSZ; " + limit + "; exec " + std::string(USBCAM_BIN) +
                      " --virtual " + std::to_string(cameras);
    for (const auto& a : args) {
        // Each argument is put in single quotes for the shell, so an argument must not contain a
        // single quote itself.
        cmd += " '" + a + "'";
    }
    return run("/bin/sh", {"-c", cmd});
}

size_t files_under(const std::string& dir) {
    size_t n = 0;
    // Walking a directory that does not exist would throw, so a missing one counts as holding no
    // files.
    if (!std::filesystem::exists(dir)) {
        return 0;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        // Directories are not counted, even one that carries the name of an image, as some tests
        // set up on purpose.
        n += e.is_regular_file() ? 1 : 0;
    }
    return n;
}

// A host file that cannot be written is told as such (exit 4, the absolute path and the system's
// reason), never blamed on the camera, and the summary still follows.
TEST_F(Cli, HostWriteFailuresNameThePathAndTheReason) {
    const std::string d = tmp_.path();
    // Two obstacles are laid out: in a a directory takes the name of the first image, and in b a
    // plain file takes the name of the image folder. The other two cases need none, as the size
    // limit makes the write fail.
    std::filesystem::create_directories(d + "/a/100IMAGE/PIC_0001.JPG");
    std::filesystem::create_directories(d + "/b");
    rig::write_file(d + "/b/100IMAGE", {1});
    struct Case {
        std::string limit;  // "" none
        std::vector<std::string> args;
        std::string said;  // a whole line of stderr
    };
    const std::vector<Case> cases = {
        {"",
         {"pull", "1", d + "/a"},
         "cannot write " + d + "/a/100IMAGE/PIC_0001.JPG: Is a directory"},
        {"", {"pull", "1", d + "/b"}, "cannot use " + d + "/b/100IMAGE: Not a directory"},
        {"ulimit -f 1",
         {"pull", "1", d + "/c"},
         "cannot write " + d + "/c/100IMAGE/PIC_0001.JPG: File too large"},
        {"ulimit -f 1",
         {"pull", "1", d + "/e", "--as", "data"},
         "cannot write " + d + "/e/100-0001.JPG: File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const Result r = c.limit.empty() ? virt(1, c.args) : virt_limited(c.limit, 1, c.args);
        EXPECT_EQ(r.code, 4) << describe(r);
        // The whole of stderr is compared, so there is one message for the file and no second one
        // that blames the camera.
        EXPECT_EQ(r.err, "usbcam: " + c.said + "\n");
        EXPECT_TRUE(contains(r.out, "pulled 0 images (0 B) from slot 1 into ")) << r.out;
    }
}

// The exposure calls report nothing: the program tells an unanswered read itself.
TEST_F(Cli, UnansweredReadsAreUnknownNotZero) {
    const Result e = virt(2, {"--virtual-fault", "2:silent", "exposure", "all"});
    EXPECT_EQ(e.code, 1) << describe(e);
    // Only the first camera may have a line here. Zeros printed for the silent one would look like
    // real settings.
    EXPECT_EQ(e.out, "slot 1: exposure 4000 100\n");
    EXPECT_EQ(e.err,
              "usbcam: slot 2: the camera did not answer the exposure read: reply to command " +
                  std::to_string(usb_cam::CMD_GET_EXPOSURE_2) +
                  " timed out (LIBUSB_ERROR_TIMEOUT)\n");
    const Result info = virt(2, {"--virtual-fault", "2:silent", "info", "2"});
    EXPECT_EQ(info.code, 1) << describe(info);
    EXPECT_TRUE(contains(info.out, "  exposure       ?\n")) << info.out;
}

TEST_F(Cli, FilesThatAreNotFirmwareAreRefused) {
    const std::string shortf = tmp_.file("short.bin");
    rig::write_file(shortf, std::vector<uint8_t>(500, 0x41));
    const std::string binary = tmp_.file("binary.bin");
    auto fw = firmware("UCAM-S200", "2.1.3", 1, 4000);
    // Puts a control character into the second byte of the model, which starts at byte 20. The
    // file is longer than the header, so the model is all that is wrong with it.
    fw[21] = 0x01;
    rig::write_file(binary, fw);
    const std::string empty = tmp_.file("empty.bin");
    rig::write_file(empty, {});
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"upgrade", "1", shortf},
         4,
         shortf + " is not a firmware file: 500 bytes, shorter than the 1220-byte header "
                  "(--force pushes it anyway)"},
        {{"upgrade", "all", shortf}, 4, shortf + " is not a firmware file: 500 bytes"},
        {{"upgrade", "2", binary, "--check-only"},
         4,
         binary + " is not a firmware file: its model field is not text"},
        {{"upgrade", "1", empty, "--force"}, 4, empty + " is empty: there is nothing to push"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const Result r = virt(2, c.args);
        EXPECT_EQ(r.code, c.code) << describe(r);
        EXPECT_TRUE(contains(r.err, "usbcam: " + c.said)) << r.err;
        // An empty stdout shows that the file was refused before anything was said about a camera.
        EXPECT_EQ(r.out, "");
    }
    // --force pushes a short file: the camera stores it, and it was its owner's choice.
    const Result forced = virt(1, {"upgrade", "1", shortf, "--force"});
    EXPECT_EQ(forced.code, 0) << describe(forced);
    EXPECT_TRUE(contains(forced.out, "slot 1: pushed short.bin")) << forced.out;
}

// "-" is standard output; a .png name gets a PNG.
TEST_F(Cli, DashIsStandardOutputAndPngIsPng) {
    const Result log = virt(1, {"log", "1", "-"});
    EXPECT_EQ(log.code, 0) << describe(log);
    // The log has to start at the very first byte of stdout, with no message of the program in
    // front of it.
    EXPECT_EQ(log.out.rfind("[   0.000] UCAM-S200 boot, firmware 2.1.0\n", 0), 0u) << log.out;
    const Result lv = virt(1, {"liveview", "1", "-o", "-"});
    EXPECT_EQ(lv.code, 0) << describe(lv);
    // The size is exactly that of the picture, 54 + 230400 = 230454 bytes, so no summary line has
    // been mixed into it.
    EXPECT_EQ(lv.out.size(), 54u + 320u * 240u * 3u);
    EXPECT_EQ(lv.out.substr(0, 2), "BM");
    // The dash must not have been taken for a file name in the working directory.
    EXPECT_FALSE(rig::file_exists("-"));
    const Result png = virt(1, {"liveview", "1", "-o", tmp_.file("lv.png")});
    EXPECT_EQ(png.code, 0) << describe(png);
    const auto b = bytes_of(tmp_.file("lv.png"));
    // Asserted so that the bytes up to index 19 read below are sure to exist.
    ASSERT_GT(b.size(), 24u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "\x89PNG\r\n\x1a\n");
    // The width is stored with its highest byte first, so its four bytes are handed over in
    // reverse order to suit le32.
    EXPECT_EQ(le32({b[19], b[18], b[17], b[16]}, 0), 320);  // IHDR width, big-endian
}

// Pulling again is safe: what is there is left, names follow the pattern, ranges pick images.
TEST_F(Cli, RepeatedPullsPatternsAndRanges) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> files;  // under the directory, after the run
        std::string said;
    };
    // The rows show how a pattern becomes a name. Starting at image 2, %n gives 0002 while %C
    // begins at 0001. Each ".." turns into "_", so the file stays below the chosen directory. A
    // name made from the time cannot be known beforehand, so that row lists no file and is matched
    // by pattern.
    const std::vector<Case> cases = {
        {{"--filename", "cam%s-%n-%C.jpg", "--from", "2"},
         {"cam1-0002-0001.jpg", "cam1-0003-0002.jpg"},
         "pulled 2 images"},
        {{"--filename", "%d_%f", "--to", "1"}, {"100IMAGE_PIC_0001.JPG"}, "pulled 1 image"},
        {{"--filename", "../../%f", "--from", "3"}, {"_/_/PIC_0003.JPG"}, "pulled 1 image"},
        {{"--filename", "%Y%m%D-%H%M%S-%%-%f", "--count", "1"}, {}, "pulled 1 image"},
    };
    for (const Case& c : cases) {
        TempDir t;
        std::vector<std::string> args = {"pull", "1", t.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = virt(1, args);
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(r.code, 0) << describe(r);
        EXPECT_TRUE(contains(r.out, c.said)) << r.out;
        for (const auto& f : c.files) {
            EXPECT_TRUE(jpeg_info(bytes_of(t.path() + "/" + f)).complete) << f;
        }
        if (c.files.empty()) {
            std::smatch m;
            EXPECT_TRUE(
                std::regex_search(r.out, m, std::regex("[0-9]{8}-[0-9]{6}-%-PIC_0001\\.JPG \\(")))
                << r.out;
        }
        // Checks the number of files as well, so one stored under some other name would be
        // noticed.
        EXPECT_EQ(files_under(t.path()), c.files.empty() ? 1u : c.files.size());
    }
    // A second pull leaves the same files; a different file of the name is kept and reported;
    // --overwrite replaces it.
    const std::string d = tmp_.path();
    ASSERT_EQ(virt(1, {"pull", "1", d}).code, 0);
    const Result again = virt(1, {"pull", "1", d});
    EXPECT_EQ(again.code, 0) << describe(again);
    EXPECT_TRUE(contains(again.out, "pulled 0 images (0 B) from slot 1 into " + d)) << again.out;
    EXPECT_TRUE(contains(again.out, "; 3 already there, skipped\n")) << again.out;
    const std::string one = d + "/100IMAGE/PIC_0001.JPG";
    // Taken before the file is overwritten, because the message below must name the size of the
    // camera's own image.
    const size_t camera_size = bytes_of(one).size();
    rig::write_file(one, {1, 2, 3});
    const Result kept = virt(1, {"pull", "1", d});
    EXPECT_EQ(kept.code, 4) << describe(kept);
    EXPECT_EQ(kept.err, "usbcam: " + one + " exists and differs (3 bytes, the camera's " +
                            std::to_string(camera_size) +
                            "); it is left as it is (--overwrite replaces it)\n");
    // The three bytes written by hand are still there, so the refusal changed nothing on disk.
    EXPECT_EQ(bytes_of(one).size(), 3u);
    EXPECT_EQ(virt(1, {"pull", "1", d, "--overwrite"}).code, 0);
    EXPECT_TRUE(jpeg_info(bytes_of(one)).complete);
    EXPECT_EQ(virt(1, {"pull", "1", d, "--skip-existing", "--overwrite"}).code, 2);
}

// A camera whose images are a folder of JPEGs: what is cleaned is gone from the folder.
class VirtualFolder : public Cli {
  protected:
    // Pulls three real JPEGs from a first virtual camera and copies them into one folder for each
    // of two cameras. The tests can then read from these folders what the cameras still hold. A
    // failed assertion here keeps the test body from running.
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
    // Runs two virtual cameras on the folders above. The folders outlive each run, so images taken
    // or cleaned by one run are seen by the next.
    Result run_on(std::vector<std::string> args) {
        std::vector<std::string> all = {"--virtual-dir", tmp_.file("cams")};
        all.insert(all.end(), args.begin(), args.end());
        return virt(2, all);
    }
};

TEST_F(VirtualFolder, DeleteAfterCleansOnlyWhatWasWritten) {
    const std::string d = tmp_.file("out");
    std::filesystem::create_directories(d +
                                        "/100IMAGE/PIC_0002.JPG");  // the second cannot be written
    const Result r = run_on({"pull", "1", d, "--delete-after"});
    EXPECT_EQ(r.code, 4) << describe(r);
    EXPECT_TRUE(contains(r.out, "slot 1: cleaned 1 image from the camera\n")) << r.out;
    // Just the first image was both written and cleaned, so two of the three remain on the camera,
    // among them the one that had no place on disk.
    EXPECT_EQ(files_under(folder(1)), 2u);
    EXPECT_FALSE(rig::file_exists(folder(1) + "/PIC_0001.JPG"));
    EXPECT_TRUE(rig::file_exists(folder(1) + "/PIC_0002.JPG"));
    const Result all = run_on({"pull", "1,2", tmp_.file("out2"), "--delete-after"});
    EXPECT_EQ(all.code, 0) << describe(all);
    EXPECT_EQ(files_under(folder(1)) + files_under(folder(2)), 0u);
    // Camera 1 still had 2 images and camera 2 had 3, so 5 files arrive, and the check above shows
    // that both cameras are empty afterwards.
    EXPECT_EQ(files_under(tmp_.file("out2")), 5u);
}

// Trigger all, then fetch each camera's new image and no old one, however often it is run.
TEST_F(VirtualFolder, CaptureDownloadFetchesOnlyTheNewImages) {
    const std::string d = tmp_.file("cap");
    for (int round = 1; round <= 2; ++round) {
        const Result r = run_on({"--json", "capture", "all", "--download", d});
        ASSERT_EQ(r.code, 0) << describe(r);
        const json j = parse_json(r);
        const auto& frame = j.at("frames").at(0);
        ASSERT_EQ(frame.at("triggers").size(), 2u);
        EXPECT_GE(frame.at("spread_ms").get<double>(), 0.0);
        // The first trigger is the zero point against which the offsets of the others are
        // measured.
        EXPECT_EQ(frame.at("triggers").at(0).at("offset_ms").get<double>(), 0.0);
        ASSERT_EQ(frame.at("files").size(), 2u);
        for (int cam = 0; cam < 2; ++cam) {
            // The folders start with images 1 to 3, so the first round takes PIC_0004 and the
            // second PIC_0005.
            EXPECT_EQ(frame.at("files").at(cam).at("camera_name"),
                      "100IMAGE/PIC_000" + std::to_string(3 + round) + ".JPG");
        }
        // Two more files for each round and none of the old ones.
        EXPECT_EQ(files_under(d), 2u * static_cast<size_t>(round));
    }
    // A third run on the same folders, this time with plain text output, to check the trigger
    // times and the spread as they are printed.
    const Result text = run_on({"capture", "1,2", "--download", d});
    EXPECT_EQ(text.code, 0) << describe(text);
    EXPECT_TRUE(std::regex_search(
        text.out, std::regex("triggered slot 1 at [0-9:.]+ \\(\\+0\\.0 ms\\), slot 2 at [0-9:.]+ "
                             "\\(\\+[0-9.]+ ms\\); spread [0-9.]+ ms\n")))
        << text.out;
    EXPECT_TRUE(contains(text.out, "saved 2 images (")) << text.out;
}

// The same through the real libusb: each camera's capture brings the image it just took (its
// number the camera's count plus one, frame after frame), and never one it held before.
TEST_F(Cli, CaptureDownloadThroughTheRealLibusb) {
    struct Case {
        std::vector<std::string> args;  // after usbcam-sim's own options
        int cameras;
        int images;  // on each camera before the run
        int frames;
    };
    const std::vector<Case> cases = {
        {{"capture", "all"}, 3, 4, 1},
        {{"capture", "1,3"}, 3, 0, 1},
        {{"capture", "2-3", "--interval", "0.05", "--frames", "3"}, 3, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " of " + std::to_string(c.cameras) + ", " +
                     std::to_string(c.images) + " images, " + std::to_string(c.frames) + " frames");
        TempDir t;
        std::vector<std::string> args = {"--json", "--cameras", std::to_string(c.cameras),
                                         "--images", std::to_string(c.images)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--download", t.path()});
        const Result r = sim(args);
        ASSERT_EQ(r.code, 0) << describe(r);
        const json j = parse_json(r);
        ASSERT_EQ(j.at("frames").size(), static_cast<size_t>(c.frames));
        std::set<std::string> paths;
        for (int f = 0; f < c.frames; ++f) {
            const json& frame = j.at("frames").at(static_cast<size_t>(f));
            const json& files = frame.at("files");
            ASSERT_EQ(files.size(), frame.at("triggers").size());
            for (const json& file : files) {
                const int slot = file.at("slot");
                // With 2 images on the camera before the run, the frames f = 0, 1 and 2 bring the
                // numbers 3, 4 and 5.
                const int number = c.images + f + 1;
                char name[32];
                std::snprintf(name, sizeof name, "100IMAGE/PIC_%04d.JPG", number);
                EXPECT_EQ(file.at("camera_name"), name) << "slot " << slot;
                const std::string path = file.at("path");
                // The picture of that number, marked as this camera's capture of this frame.
                const JpegInfo jpeg = jpeg_info(bytes_of(path));
                EXPECT_TRUE(jpeg.complete) << path;
                EXPECT_TRUE(std::regex_match(
                    jpeg.comment, std::regex("camera " + std::to_string(slot) + ", capture " +
                                             std::to_string(f + 1) + ", [0-9-]+T[0-9:.]+Z")))
                    << path << ": " << jpeg.comment;
                // Collected in a set, so two images stored under the same path would count once
                // and make the total below too small.
                paths.insert(path);
            }
        }
        // "all" covers the three cameras, while the other two rows name two slots each. The last
        // row therefore expects 2 * 3 = 6 files.
        const size_t named = c.args[1] == "all" ? 3u : 2u;
        EXPECT_EQ(paths.size(), named * static_cast<size_t>(c.frames));
        EXPECT_EQ(files_under(t.path()), paths.size()) << "nothing but the new images";
        EXPECT_EQ(j.at("saved"), paths.size());
    }
}

TEST_F(Cli, TimeLapseCountsMissedIntervals) {
    // The camera is slowed by 150 ms and the interval is 50 ms, so the run cannot keep up. Since
    // timing varies, only a lower bound is set on the number of missed intervals.
    const Result slow = virt(1, {"--virtual-fault", "1:slow:150", "capture", "1", "--interval",
                                 "0.05", "--frames", "3"});
    EXPECT_EQ(slow.code, 0) << describe(slow);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(slow.out, m,
                          std::regex("time-lapse: 3 of 3 frames in [0-9.]+ s, one every 0\\.05 s; "
                                     "([0-9]+) intervals? missed\n")))
        << slow.out;
    EXPECT_GE(std::stoi(m[1]), 2);
    const Result on_time = virt(
        1, {"capture", "1", "--interval", "0.2", "--frames", "2", "--download", tmp_.file("tl")});
    EXPECT_EQ(on_time.code, 0) << describe(on_time);
    EXPECT_TRUE(contains(on_time.out, "; 0 intervals missed\n")) << on_time.out;
    EXPECT_EQ(files_under(tmp_.file("tl")), 2u);
}

TEST_F(Cli, HooksSeeEachFileAndAFailureStops) {
    const std::string d = tmp_.file("h");
    const std::string seen = tmp_.file("seen");
    const Result ok =
        virt(2, {"pull", "all", d, "--to", "1", "--hook",
                 "echo \"$USBCAM_SLOT $USBCAM_CAMERA_NAME $USBCAM_FILE\" >> " + seen});
    ASSERT_EQ(ok.code, 0) << describe(ok);
    const auto b = bytes_of(seen);
    // One line per file, in slot order, which shows that each call of the hook got the slot, the
    // camera's name for the image and the path on this machine.
    EXPECT_EQ(std::string(b.begin(), b.end()), "1 100IMAGE/PIC_0001.JPG " + d +
                                                   "/slot1/100IMAGE/PIC_0001.JPG\n"
                                                   "2 100IMAGE/PIC_0001.JPG " +
                                                   d + "/slot2/100IMAGE/PIC_0001.JPG\n");
    const Result stops = virt(1, {"pull", "1", tmp_.file("h2"), "--hook", "exit 3"});
    // The exit code is the program's own 1 and not the 3 of the hook, which appears in the message
    // instead.
    EXPECT_EQ(stops.code, 1) << describe(stops);
    EXPECT_EQ(stops.err,
              "usbcam: the hook failed for " + tmp_.file("h2") +
                  "/100IMAGE/PIC_0001.JPG (exit 3); --hook-keep-going goes on after it\n");
    // The file whose hook failed stays on disk, and no further image was fetched after it.
    EXPECT_EQ(files_under(tmp_.file("h2")), 1u);
    const Result goes_on =
        virt(1, {"pull", "1", tmp_.file("h3"), "--hook", "exit 3", "--hook-keep-going"});
    // Going on after a failure does not hide it: all three images arrive, but the run still counts
    // as failed.
    EXPECT_EQ(goes_on.code, 1) << describe(goes_on);
    EXPECT_EQ(files_under(tmp_.file("h3")), 3u);
}

// A mosaic of cameras whose live views are `widths` wide and `tile_h` high, two tiles a row: a
// tile per camera in slot order, each camera's own pattern (its own width) in it, and nothing
// past the last camera.
void expect_mosaic(const std::string& path, const std::vector<int>& widths, int tile_h) {
    const Bmp m = read_bmp(path);
    ASSERT_TRUE(m.ok) << path;
    const int tile_w = *std::max_element(widths.begin(), widths.end());
    const int cameras = static_cast<int>(widths.size());
    // Rounds up, so three cameras need two rows and the second row has one tile left over.
    const int rows = (cameras + 1) / 2;
    // Two tiles and three gaps of 4 pixels. With a widest view of 352 that gives 704 + 12 = 716,
    // and two rows of 240 give 480 + 12 = 492 in height.
    EXPECT_EQ(m.width, 2 * tile_w + 3 * 4);
    EXPECT_EQ(m.height, rows * tile_h + (rows + 1) * 4);
    // Each row of a BMP is padded to a multiple of four bytes: 5 pixels take 15 bytes and are
    // stored in 16.
    const size_t stride = (static_cast<size_t>(m.width) * 3 + 3) / 4 * 4;
    // The file keeps its bottom row first, so y is counted from the other end. Each pixel has
    // three bytes, and the first of them is returned.
    auto px = [&](int x, int y) {  // one channel of the pixel, top-down
        return m
            .pixels[stride * static_cast<size_t>(m.height - 1 - y) + static_cast<size_t>(x) * 3];
    };
    for (int i = 0; i < cameras; ++i) {
        // For the second camera, i = 1, and tiles 352 wide, the tile starts at 4 + 356 = 360. The
        // third camera, i = 2, is back at 4 in the next row.
        const int x0 = 4 + (i % 2) * (tile_w + 4);
        const int y0 = 4 + (i / 2) * (tile_h + 4);
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(px(x0 + 2, y0 + 2), 0) << "the label's box";
        int changed = 0;  // the pattern fills the camera's width
        // Looks at the last 8 columns of the camera's own width, halfway down. At least one pixel
        // there must differ from the background value 0x20, which shows that the view is drawn to
        // its full width.
        for (int x = x0 + widths[i] - 8; x < x0 + widths[i]; ++x) {
            changed += px(x, y0 + tile_h / 2) != 0x20 ? 1 : 0;
        }
        EXPECT_GT(changed, 0);
        if (widths[i] < tile_w) {
            // A view narrower than the tile is not stretched, so the background must show to the
            // right of it.
            EXPECT_EQ(px(x0 + widths[i] + 4, y0 + tile_h / 2), 0x20) << "past the frame";
        }
    }
    if (cameras % 2 == 1) {
        // With an odd number of cameras the right tile of the last row has to stay background.
        EXPECT_EQ(px(4 + tile_w + 4 + 10, 4 + (rows - 1) * (tile_h + 4) + 10), 0x20)
            << "no camera after the last";
    }
}

// The library's virtual cameras, each its own width (the widest sets the tile), and the same
// through the real libusb (usbcam-sim's cameras are all 320 x 240).
TEST_F(Cli, MosaicShowsEachCameraInItsTile) {
    const std::string virt_out = tmp_.file("m.bmp");
    const Result r = virt(3, {"liveview", "all", "-o", virt_out, "--frames", "2"});
    ASSERT_EQ(r.code, 0) << describe(r);
    expect_mosaic(virt_out, {320, 336, 352}, 240);
    for (const int cameras : {3, 4}) {
        SCOPED_TRACE(std::to_string(cameras) + " cameras on usbcam-sim");
        const std::string out = tmp_.file("sim" + std::to_string(cameras) + ".bmp");
        const Result s = sim(
            {"--cameras", std::to_string(cameras), "liveview", "all", "-o", out, "--frames", "2"});
        ASSERT_EQ(s.code, 0) << describe(s);
        expect_mosaic(out, std::vector<int>(static_cast<size_t>(cameras), 320), 240);
    }
}

TEST_F(Cli, StreamIsMjpegThatFfprobeReads) {
    if (!rig::file_exists("/usr/bin/ffprobe")) {
        GTEST_SKIP() << "ffprobe (Debian ffmpeg) is not installed";
    }
    const std::string file = tmp_.file("s.mjpeg");
    // The limit "true" is a shell command that does nothing, so this is an ordinary run started
    // through the shell.
    const Result r = virt_limited("true", 2, {"liveview", "2", "--stdout", "--frames", "7"});
    ASSERT_EQ(r.code, 0) << describe(r);
    rig::write_file(file, std::vector<uint8_t>(r.out.begin(), r.out.end()));
    // Counting the frames makes ffprobe read the whole stream, so a damaged frame in the middle
    // would show and not just a bad beginning. The count comes back as a string, hence the quotes
    // in the check below.
    const Result probe = run(
        "/usr/bin/ffprobe", {"-v", "error", "-f", "mjpeg", "-count_frames", "-show_entries",
                             "stream=codec_name,width,height,nb_read_frames", "-of", "json", file});
    ASSERT_EQ(probe.code, 0) << describe(probe);
    const json j = parse_json(probe);
    const auto& s = j.at("streams").at(0);
    EXPECT_EQ(s.at("codec_name"), "mjpeg");
    EXPECT_EQ(s.at("width"), 336);
    EXPECT_EQ(s.at("height"), 240);
    EXPECT_EQ(s.at("nb_read_frames"), "7");
    const Result bmp = virt(1, {"liveview", "1", "--stdout", "--format", "bmp", "--frames", "3"});
    ASSERT_EQ(bmp.code, 0) << describe(bmp);
    // The frames follow one another with nothing in between: 3 * 230454 = 691362 bytes.
    EXPECT_EQ(bmp.out.size(), 3u * (54u + 320u * 240u * 3u));
}

// Ctrl-C during the long jobs: each stops between two steps and says so.
TEST_F(Cli, CtrlCStopsTimeLapseAndStream) {
    struct Case {
        std::vector<std::string> args;
        std::string started;  // in stdout or stderr once the job runs
        std::string said;
    };
    // The frame counts are so high that neither job can end by itself before the signal arrives,
    // so exit 130 can come only from the interruption.
    const std::vector<Case> cases = {
        {{"capture", "1", "--interval", "0.05", "--frames", "100000"},
         "frame 2: ",
         "usbcam: interrupted after "},
        {{"liveview", "1", "--stdout", "--frames", "1000000", "--format", "bmp"},
         "BM",
         "usbcam: interrupted after "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--virtual", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child child(USBCAM_BIN, args);
        // The signal waits for output from the running job: the second frame's line for the
        // time-lapse, and the first two bytes of a picture for the stream.
        ASSERT_TRUE(
            child.read_until([&](const std::string& out) { return contains(out, c.started); }));
        ASSERT_EQ(signal_child(child.pid(), SIGINT), 0);
        const Result r = child.finish();
        EXPECT_EQ(r.code, 130) << c.args[0];
        EXPECT_TRUE(contains(r.err, "stopping after this frame")) << r.err;
        EXPECT_TRUE(contains(r.err, c.said)) << r.err;
    }
}

// ---------------------------------------------------------------------------------------------
// On a terminal

// A line drawn in place never runs past the terminal's width (it would scroll): it is cut to
// one column less, and drawn whole where it fits.
TEST_F(Cli, LinesDrawnInPlaceFitTheTerminal) {
    const std::string fw = tmp_.file("fw.bin");
    rig::write_file(fw, firmware("UCAM-S200", "2.1.3", 1, 40000));
    struct Case {
        std::vector<std::string> args;
        int columns;
        std::string whole;  // drawn in full on a wide terminal; "" on a narrow one
    };
    const std::vector<Case> cases = {
        {{"--images", "3", "pull", "1", tmp_.file("wide")}, 200, "images  "},
        {{"--images", "3", "pull", "1", tmp_.file("narrow")}, 30, ""},
        {{"upgrade", "1", fw}, 200, "100%  39.1 KiB of 39.1 KiB"},
        {{"upgrade", "1", fw}, 25, ""},
        {{"liveview", "1", "-o", tmp_.file("lv.bmp"), "--frames", "3"}, 200, " fps"},
        {{"liveview", "1", "-o", tmp_.file("lv.bmp"), "--frames", "3"}, 12, ""},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.args) {
            what += a + " ";
        }
        SCOPED_TRACE(what + "at " + std::to_string(c.columns) + " columns");
        const Result r = on_terminal(c.args, c.columns);
        ASSERT_EQ(r.code, 0) << describe(r);
        const std::vector<std::string> lines = drawn_lines(r.out);
        size_t widest = 0;
        for (const std::string& line : lines) {
            widest = std::max(widest, line.size());
            // The last column stays free as well, because a full line could make the terminal
            // wrap.
            EXPECT_LE(line.size(), static_cast<size_t>(c.columns - 1)) << line;
        }
        if (c.whole.empty()) {
            // The longest line has exactly the allowed width. Shorter lines everywhere would mean
            // that nothing had been cut and the narrow case had tested nothing.
            EXPECT_EQ(widest, static_cast<size_t>(c.columns - 1)) << "a line was cut\n" << r.out;
        } else {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return contains(l, c.whole);
            })) << r.out;
        }
    }
}

// liveview --frames N on a terminal shows a live line while it runs, cleared for the summary;
// a single frame, or output that is no terminal, has none.
TEST_F(Cli, LiveviewShowsALiveLineOnATerminal) {
    const std::string out = tmp_.file("lv.bmp");
    const Result r = on_terminal({"--cameras", "2", "liveview", "all", "-o", out, "--frames", "4"});
    ASSERT_EQ(r.code, 0) << describe(r);
    const std::vector<std::string> lines = drawn_lines(r.out);
    // Asserted because the loop below takes the entries 0 to 3 by index.
    ASSERT_EQ(lines.size(), 4u) << r.out;  // one per frame
    const std::regex live("slots 1,2: frame ([1-4]) of 4, [0-9]+\\.[0-9] fps");
    for (int n = 1; n <= 4; ++n) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[static_cast<size_t>(n - 1)], m, live))
            << lines[static_cast<size_t>(n - 1)];
        EXPECT_EQ(std::stoi(m[1]), n);
    }
    // The last live line is erased before the summary is written over it, so no remains of the
    // longer text stay on the screen.
    EXPECT_TRUE(contains(r.out, " fps\r\x1b[Kslots 1,2: 4 frames, a mosaic of ")) << r.out;
    EXPECT_TRUE(read_bmp(out).ok);
    // The first run is on a terminal but takes a single frame. The second takes four frames, but
    // its output is a pipe. Each lacks one of the two conditions for the live line.
    for (const Result& none : {on_terminal({"liveview", "1", "-o", out}),
                               sim({"liveview", "1", "-o", out, "--frames", "4"})}) {
        EXPECT_EQ(none.code, 0) << describe(none);
        EXPECT_FALSE(contains(none.out, "frame 1 of")) << none.out;
        EXPECT_FALSE(contains(none.out, "\x1b[K")) << none.out;
    }
}

// clean with no image named asks first when its input is a terminal; only a yes cleans, and
// --yes (or naming the images) cleans without asking.
TEST_F(VirtualFolder, CleanAllAsksOnATerminal) {
    struct Case {
        std::vector<std::string> args;
        std::string answer;  // typed once the question is out; "" asks nothing
        std::string question;
        int code;
        // For example {3, 0} means that camera 1 kept its three images and camera 2 was emptied.
        size_t left[2];  // images left on camera 1 and 2
    };
    const std::string no = "usbcam: nothing cleaned (--yes cleans without asking)\n";
    const std::vector<Case> cases = {
        {{"clean", "1"}, "n\n", "clean all images of slot 1? [y/N] ", 1, {3, 3}},
        {{"clean", "all"}, "\n", "clean all images of slots 1, 2? [y/N] ", 1, {3, 3}},
        {{"clean", "2"}, "y\n", "clean all images of slot 2? [y/N] ", 0, {3, 0}},
        {{"clean", "all", "--yes"}, "", "", 0, {0, 0}},
        {{"clean", "1", "--image", "2"}, "", "", 0, {2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "") + " answered '" +
                     c.answer + "'");
        // The folders must go before they are filled again, because copy_file throws when the
        // target already exists.
        std::filesystem::remove_all(tmp_.file("cams"));
        std::filesystem::remove_all(tmp_.file("src"));
        SetUp();  // three images on each camera again
        Terminal t;
        std::vector<std::string> args = {"--virtual", "2", "--virtual-dir", tmp_.file("cams")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Only stdin is a terminal here. Stdout and stderr are pipes, so the question can be read
        // apart from the echo of what is typed.
        Child child(USBCAM_BIN, args, -1, t.slave);
        t.close_slave();
        if (c.answer.empty()) {
            t.close_master();  // a question now would read no answer, and clean nothing
        } else {
            // The answer is typed only after the question is out, as a person would do it, and
            // this also proves that the question was asked.
            ASSERT_TRUE(child.read_err_until(
                [&](const std::string& err) { return contains(err, c.question); }));
            // What is written to the master side reaches the child as typed input. The newline in
            // the answer matters, since a terminal in its usual mode passes input on by whole
            // lines.
            ASSERT_EQ(write(t.master, c.answer.data(), c.answer.size()),
                      static_cast<ssize_t>(c.answer.size()));
        }
        const Result r = child.finish();
        EXPECT_EQ(r.code, c.code) << describe(r);
        // The question ends without a newline and the echo goes to the terminal, so on stderr the
        // refusal follows the question directly. Where no question is expected, stderr must be
        // empty.
        EXPECT_EQ(r.err, c.code == 0 ? c.question : c.question + no);
        EXPECT_EQ(files_under(folder(1)), c.left[0]);
        EXPECT_EQ(files_under(folder(2)), c.left[1]);
    }
}

// A log the disk cannot take: exit 4, the absolute path and the system's reason, no file left.
TEST_F(Cli, LogOnAFullDiskNamesThePathAndTheReason) {
    struct Case {
        std::string limit;
        std::string file;  // as given
        std::string path;  // as told
        std::string reason;
    };
    // Writes to /dev/full always fail for lack of space. The last row changes the directory in the
    // shell first and gives a relative name, and the message must still show the absolute path.
    const std::vector<Case> cases = {
        {"true", "/dev/full", "/dev/full", "No space left on device"},
        {"ulimit -f 0", tmp_.file("cam.log"), tmp_.file("cam.log"), "File too large"},
        {"ulimit -f 0; cd '" + tmp_.path() + "'", "rel.log", tmp_.file("rel.log"),
         "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Result r = virt_limited(c.limit, 1, {"log", "1", c.file});
        EXPECT_EQ(r.code, 4) << describe(r);
        EXPECT_EQ(r.err, "usbcam: cannot write " + c.path + ": " + c.reason + "\n");
        EXPECT_EQ(r.out, "");
        // The device is part of the system and stays, so only the ordinary files are checked for
        // being gone.
        if (c.path != "/dev/full") {
            EXPECT_FALSE(rig::file_exists(c.path));
        }
    }
}

// Ctrl-C on a terminal while several cameras download: the run stops between two images,
// exits 130, and every file it wrote is whole and counted.
TEST_F(Cli, CtrlCStopsDownloadsOfSeveralCameras) {
    struct Case {
        std::vector<std::string> args;
        std::string started;  // on the terminal once the second camera's images arrive
        std::regex saved;     // the summary's count of files written
    };
    const std::vector<Case> cases = {
        {{"--cameras", "3", "--images", "400", "pull", "all", tmp_.file("pull")},
         "slot 2 PIC_0002",
         std::regex("pulled ([0-9]+) images")},
        {{"--cameras", "3", "--images", "2", "capture", "all", "--interval", "0.01", "--frames",
          "100000", "--download", tmp_.file("capture")},
         "frame 2: ",
         std::regex("saved ([0-9]+) images")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[4]);
        auto child = start_on_terminal(USBCAM_SIM_BIN, c.args);
        ASSERT_TRUE(
            child->read_until([&](const std::string& out) { return contains(out, c.started); }));
        // Sent straight to the child. The terminal carries its output but is not its controlling
        // terminal, so a Ctrl-C character written to the master side would not turn into a signal.
        ASSERT_EQ(signal_child(child->pid(), SIGINT), 0);
        const Result r = child->finish();
        EXPECT_EQ(r.code, 130) << describe(r);
        EXPECT_TRUE(contains(r.err, "usbcam-sim: interrupted")) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.out, m, c.saved)) << r.out;
        // The target directory has to stay the last argument of each case, because it is taken
        // from there.
        const std::string dir = c.args.back();
        // What the summary counts must be exactly what lies on disk over the folders of every
        // camera together.
        EXPECT_EQ(files_under(dir), std::stoul(m[1]));
        EXPECT_GE(std::stoi(m[1]), 3);
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
            if (e.is_regular_file()) {
                EXPECT_TRUE(jpeg_info(bytes_of(e.path().string())).complete) << e.path();
            }
        }
    }
}

}  // namespace

#endif  // USBCAM_BIN && USBCAM_SIM_BIN
