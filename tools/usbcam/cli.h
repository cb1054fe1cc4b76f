// usbcam: the command-line front of the usb_cam library. The same program runs against real
// cameras (usbcam) and against virtual ones (usbcam-sim, which adds its own options and plugs its
// cameras in before the library starts).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace CLI {
class App;
}

namespace usbcam {

// Exit codes, the same for every subcommand.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;         // a camera or the library did not do what was asked
constexpr int kExitUsage = 2;          // the command line is wrong
constexpr int kExitNoCamera = 3;       // no camera found, or none in the slot named
constexpr int kExitHostFile = 4;       // a host file or directory cannot be read or written
constexpr int kExitInterrupted = 130;  // stopped by Ctrl-C

// A failure that ends the command: printed as "<program>: <message>" and returned as `code`.
class Failure : public std::runtime_error {
  public:
    Failure(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

// What a front end adds to the program.
struct Frontend {
    std::string name = "usbcam";
    std::string about = "Drive USB still cameras (vendor 0x2A2A, product 0x2626)";
    // Adds options to the top-level command (parsed with the rest of the command line).
    std::function<void(CLI::App&)> add_options;
    // Runs after the command line was parsed and before the library is initialised, for commands
    // that talk to cameras. May throw Failure.
    std::function<void()> before_init;
    // Runs after the library's scan and before the subcommand.
    std::function<void()> after_scan;
};

// Parses the command line, runs the subcommand and returns the exit code. The library is
// initialised and released inside: when run returns, no USB context remains.
int run(int argc, char** argv, const Frontend& frontend = Frontend{});

}  // namespace usbcam
