// A usbcam serve started for a test: its own process on a free loopback port, the port read
// from what it prints, a real HTTP client bound to it, and the process stopped (SIGTERM, then
// SIGKILL after a bounded wait) when the test is done with it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace serve_test {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

class TempDir {
  public:
    TempDir() {
        std::string t =
            (std::filesystem::temp_directory_path() / "usbcam-serve-test-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = t;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A program run to its end, bounded in time: its exit code (128 + signal when killed), output.
struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};

class Process {
  public:
    // Starts bin with args; stdout and stderr are read through pipes.
    Process(const std::string& bin, std::vector<std::string> args) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(bin.c_str()));
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("cannot start " + bin);
        }
        if (pid_ == 0) {
            // The server ends with the test, even one that dies without cleaning up (a
            // sanitizer's abort): nothing is left running.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(127);
            }
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::execve(bin.c_str(), argv.data(), environ);
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
    }
    ~Process() {
        stop(SIGKILL, std::chrono::seconds(5));
        ::close(out_fd_);
        ::close(err_fd_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads what the process printed until `pattern` matches stdout or the time is up.
    std::smatch wait_for(const std::regex& pattern, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        std::smatch m;
        while (!std::regex_search(out_, m, pattern)) {
            if (Clock::now() > end || !pump(50)) {
                throw std::runtime_error("the program did not print what was awaited; stdout:\n" +
                                         out_ + "\nstderr:\n" + err_);
            }
        }
        return m;
    }

    // Sends sig and waits (bounded) for the end; SIGKILL after the wait. The exit code.
    int stop(int sig, std::chrono::milliseconds limit) {
        if (pid_ <= 0) {
            return code_;
        }
        ::kill(pid_, sig);
        return wait(limit);
    }
    int wait(std::chrono::milliseconds limit) {
        if (pid_ <= 0) {
            return code_;
        }
        const auto end = Clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            pump(20);
            if (Clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
        }
        while (pump(0)) {
        }
        pid_ = -1;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
    }
    const std::string& out() {
        while (pump(0)) {
        }
        return out_;
    }
    const std::string& err() {
        while (pump(0)) {
        }
        return err_;
    }

  private:
    // Reads whatever is there within ms; false when nothing more will come in that time.
    bool pump(int ms) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (::poll(fds, 2, ms) <= 0) {
            return ms > 0 ? true : false;
        }
        bool any = false;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
                    any = true;
                }
            }
        }
        return any || ms > 0;
    }

    pid_t pid_ = -1;
    int code_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

inline Ran run(const std::string& bin, std::vector<std::string> args,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    Process p(bin, std::move(args));
    Ran r;
    r.code = p.wait(limit);
    r.out = p.out();
    r.err = p.err();
    return r;
}

// usbcam serve on N virtual cameras. `before` goes before the subcommand (--virtual-fault ...),
// `extra` after it.
class Served {
  public:
    Served(const std::string& bin, const std::string& root, std::vector<std::string> extra = {},
           std::vector<std::string> before = {}, int cameras = 3,
           const std::string& token = "t0ken")
        : token_(token) {
        std::vector<std::string> args = {"--virtual", std::to_string(cameras)};
        args.insert(args.end(), before.begin(), before.end());
        args.insert(args.end(), {"serve", "--listen", "127.0.0.1:0", "--root", root});
        if (!token.empty()) {
            args.insert(args.end(), {"--token", token});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        proc_ = std::make_unique<Process>(bin, args);
        const std::smatch m = proc_->wait_for(
            std::regex("listening on http://127\\.0\\.0\\.1:([0-9]+)/"), std::chrono::seconds(20));
        port_ = std::stoi(m[1].str());
    }
    // A server that does not stop cleanly (a sanitizer's report, a crash, a hang) fails the test.
    ~Served() {
        const int code = proc_->stop(SIGTERM, std::chrono::seconds(10));
        if (code != 0) {
            ADD_FAILURE() << "usbcam serve ended with " << code << "\n" << proc_->err();
        }
    }

    int port() const { return port_; }
    const std::string& token() const { return token_; }
    Process& process() { return *proc_; }

    // A client with the token (or another authorization, or none).
    std::unique_ptr<httplib::Client> client(const std::string& authorization = "default") const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
        c->set_read_timeout(15, 0);
        c->set_connection_timeout(5, 0);
        if (authorization == "default") {
            c->set_default_headers({{"Authorization", "Bearer " + token_}});
        } else if (!authorization.empty()) {
            c->set_default_headers({{"Authorization", authorization}});
        }
        return c;
    }

  private:
    std::string token_;
    std::unique_ptr<Process> proc_;
    int port_ = 0;
};

// One server-sent event.
struct Event {
    uint64_t id = 0;
    std::string type;
    Json data;
};

// Reads events from /api/v1/events until `enough` says so or the time is up (bounded either
// way); `last` resumes after that number (Last-Event-ID); nullopt: from now on.
template <class Enough>
std::vector<Event> read_events(const Served& s, std::optional<uint64_t> last, Enough enough,
                               std::chrono::milliseconds limit) {
    auto c = s.client();
    httplib::Headers h;
    if (last) {
        h.emplace("Last-Event-ID", std::to_string(*last));
    }
    std::vector<Event> got;
    std::string buf;
    const auto end = Clock::now() + limit;
    c->Get("/api/v1/events", h, [&](const char* data, size_t len) {
        buf.append(data, len);
        size_t at;
        while ((at = buf.find("\n\n")) != std::string::npos) {
            const std::string block = buf.substr(0, at);
            buf.erase(0, at + 2);
            Event e;
            bool has_data = false;
            size_t start = 0;
            while (start < block.size()) {
                size_t nl = block.find('\n', start);
                if (nl == std::string::npos)
                    nl = block.size();
                const std::string line = block.substr(start, nl - start);
                start = nl + 1;
                if (line.rfind("id: ", 0) == 0)
                    e.id = std::stoull(line.substr(4));
                if (line.rfind("event: ", 0) == 0)
                    e.type = line.substr(7);
                if (line.rfind("data: ", 0) == 0) {
                    e.data = Json::parse(line.substr(6));
                    has_data = true;
                }
            }
            if (has_data) {
                got.push_back(e);
            }
        }
        return !enough(got) && Clock::now() < end;
    });
    return got;
}

inline Json json_of(const httplib::Result& r) {
    if (!r) {
        return Json();
    }
    return Json::parse(r->body, nullptr, false);
}

}  // namespace serve_test
