// usbcam serve (the rig in a browser and a network API with events) and usbcam watch (new
// images taken with the cameras' own buttons, downloaded as they come).
#pragma once

#include <functional>
#include <string>

#include "commands.h"

namespace usbcam {

struct ServeArgs {
    std::string listen = "127.0.0.1:8080";
    std::string token;
    std::string root = "usbcam-images";
    bool auto_pull = false;
    double watch_interval = 1.0;
    double live_fps = 15;
    long long max_upload = 64LL << 20;
    SaveOptions save;  // --filename, --skip-existing, --overwrite, --hook

    // watch
    std::string slot;
    std::string download;
    std::string duration;  // --for: 90, 90s, 5m, 2h
    std::optional<int> frames;
};

int cmd_serve(Context& ctx, const ServeArgs& a);
int cmd_watch(Context& ctx, const ServeArgs& a);

// A subcommand that talks to the cameras, registered by the command line.
using AddCommand =
    std::function<CLI::App*(const char* name, const char* about, std::function<int()>)>;
// Adds serve and watch.
void add_serve(CLI::App& app, Context& ctx, const AddCommand& add);

}  // namespace usbcam
