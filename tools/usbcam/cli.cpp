// The command line: subcommands, their options and help, the library's start and stop around
// them, and how results and failures leave the program.
#include "cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <vector>

#include "commands.h"
#include "output.h"
#include "table_commands.h"
#include "usb_cam.h"

#ifndef USBCAM_VERSION
#define USBCAM_VERSION "unknown"
#endif

namespace usbcam {
namespace {

std::string slot_number_error(const std::string& s, bool all_too) {
    const std::string what =
        all_too ? "a slot number from 1 to 5, or all" : "a slot number from 1 to 5";
    if (s.size() != 1 || s[0] < '1' || s[0] > '5') {
        return "'" + s + "' is not " + what;
    }
    return {};
}

const CLI::Validator& slot_or_all() {
    static const CLI::Validator v(
        [](std::string& s) { return s == "all" ? std::string() : slot_number_error(s, true); },
        "SLOT|all", "slot or all");
    return v;
}

const CLI::Validator& one_slot() {
    static const CLI::Validator v([](std::string& s) { return slot_number_error(s, false); },
                                  "SLOT", "slot");
    return v;
}

// The library's log goes to stderr, line by line as the library writes it: stdout carries
// usbcam's own output alone, so --json is one document there whatever the debug level.
void USB_CAM_CALL log_to_stderr(void*, int, const char* text) {
    write_fd(STDERR_FILENO, text);
}

struct LogOnStderr {
    LogOnStderr() { usb_cam_set_log_callback(&log_to_stderr, nullptr); }
    ~LogOnStderr() { usb_cam_set_log_callback(nullptr, nullptr); }
    LogOnStderr(const LogOnStderr&) = delete;
    LogOnStderr& operator=(const LogOnStderr&) = delete;
};

// The library stops with the program, whichever way the subcommand ends.
struct LibraryStarted {
    LibraryStarted() {
        const int r = usb_cam_func_init();
        if (r != 0) {
            const LibraryFailure f = library_failure(Api::Init, r);  // before exit clears it
            usb_cam_func_exit();
            throw Failure(f.exit, f.message);
        }
    }
    ~LibraryStarted() { usb_cam_func_exit(); }
    LibraryStarted(const LibraryStarted&) = delete;
    LibraryStarted& operator=(const LibraryStarted&) = delete;
};

struct Command {
    CLI::App* app;
    bool needs_camera;
    std::function<int()> run;
};

const char* const kFooter =
    "Exit codes: 0 done; 1 a camera or the library failed; 2 wrong command line; 3 no camera\n"
    "found, or none in that slot; 4 a host file or directory cannot be read or written;\n"
    "130 stopped by Ctrl-C.";

}  // namespace

int run(int argc, char** argv, const Frontend& frontend) {
    // Unbuffered, so progress lines reach a pipe while the job still runs.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const LogOnStderr log;

    Context ctx;
    ctx.prog = frontend.name;
    Args a;
    CLI::App app(frontend.about, frontend.name);
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(kFooter);
    app.set_version_flag("--version", USBCAM_VERSION);
    app.add_option("--debug", ctx.debug,
                   "Library log level on standard error: 0 silent, 1 errors, 2 progress, "
                   "3 detail")
        ->option_text("N");
    app.add_flag("--json", ctx.json, "Print one JSON document (for scripts) instead of text");
    if (frontend.add_options) {
        frontend.add_options(app);
    }

    std::vector<Command> commands;
    auto slot_arg = [&](CLI::App* sub, bool all) {
        sub->add_option("slot", a.slot, all ? "Camera slot 1 to 5, or all" : "Camera slot 1 to 5")
            ->required()
            ->check(all ? slot_or_all() : one_slot());
    };
    // The subcommands of the command table's set rows go where their rows place them: after
    // the subcommand of their group named `after`.
    std::function<void(CLI::App&, const std::string&)> add_table_after;
    auto add = [&](CLI::App& parent, const char* name, const char* about, bool camera,
                   std::function<int()> fn) {
        CLI::App* sub = parent.add_subcommand(name, about);
        commands.push_back({sub, camera, std::move(fn)});
        add_table_after(parent, name);
        return sub;
    };
    add_table_after = [&](CLI::App& parent, const std::string& after) {
        const std::string group = &parent == &app ? "" : parent.get_name();
        for (const TableSubcommand& t : kTableSubcommands) {
            if (t.group != group || t.after != after) {
                continue;
            }
            const InfoRead* read = t.read_code != 0 ? info_read(t.read_code) : nullptr;
            CLI::App* sub = add(parent, t.name, t.about, true, [&ctx, &a, &t, read] {
                return read != nullptr && !a.opt_value ? cmd_table_read(ctx, *read, a)
                                                       : cmd_table_set(ctx, t, a);
            });
            slot_arg(sub, true);
            if (table_export(t.code)->set_value == nullptr) {
                continue;
            }
            if (read != nullptr) {
                sub->add_option("value", a.opt_value, "Value to set (none: read it)");
            } else {
                sub->add_option("value", a.value, "Value")->required();
            }
        }
    };

    add(app, "scan", "List the cameras: slot, model, version, image count, free pictures", true,
        [&] { return cmd_scan(ctx); });
    slot_arg(add(app, "info", "Everything a camera reports about itself", true,
                 [&] { return cmd_info(ctx, a); }),
             true);
    {
        CLI::App* sub = add(app, "exposure", "Read the two exposure values, or set them", true,
                            [&] { return cmd_exposure(ctx, a); });
        slot_arg(sub, true);
        sub->add_option("values", a.values, "E1 E2: the values to set (none: read them)")
            ->expected(0, 2);
    }
    {
        CLI::App* sub = add(app, "pull", "Download a camera's images into a directory", true,
                            [&] { return cmd_pull(ctx, a); });
        slot_arg(sub, true);
        sub->add_option("dir", a.dir,
                        "Host directory (created if missing; with all, one "
                        "slotN folder per camera)")
            ->required();
        sub->add_option("-n,--count", a.count, "Images to pull (default: the camera's image count)")
            ->check(CLI::NonNegativeNumber);
        sub->add_option("--as", a.mode,
                        "file: as the camera names them (default); data: the image bytes under "
                        "the short name; package: raw packages, header included")
            ->check(CLI::IsMember({"file", "data", "package"}));
    }
    {
        CLI::App* sub = add(app, "liveview", "Take live-view frames; save the last one as BMP",
                            true, [&] { return cmd_liveview(ctx, a); });
        slot_arg(sub, false);
        sub->add_option("-o,--output", a.output, "BMP file to write")->required();
        sub->add_option("-f,--frames", a.frames, "Frames to take (default 1)")
            ->check(CLI::Range(1, 1000000));
    }
    slot_arg(add(app, "dirs", "List a camera's image directory entries", true,
                 [&] { return cmd_dirs(ctx, a); }),
             true);
    {
        CLI::App* sub = add(app, "log", "Save a camera's log to a host file", true,
                            [&] { return cmd_log(ctx, a); });
        slot_arg(sub, false);
        sub->add_option("file", a.file, "Host file to write (replaced if it exists)")->required();
    }
    {
        CLI::App* sub = add(app, "upgrade",
                            "Check a firmware file against a camera, then push it if it is an "
                            "upgrade (with all: to each camera it is an upgrade for)",
                            true, [&] { return cmd_upgrade(ctx, a); });
        slot_arg(sub, true);
        sub->add_option("firmware", a.firmware, "Firmware file")->required();
        auto* check = sub->add_flag("--check-only", a.check_only, "Only report the verdict");
        sub->add_flag("--force", a.force, "Push even when the verdict is not \"upgrade\"")
            ->excludes(check);
    }
    {
        CLI::App* sub = add(app, "clean", "Clean the camera's image store (all images by default)",
                            true, [&] { return cmd_control(ctx, Control::Clean, a); });
        slot_arg(sub, true);
        auto* image = sub->add_option("--image", a.clean_image, "Clean this one image");
        auto* from = sub->add_option("--from", a.clean_from, "Clean a run starting at this index");
        sub->add_option("--count", a.clean_count, "Length of the run (with --from; default 1)");
        image->excludes(from);
    }
    {
        CLI::App* sub = add(app, "prepare", "Prepare images for download", true,
                            [&] { return cmd_control(ctx, Control::Prepare, a); });
        slot_arg(sub, true);
        sub->add_option("value", a.value, "Value word")->required();
        sub->add_option("num1", a.num_1, "First number (low 24 bits are sent; default 0)");
        sub->add_option("num2", a.num_2, "Second number (low 24 bits are sent; default 0)");
    }
    {
        CLI::App* msh = app.add_subcommand("msh", "The camera's msh values");
        msh->require_subcommand(1);
        add_table_after(*msh, "");
        add_table_after(app, "msh");
    }
    {
        CLI::App* sub = add(app, "header", "Read the header of saved image packages (no camera)",
                            false, [&] { return cmd_header(ctx, a); });
        sub->add_option("files", a.files, "Package files (from pull --as package)")->required();
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            return app.exit(e);  // --help or --version, on standard output
        }
        std::string message = e.what();
        // An unknown word where the subcommand belongs is better named than "required".
        const std::vector<std::string> rest = app.remaining();
        if (app.get_subcommands().empty() && !rest.empty()) {
            message = "unknown subcommand '" + rest.front() + "'";
        }
        std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n",
                     frontend.name.c_str(), message.c_str());
        return kExitUsage;
    }
    ctx.tty = !ctx.json && ::isatty(STDOUT_FILENO) != 0;

    const Command* chosen = nullptr;
    for (const Command& c : commands) {
        if (c.app->parsed()) {
            chosen = &c;
        }
    }
    int status = kExitOk;
    try {
        if (chosen == nullptr) {
            throw Failure(kExitUsage, "no subcommand given");
        }
        if (chosen->needs_camera) {
            usb_cam_set_debug_level(ctx.debug);
            if (frontend.before_init) {
                frontend.before_init();
            }
            LibraryStarted library;
            int slots[5] = {};
            const int n = usb_cam_scan_devices(slots);
            ctx.cameras.assign(slots, slots + (n > 0 ? n : 0));
            if (frontend.after_scan) {
                frontend.after_scan();
            }
            status = chosen->run();
        } else {
            status = chosen->run();
        }
    } catch (const Failure& f) {
        std::fprintf(stderr, "%s: %s\n", frontend.name.c_str(), f.what());
        ctx.doc.set("error", f.what());
        status = f.code();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", frontend.name.c_str(), e.what());
        ctx.doc.set("error", e.what());
        status = kExitFailed;
    }
    if (ctx.json) {
        ctx.doc.set("exit_code", status);
        std::fputs((ctx.doc.dump() + "\n").c_str(), stdout);
    }
    return status;
}

}  // namespace usbcam
