// The command line: subcommands, their options and help, the library's start and stop around
// them, and how results and failures leave the program.
#include "cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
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

const CLI::Validator& slots_arg() {
    static const CLI::Validator v(
        [](std::string& s) {
            return parse_slots(s) ? std::string()
                                  : "'" + s +
                                        "' is not a slot number from 1 to 5, a list (1,3,5), a "
                                        "range (2-4) or all";
        },
        "SLOTS", "slots");
    return v;
}

const CLI::Validator& one_slot() {
    static const CLI::Validator v(
        [](std::string& s) {
            return s.size() == 1 && s[0] >= '1' && s[0] <= '5'
                       ? std::string()
                       : "'" + s + "' is not a slot number from 1 to 5";
        },
        "SLOT", "slot");
    return v;
}

// A count of 0 or more, said in words (CLI11's own check names the whole range of a double).
const CLI::Validator& count_arg() {
    static const CLI::Validator v(
        [](std::string& s) {
            char* end = nullptr;
            const long long n = std::strtoll(s.c_str(), &end, 10);
            return !s.empty() && *end == '\0' && n >= 0 ? std::string()
                                                        : "'" + s + "' is not a count (0 or more)";
        },
        "N", "count");
    return v;
}

const CLI::Validator& image_number() {
    static const CLI::Validator v(
        [](std::string& s) {
            char* end = nullptr;
            const long n = std::strtol(s.c_str(), &end, 10);
            return !s.empty() && *end == '\0' && n >= 1 && n <= 1000000
                       ? std::string()
                       : "'" + s + "' is not an image number (1 or more)";
        },
        "N", "image number");
    return v;
}

// The virtual cameras' faults a test arms by name once the scan is done:
// --virtual-fault SLOT:unplug|silent|refuse-push|slow[:AFTER].
struct FaultArm {
    int slot;
    int fault;
    int after;
};

std::optional<FaultArm> parse_fault(const std::string& text) {
    static const std::pair<const char*, int> kinds[] = {
        {"unplug", USB_CAM_VIRTUAL_UNPLUG},
        {"silent", USB_CAM_VIRTUAL_SILENT},
        {"refuse-push", USB_CAM_VIRTUAL_REFUSE_PUSH},
        {"slow", USB_CAM_VIRTUAL_SLOW},
    };
    if (text.size() < 3 || text[0] < '1' || text[0] > '5' || text[1] != ':') {
        return std::nullopt;
    }
    const size_t colon = text.find(':', 2);
    const std::string kind = text.substr(2, colon == std::string::npos ? colon : colon - 2);
    int after = 0;
    if (colon != std::string::npos) {
        char* end = nullptr;
        after = static_cast<int>(std::strtol(text.c_str() + colon + 1, &end, 10));
        if (*end != '\0' || after < 0 || colon + 1 == text.size()) {
            return std::nullopt;
        }
    }
    for (const auto& [name, fault] : kinds) {
        if (kind == name) {
            return FaultArm{text[0] - '0', fault, after};
        }
    }
    return std::nullopt;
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
    bool scan = true;  // with needs_camera: the library scans before the subcommand runs
};

const char* const kFooter =
    "Exit codes: 0 done; 1 a camera or the library failed; 2 wrong command line; 3 no camera\n"
    "found, or none in that slot; 4 a host file or directory cannot be read or written;\n"
    "130 stopped by Ctrl-C.";

// The document a run with --json writes when the command line itself is wrong.
void usage_document(const std::string& message) {
    Json doc = Json::object();
    doc.set("error", message).set("exit_code", kExitUsage);
    std::fputs((doc.dump() + "\n").c_str(), stdout);
}

// The naming and safety options of every command that saves downloaded images.
void add_save_options(CLI::App* sub, SaveOptions& save) {
    sub->add_option("--as", save.mode,
                    "file: as the camera names them (default); data: the image bytes under "
                    "the short name; package: raw packages, header included")
        ->check(CLI::IsMember({"file", "data", "package"}));
    sub->add_option("--filename", save.pattern,
                    "Host file name under DIR: %s slot, %n the camera's number for the image, %f "
                    "its file name, %d its folder, %C a running count, %Y %m %D %H %M %S the "
                    "host's time, %% a %")
        ->option_text("PATTERN");
    auto* skip = sub->add_flag("--skip-existing", save.skip_existing,
                               "Leave every existing host file as it is (by default only one of "
                               "the same size is left)");
    sub->add_flag("--overwrite", save.overwrite, "Replace existing host files")->excludes(skip);
    sub->add_flag("--delete-after", save.delete_after,
                  "Clean each image on the camera once its host file is written and synced");
    sub->add_option("--hook", save.hook,
                    "Shell command run after each file is written (USBCAM_FILE, USBCAM_SLOT, "
                    "USBCAM_CAMERA_NAME in its environment)")
        ->option_text("COMMAND");
    sub->add_flag("--hook-keep-going", save.hook_keep_going,
                  "A failing hook is reported, and the run goes on");
}

}  // namespace

int run(int argc, char** argv, const Frontend& frontend) {
    // Unbuffered, so progress lines reach a pipe while the job still runs.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const LogOnStderr log;

    Context ctx;
    ctx.prog = frontend.name;
    Args a;
    int virtual_count = 0;
    std::string virtual_dir;
    std::vector<std::string> virtual_faults;
    CLI::App app(frontend.about, frontend.name);
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(kFooter);
    app.set_version_flag("--version", USBCAM_VERSION);
    app.add_option("--debug", ctx.debug,
                   "Library log level on standard error: 0 silent, 1 errors, 2 progress, "
                   "3 detail")
        ->option_text("N")
        ->check(CLI::Range(0, 3));
    app.add_flag("--json", ctx.json, "Print one JSON document (for scripts) instead of text");
    auto* virt = app.add_option("--virtual", virtual_count,
                                "Serve N virtual cameras inside the library instead of the USB "
                                "bus (0: real cameras)")
                     ->option_text("N")
                     ->check(CLI::Range(0, 5));
    app.add_option("--virtual-dir", virtual_dir,
                   "With --virtual: camera k serves the JPEG files in DIR/k")
        ->option_text("DIR")
        ->needs(virt);
    // For tests: arms a fault on a virtual camera once the scan is done (docs/cli.md).
    app.add_option("--virtual-fault", virtual_faults)->group("")->needs(virt);
    if (frontend.add_options) {
        frontend.add_options(app);
    }

    std::vector<Command> commands;
    auto slot_arg = [&](CLI::App* sub, bool several) {
        sub->add_option("slot", a.slot,
                        several ? "Camera slots: 1 to 5, a list (1,3,5), a range (2-4) or all"
                                : "Camera slot 1 to 5")
            ->required()
            ->check(several ? slots_arg() : one_slot());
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
            const bool capture = t.code == usb_cam::CMD_SET_CAPTURE;
            CLI::App* sub = add(parent, t.name, t.about, true, [&ctx, &a, &t, read, capture] {
                if (capture && (!a.download.empty() || a.interval)) {
                    return cmd_capture(ctx, a);
                }
                return read != nullptr && !a.opt_value ? cmd_table_read(ctx, *read, a)
                                                       : cmd_table_set(ctx, t, a);
            });
            slot_arg(sub, true);
            if (capture) {
                sub->add_option("--download", a.download,
                                "Trigger every camera named first, then download each one's new "
                                "images into DIR")
                    ->option_text("DIR");
                auto* interval =
                    sub->add_option("--interval", a.interval, "Time-lapse: a capture every SECONDS")
                        ->option_text("SECONDS")
                        ->check(CLI::Range(0.0, 86400.0));
                sub->add_option("--frames", a.tl_frames, "Time-lapse: this many captures")
                    ->check(CLI::Range(1, 1000000))
                    ->needs(interval);
                interval->needs("--frames");
                add_save_options(sub, a.save);
            }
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
    DoctorOptions doctor;
    commands.push_back(
        {add_doctor(app, doctor), true, [&] { return cmd_doctor(ctx, doctor); }, false});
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
                        "Host directory (created if missing; with several slots, one "
                        "slotN folder per camera)")
            ->required();
        sub->add_option("-n,--count", a.count, "Images to pull (default: the camera's image count)")
            ->check(count_arg());
        sub->add_option("--from", a.from,
                        "The first image to pull (1-based, in the camera's order)")
            ->check(image_number());
        sub->add_option("--to", a.to, "The last image to pull")->check(image_number());
        add_save_options(sub, a.save);
    }
    {
        CLI::App* sub = add(app, "liveview",
                            "Take live-view frames: the last one (one mosaic of several cameras) "
                            "saved as BMP or PNG, or a stream of frames on standard output",
                            true, [&] { return cmd_liveview(ctx, a); });
        slot_arg(sub, true);
        auto* out = sub->add_option("-o,--output", a.output,
                                    "BMP or PNG file, rewritten every frame (-: standard output)");
        sub->add_option("-f,--frames", a.frames, "Frames to take (default 1)")
            ->check(CLI::Range(1, 1000000));
        sub->add_option("--fps", a.fps, "At most this many frames a second")
            ->check(CLI::Range(0.1, 1000.0));
        auto* stream =
            sub->add_flag("--stdout", a.to_stdout, "Stream every frame to standard output")
                ->excludes(out);
        sub->add_option("--format", a.format, "The stream's frames: mjpeg (default) or bmp")
            ->check(CLI::IsMember({"mjpeg", "bmp"}))
            ->needs(stream);
    }
    slot_arg(add(app, "dirs", "List a camera's image directory entries", true,
                 [&] { return cmd_dirs(ctx, a); }),
             true);
    {
        CLI::App* sub = add(app, "log", "Save a camera's log to a host file", true,
                            [&] { return cmd_log(ctx, a); });
        slot_arg(sub, false);
        sub->add_option("file", a.file,
                        "Host file to write (replaced if it exists; -: standard "
                        "output)")
            ->required();
    }
    {
        CLI::App* sub = add(app, "upgrade",
                            "Check a firmware file against a camera, then push it if it is an "
                            "upgrade (with several: to each camera it is an upgrade for)",
                            true, [&] { return cmd_upgrade(ctx, a); });
        slot_arg(sub, true);
        sub->add_option("firmware", a.firmware, "Firmware file")->required();
        auto* check = sub->add_flag("--check-only", a.check_only, "Only report the verdict");
        sub->add_flag("--force", a.force,
                      "Push even when the verdict is not \"upgrade\", or the file does not look "
                      "like firmware")
            ->excludes(check);
    }
    {
        CLI::App* sub = add(app, "clean", "Clean the camera's image store (all images by default)",
                            true, [&] { return cmd_control(ctx, Control::Clean, a); });
        slot_arg(sub, true);
        auto* image = sub->add_option("--image", a.clean_image, "Clean this one image");
        auto* from = sub->add_option("--from", a.clean_from, "Clean a run starting at this index");
        sub->add_option("--count", a.clean_count, "Length of the run (with --from; default 1)");
        sub->add_flag("-y,--yes", a.yes, "Clean all images without asking on a terminal");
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
    CLI::App* msh = app.add_subcommand("msh", "The camera's msh values");
    msh->require_subcommand(1);
    add_table_after(*msh, "");
    add_table_after(app, "msh");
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
        } else if (msh->parsed() && msh->get_subcommands().empty() && !rest.empty()) {
            message = "unknown subcommand 'msh " + rest.front() + "'";
        }
        std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n",
                     frontend.name.c_str(), message.c_str());
        if (ctx.json) {
            usage_document(message);
        }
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
        std::vector<FaultArm> faults;
        for (const std::string& f : virtual_faults) {
            const std::optional<FaultArm> arm = parse_fault(f);
            if (!arm) {
                throw Failure(kExitUsage, "--virtual-fault " + f +
                                              ": not SLOT:unplug|silent|refuse-push|slow[:AFTER]");
            }
            faults.push_back(*arm);
        }
        if (chosen->needs_camera) {
            usb_cam_set_debug_level(ctx.debug);
            if (virt->count() > 0 &&
                usb_cam_use_virtual_cameras(virtual_count,
                                            virtual_dir.empty() ? nullptr : virtual_dir.c_str()) !=
                    USB_CAM_OK) {
                throw Failure(kExitHostFile, with_reason("cannot use --virtual-dir " + virtual_dir,
                                                         library_reason()));
            }
            if (frontend.before_init) {
                frontend.before_init();
            }
            LibraryStarted library;
            if (chosen->scan) {
                int slots[5] = {};
                const int n = usb_cam_scan_devices(slots);
                ctx.scan_reason = library_reason();  // the cameras it saw and left out
                ctx.cameras.assign(slots, slots + (n > 0 ? n : 0));
            }
            if (frontend.after_scan) {
                frontend.after_scan();
            }
            for (const FaultArm& f : faults) {
                if (usb_cam_virtual_fault(f.slot, f.fault, f.after) != USB_CAM_OK) {
                    throw Failure(kExitUsage, "--virtual-fault: no virtual camera in slot " +
                                                  std::to_string(f.slot));
                }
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
