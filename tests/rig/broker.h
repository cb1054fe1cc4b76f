// A real mosquitto broker for a test: its own configuration in a temporary folder, listening on
// a free loopback port, stopped (and waited for) when the test ends. restart() stops it and starts
// it again on the same port, as a broker that was rebooted.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Runs mosquitto as a child process for as long as a Broker object lives. The constructor makes
// the folder and picks the port once; start() then writes the configuration, spawns the program
// and returns only when the port accepts connections. stop() ends the child and reaps it, so
// restart() can reuse the same folder, port and log.
extern char** environ;

namespace rig_test {

// Binding with port 0 left in the address makes the kernel choose a free port, which getsockname
// reads back.
inline int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

inline bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

class Broker {
  public:
    // `extra` is appended to the configuration (password_file, acl_file, listener options...).
    explicit Broker(std::string extra = "allow_anonymous true\n") : extra_(std::move(extra)) {
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/usbcam-broker-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        port_ = free_loopback_port();
        start();
    }
    ~Broker() {
        stop();
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    const std::string& dir() const { return dir_; }

    void start() {
        const std::string conf = dir_ + "/mosquitto.conf";
        // The temporary stream is closed at the end of this statement, so the configuration is
        // complete before the broker is spawned.
        std::ofstream(conf) << "listener " << port_
                            << " 127.0.0.1\npersistence false\nset_tcp_nodelay true\n"
                            << extra_;
        std::vector<std::string> args = {"mosquitto", "-c", conf};
        // These pointers refer into the strings of args, which must stay unchanged until the
        // spawn.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output goes to the log first, then standard error is duplicated from it;
        // O_APPEND keeps earlier output across a restart.
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/broker.log").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawnp(&pid_, "mosquitto", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            throw std::runtime_error("cannot start mosquitto (is Debian's mosquitto installed?)");
        // Up to 200 tries with 10 ms pauses, about two seconds, since a spawned process is not yet
        // listening.
        for (int i = 0; i < 200 && !accepts(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!accepts(port_))
            throw std::runtime_error("mosquitto did not listen on port " + std::to_string(port_));
    }
    void stop() {
        // Makes a repeated stop harmless, and matters for kill: a pid of -1 would signal every
        // process the user may signal.
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    void restart() {
        stop();
        start();
    }

  private:
    // Kept because start() rewrites the configuration each time.
    std::string extra_;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace rig_test
