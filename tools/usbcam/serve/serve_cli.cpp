// The serve and watch subcommands: their options, and watch itself (the server's watcher run in
// the foreground, each new image printed as it is saved).
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>

#include "events.h"
#include "host_files.h"
#include "interrupt.h"
#include "output.h"
#include "rig.h"
#include "saving.h"
#include "serve.h"
#include "subcommands.h"

namespace usbcam {
namespace {

// "90", "90s", "5m", "2h", "1.5m": seconds; a negative value for text of no such form.
double parse_duration(const std::string& text) {
    // strtod() leaves end at the first character it did not use, and the rest must be exactly one
    // unit: "1.5m" gives 1.5 and "m", so 90, while "5min" gives -1. If end has not moved, there
    // was no number at all.
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || v < 0) {
        return -1;
    }
    const std::string unit = end;
    if (unit.empty() || unit == "s")
        return v;
    if (unit == "m")
        return v * 60;
    if (unit == "h")
        return v * 3600;
    return -1;
}

// CLI11 keeps references to these fields and writes them while parsing, so save must outlive the
// parse. The two flags exclude each other, as one file cannot be both kept and replaced.
void add_naming(CLI::App* sub, SaveOptions& save) {
    sub->add_option("--filename", save.pattern,
                    "Host file name under the folder: %s slot, %n the camera's number for the "
                    "image, %f its file name, %d its folder, %C a running count, %Y %m %D %H %M "
                    "%S the host's time, %% a %")
        ->option_text("PATTERN");
    auto* skip = sub->add_flag("--skip-existing", save.skip_existing,
                               "Leave every existing host file as it is");
    sub->add_flag("--overwrite", save.overwrite, "Replace existing host files")->excludes(skip);
    sub->add_option("--hook", save.hook,
                    "Shell command run after each file is written (USBCAM_FILE, USBCAM_SLOT, "
                    "USBCAM_CAMERA_NAME in its environment); never taken from a request")
        ->option_text("COMMAND");
}

}  // namespace

void add_serve(CLI::App& app, Context& ctx) {
    // The options write into the object that o points to, and the callback carries its own copy of
    // o, so cmd_serve() reads the values just parsed.
    const auto o = options<ServeArgs>();
    ServeArgs& a = *o;
    {
        CLI::App* sub = add_subcommand(app, ctx, "serve",
                                       "Serve the rig: a dashboard for browsers and a JSON API "
                                       "with events (docs/serve.md)",
                                       Needs::Camera, [o](Context& c) { return cmd_serve(c, *o); });
        // The server's readers, watcher and jobs each talk to their own camera.
        sub->parse_complete_callback([&ctx] { ctx.per_camera = true; });
        sub->add_option("--listen", a.listen,
                        "ADDR:PORT to listen on (default 127.0.0.1:8080; port 0: any free port). "
                        "Any address but loopback needs --token or uses one made at start")
            ->option_text("ADDR:PORT");
        sub->add_option("--token", a.token,
                        "The token every API call carries (Authorization: Bearer); made at "
                        "random and printed when not given")
            ->option_text("TOKEN");
        sub->add_option("--root", a.root,
                        "Folder the downloads go into and the files API serves (default "
                        "usbcam-images; created if missing)")
            ->option_text("DIR");
        sub->add_flag("--auto-pull", a.auto_pull,
                      "Download every new image a camera takes into --root as it is noticed");
        sub->add_option("--watch-interval", a.watch_interval,
                        "Seconds between image-count queries of each camera (default 1)")
            ->check(CLI::Range(0.05, 3600.0));
        sub->add_option("--live-fps", a.live_fps,
                        "At most this many live frames a second per camera")
            ->check(CLI::Range(0.5, 60.0));
        // The range runs from 65536 bytes (64 KiB) to 2147483648 (2 GiB). Its lower end equals the
        // server's limit for JSON bodies, so no setting here cuts those shorter.
        sub->add_option("--max-upload", a.max_upload,
                        "The largest request body in bytes (firmware)")
            ->check(CLI::Range(1LL << 16, 1LL << 31));
        add_naming(sub, a.save);
    }
}

void add_watch(CLI::App& app, Context& ctx) {
    // watch shares ServeArgs with serve; the fields that have no option below, such as listen and
    // token, keep their defaults and are not read by cmd_watch().
    const auto o = options<ServeArgs>();
    ServeArgs& a = *o;
    {
        CLI::App* sub = add_subcommand(app, ctx, "watch",
                                       "Download each new image the cameras take (their own "
                                       "button, or any other program) as it comes",
                                       Needs::Camera, [o](Context& c) { return cmd_watch(c, *o); });
        // Runs once the arguments of this subcommand are parsed, so the setting is made only when
        // watch was the command given.
        sub->parse_complete_callback([&ctx] { ctx.per_camera = true; });
        sub->add_option("slot", a.slot,
                        "Camera slots: 1 to 5, a list (1,3,5), a range (2-4) or all")
            ->required()
            ->check(CLI::Validator(
                [](std::string& s) {
                    // To CLI11 an empty string means the value is accepted, and any other text is
                    // the error to show. A bad slot list is thus refused while parsing, before
                    // cmd_watch() runs.
                    return parse_slots(s) ? std::string() : "'" + s + "' names no slots";
                },
                "SLOTS", "slots"));
        sub->add_option("--download", a.download, "Host folder for the images (created if missing)")
            ->required()
            ->option_text("DIR");
        auto* dur = sub->add_option("--for", a.duration, "Stop after this long (90, 90s, 5m, 2h)")
                        ->option_text("DURATION")
                        ->check(CLI::Validator(
                            [](std::string& s) {
                                // Refusing bad text here matters later: cmd_watch() uses a
                                // negative limit for "no limit", so an unparsed duration would run
                                // for ever instead of failing. A duration of 0 is accepted.
                                return parse_duration(s) >= 0 ? std::string()
                                                              : "'" + s + "' is not a duration";
                            },
                            "DURATION", "duration"));
        // With --for excluded, at most one of the two limits is set for a run.
        sub->add_option("--frames", a.frames, "Stop after this many new images")
            ->check(CLI::Range(1, 1000000))
            ->excludes(dur);
        sub->add_option("--interval", a.watch_interval,
                        "Seconds between image-count queries (default 1)")
            ->check(CLI::Range(0.05, 3600.0));
        add_naming(sub, a.save);
    }
}

// Runs a Rig in the foreground and follows its event bus. The rig does the downloading; this loop
// turns its events into printed lines, entries for the final document and an exit status. It ends
// on Ctrl-C, after enough images, or when the time is up.
int cmd_watch(Context& ctx, const ServeArgs& a) {
    using namespace serve;
    const std::vector<int> slots = ctx.slots(a.slot);
    RigOptions options;
    options.root = absolute_dir(a.download);
    make_writable_dir(options.root);
    options.save = a.save;
    options.watch_interval = a.watch_interval;
    // Without this the watcher would notice new images but not download them, and watch has no
    // other way to fetch them.
    options.auto_pull = true;
    EventBus bus(256);
    Rig rig(options, bus, slots);
    // -1 stands for no time limit. A limit of 0 is a real one and ends the loop on its first pass.
    const double limit = a.duration.empty() ? -1 : parse_duration(a.duration);
    StopOnCtrlC stop("\nstopping (Ctrl-C again to quit at once)\n");
    ctx.say("watching " + std::string(slots.size() == 1 ? "slot " : "slots ") + a.slot +
            "; new images go into " + options.root);
    rig.watch();
    // A steady clock, so a change of the host's time neither shortens nor lengthens the run.
    const auto started = std::chrono::steady_clock::now();
    // The id of the last event handled. It is moved on for event types that are ignored below too,
    // or the same events would be fetched again.
    uint64_t last = 0;
    int saved = 0;
    bool interrupted = false;
    ::usbcam::Json files = ::usbcam::Json::array();
    while (true) {
        if (StopOnCtrlC::requested()) {
            interrupted = true;
            break;
        }
        if (a.frames && saved >= *a.frames) {
            break;
        }
        if (limit >= 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >=
                limit) {
            break;
        }
        // The wait of up to 100 ms paces the loop, so Ctrl-C and the limits above are looked at
        // about ten times a second when nothing happens.
        for (const Event& e : bus.after(last, std::chrono::milliseconds(100), nullptr)) {
            last = e.id;
            // Json is qualified because two types of that name are visible here: the one that
            // parses event data, and ::usbcam::Json, which builds the command's own document with
            // set() and push().
            const serve::Json d = serve::Json::parse(e.data);
            if (e.type == "image.saved") {
                ++saved;
                files.push(::usbcam::Json::object()
                               .set("slot", d["slot"].get<int>())
                               .set("path", options.root + "/" + d["path"].get<std::string>())
                               .set("bytes", d["size"].get<long long>())
                               .set("camera_name", d["camera_name"].get<std::string>())
                               .set("skipped", d["skipped"].get<bool>()));
                ctx.say("slot " + std::to_string(d["slot"].get<int>()) + ": " +
                        d["camera_name"].get<std::string>() + " -> " +
                        d["path"].get<std::string>() + " (" +
                        human_bytes(d["size"].get<uint64_t>()) + ")");
            } else if (e.type == "auto_pull.failed") {
                // A failed download or a lost camera is reported and the loop goes on, so the
                // other slots are still watched. The status returned at the end carries the
                // failure.
                ctx.fail(kExitFailed, "slot " + std::to_string(d["slot"].get<int>()) + ": " +
                                          d["reason"].get<std::string>());
            } else if (e.type == "camera.lost") {
                ctx.fail(kExitFailed,
                         "slot " + std::to_string(d["slot"].get<int>()) + ": the camera is gone");
            }
        }
    }
    // The rig is stopped before the totals are printed and the document is filled in.
    rig.stop();
    ctx.say("saved " + std::to_string(saved) + (saved == 1 ? " image" : " images"));
    ctx.doc.set("dir", options.root)
        .set("files", files)
        .set("saved", saved)
        .set("interrupted", interrupted);
    // Stopping by Ctrl-C is not a failure in itself, but failures reported during the run still
    // decide the exit status.
    if (interrupted) {
        return ctx.status() == kExitOk ? kExitOk : ctx.status();  // Ctrl-C is how watch ends
    }
    return ctx.status();
}

}  // namespace usbcam
