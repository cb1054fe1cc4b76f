// The command line: the program's own options, the library's start and stop around the
// subcommand chosen (each declares itself: subcommands.h), and how results and failures leave
// the program.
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
#include "subcommands.h"
#include "usb_cam.h"

#ifndef USBCAM_VERSION
#define USBCAM_VERSION "unknown"
#endif

namespace usbcam {
namespace {

// The virtual cameras' faults a test arms by name once the scan is done:
// --virtual-fault SLOT:unplug|silent|refuse-push|slow|button[:AFTER].
struct FaultArm {
    // A digit from 1 to 5, already turned into a number.
    int slot;
    int fault;
    // Zero when the text gives no :AFTER part.
    int after;
};

std::optional<FaultArm> parse_fault(const std::string& text) {
    static const std::pair<const char*, int> kinds[] = {
        {"unplug", USB_CAM_VIRTUAL_UNPLUG},           {"silent", USB_CAM_VIRTUAL_SILENT},
        {"refuse-push", USB_CAM_VIRTUAL_REFUSE_PUSH}, {"slow", USB_CAM_VIRTUAL_SLOW},
        {"button", USB_CAM_VIRTUAL_BUTTON},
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

// Ties the log callback to a scope. The callback takes no user pointer, so nothing has to outlive
// it. Copying is deleted because the destructor of a copy would unregister the callback while the
// first object still counts on it.
struct LogOnStderr {
    LogOnStderr() { usb_cam_set_log_callback(&log_to_stderr, nullptr); }
    ~LogOnStderr() { usb_cam_set_log_callback(nullptr, nullptr); }
    LogOnStderr(const LogOnStderr&) = delete;
    LogOnStderr& operator=(const LogOnStderr&) = delete;
};

// The library stops with the program, whichever way the subcommand ends.
struct LibraryStarted {
    // When a constructor throws, the object's destructor does not run, so the failure path calls
    // usb_cam_func_exit itself. The failure's text and code must be taken before that call.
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

const char* const kFooter =
    "Exit codes: 0 done; 1 a camera or the library failed; 2 wrong command line; 3 no camera\n"
    "found, or none in that slot; 4 a host file or directory cannot be read or written;\n"
    "130 stopped by Ctrl-C.";

// The document a run with --json writes when the command line itself is wrong.
void usage_document(const std::string& message) {
    // Built apart from Context::doc, since no subcommand has run. The result holds just the error
    // text and exit code 2.
    Json doc = Json::object();
    doc.set("error", message).set("exit_code", kExitUsage);
    std::fputs((doc.dump() + "\n").c_str(), stdout);
}

// The program's own options, before the subcommand: the log level, JSON, and the virtual
// cameras inside the library.
struct ProgramOptions {
    int virtual_count = 0;
    CLI::Option* virtual_given = nullptr;
    std::string virtual_dir;
    std::vector<std::string> virtual_faults;
};

void add_program_options(CLI::App& app, Context& ctx, ProgramOptions& o) {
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
    o.virtual_given = app.add_option("--virtual", o.virtual_count,
                                     "Serve N virtual cameras inside the library instead of the "
                                     "USB bus (0: real cameras)")
                          ->option_text("N")
                          ->check(CLI::Range(0, 5));
    app.add_option("--virtual-dir", o.virtual_dir,
                   "With --virtual: camera k serves the JPEG files in DIR/k")
        ->option_text("DIR")
        ->needs(o.virtual_given);
    // For tests: arms a fault on a virtual camera once the scan is done (docs/cli.md).
    // (checked by hand: CLI11 names a hidden option by nothing in its "requires" message)
    app.add_option("--virtual-fault", o.virtual_faults)->group("");
}

// A command line that does not parse: told on stderr (and as the document with --json).
int usage_failure(const CLI::App& app, const Context& ctx, const CLI::ParseError& e) {
    std::string message = e.what();
    // An unknown word where the subcommand belongs is better named than "required".
    const std::vector<std::string> rest = app.remaining();
    if (app.get_subcommands().empty() && !rest.empty()) {
        message = "unknown subcommand '" + rest.front() + "'";
    } else if (!rest.empty()) {
        for (const CLI::App* group : ctx.groups) {
            if (group->parsed() && group->get_subcommands().empty()) {
                message = "unknown subcommand '" + group->get_name() + " " + rest.front() + "'";
            }
        }
    }
    std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", ctx.prog.c_str(),
                 message.c_str());
    if (ctx.json) {
        usage_document(message);
    }
    return kExitUsage;
}

std::vector<FaultArm> faults_of(const ProgramOptions& o) {
    if (!o.virtual_faults.empty() && o.virtual_given->count() == 0) {
        throw Failure(kExitUsage, "--virtual-fault requires --virtual");
    }
    std::vector<FaultArm> faults;
    for (const std::string& f : o.virtual_faults) {
        const std::optional<FaultArm> arm = parse_fault(f);
        if (!arm) {
            throw Failure(kExitUsage,
                          "--virtual-fault " + f +
                              ": not SLOT:unplug|silent|refuse-push|slow|button[:AFTER]");
        }
        faults.push_back(*arm);
    }
    return faults;
}

// A subcommand that talks to cameras: the library started, the bus scanned and the faults
// armed first; the library stopped after it, whichever way it ends.
int run_on_cameras(Context& ctx, const ProgramOptions& o, const Frontend& frontend,
                   const Context::Registered& chosen, const std::vector<FaultArm>& faults) {
    usb_cam_set_debug_level(ctx.debug);
    if (o.virtual_given->count() > 0 &&
        usb_cam_use_virtual_cameras(o.virtual_count,
                                    o.virtual_dir.empty() ? nullptr : o.virtual_dir.c_str()) !=
            USB_CAM_OK) {
        throw Failure(kExitHostFile,
                      with_reason("cannot use --virtual-dir " + o.virtual_dir, library_reason()));
    }
    if (frontend.before_init) {
        frontend.before_init();
    }
    // Calls on different cameras may then run at the same time (usb_cam_set_concurrency).
    if (ctx.per_camera && usb_cam_set_concurrency(USB_CAM_PER_CAMERA) != USB_CAM_OK) {
        throw Failure(kExitFailed, with_reason("cannot run the cameras apart", library_reason()));
    }
    LibraryStarted library;
    if (chosen.scan) {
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
            throw Failure(kExitUsage,
                          "--virtual-fault: no virtual camera in slot " + std::to_string(f.slot));
        }
    }
    return chosen.run(ctx);
}

// The subcommand the command line chose, run; a failure it throws is told on stderr and in the
// document, which --json then writes.
int run_chosen(Context& ctx, const ProgramOptions& o, const Frontend& frontend) {
    const Context::Registered* chosen = nullptr;
    for (const Context::Registered& c : ctx.registered) {
        if (c.app->parsed()) {
            chosen = &c;
        }
    }
    int status = kExitOk;
    try {
        if (chosen == nullptr) {
            throw Failure(kExitUsage, "no subcommand given");
        }
        const std::vector<FaultArm> faults = faults_of(o);
        status = chosen->needs_camera ? run_on_cameras(ctx, o, frontend, *chosen, faults)
                                      : chosen->run(ctx);
    } catch (const Failure& f) {
        std::fprintf(stderr, "%s: %s\n", ctx.prog.c_str(), f.what());
        ctx.doc.set("error", f.what());
        status = f.code();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", ctx.prog.c_str(), e.what());
        ctx.doc.set("error", e.what());
        status = kExitFailed;
    }
    if (ctx.json) {
        ctx.doc.set("exit_code", status);
        std::fputs((ctx.doc.dump() + "\n").c_str(), stdout);
    }
    return status;
}

}  // namespace

int run(int argc, char** argv, const Frontend& frontend) {
    // Unbuffered, so progress lines reach a pipe while the job still runs.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const LogOnStderr log;

    Context ctx;
    ctx.prog = frontend.name;
    ProgramOptions options;
    CLI::App app(frontend.about, frontend.name);
    add_program_options(app, ctx, options);
    if (frontend.add_options) {
        frontend.add_options(app);
    }
    add_subcommands(app, ctx);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            return app.exit(e);  // --help or --version, on standard output
        }
        return usage_failure(app, ctx, e);
    }
    ctx.tty = !ctx.json && ::isatty(STDOUT_FILENO) != 0;
    return run_chosen(ctx, options, frontend);
}

}  // namespace usbcam
