// liveview: frames from the cameras' preview streams. One camera's last frame, or a mosaic of
// several cameras' frames with slot labels, saved as BMP or PNG and rewritten every frame; or
// every frame streamed to standard output as MJPEG or BMP.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "commands.h"
#include "host_files.h"
#include "interrupt.h"
#include "picture.h"
#include "subcommands.h"
#include "usb_cam.h"

namespace usbcam {
namespace {

using Clock = std::chrono::steady_clock;

// Jpeg is reached only through --stdout; a file is Bmp or Png by its ending, and "-o -" stays Bmp.
enum class Format { Bmp, Png, Jpeg };

// Only s is lowered, so tail must be given in lower case: "SHOT.PNG" matches ".png".
bool ends_with(const std::string& s, const std::string& tail) {
    if (s.size() < tail.size()) {
        return false;
    }
    for (size_t i = 0; i < tail.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) != tail[i]) {
            return false;
        }
    }
    return true;
}

std::vector<unsigned char> encode(const Picture& p, Format f) {
    switch (f) {
        case Format::Png:
            return to_png(p);
        case Format::Jpeg:
            return to_jpeg(p, 85);
        case Format::Bmp:
            break;
    }
    return to_bmp(p);
}

// Slots 1 and 3 give "slots 1,3"; a single slot 2 gives "slot 2".
std::string slot_words(const std::vector<int>& slots) {
    std::string s = slots.size() == 1 ? "slot " : "slots ";
    for (size_t i = 0; i < slots.size(); ++i) {
        s += (i == 0 ? "" : ",") + std::to_string(slots[i]);
    }
    return s;
}

struct LiveviewOptions {
    std::string slot;
    std::string output;
    int frames = 1;
    std::optional<double> fps;
    bool to_stdout = false;
    std::string format = "mjpeg";
    bool serial = false;  // the serial library, one camera after another
};

// Where the frames go and as what, settled before the camera is asked for anything.
struct LiveviewPlan {
    std::vector<int> slots;
    bool stream = false;     // every frame to standard output
    bool to_stdout = false;  // the stream, or -o -
    Format format = Format::Bmp;
    std::string output;  // absolute, or "-"
};

LiveviewPlan plan_liveview(Context& ctx, const LiveviewOptions& a) {
    LiveviewPlan p;
    p.slots = ctx.slots(a.slot);
    p.stream = a.to_stdout;
    p.to_stdout = p.stream || a.output == "-";
    if (!p.stream && a.output.empty()) {
        throw Failure(kExitUsage, "--output or --stdout is required");
    }
    if (p.to_stdout && ctx.json) {
        throw Failure(kExitUsage, "frames on standard output and --json exclude each other");
    }
    if (p.stream) {
        p.format = a.format == "bmp" ? Format::Bmp : Format::Jpeg;
    } else if (ends_with(a.output, ".png")) {
        p.format = Format::Png;
    } else if (a.output != "-" && !ends_with(a.output, ".bmp")) {
        throw Failure(kExitUsage, "-o " + a.output + ": the file must end in .bmp or .png");
    }
    p.output = p.to_stdout ? "-" : absolute_path(a.output);
    // Fail before the camera is asked for anything when the result could not be kept.
    if (!p.to_stdout) {
        make_writable_dir(split_path(p.output).dir);  // as pull makes its directory
        const std::string why = why_unwritable(p.output);
        if (!why.empty()) {
            throw Failure(kExitHostFile, "cannot write " + p.output + why);
        }
    }
    return p;
}

// What the requests brought.
struct LiveviewRun {
    std::vector<Picture> last;           // each camera's latest frame
    std::vector<int> delivered;          // frames each camera sent
    std::vector<bool> fresh;             // each camera's latest request brought a frame
    std::vector<unsigned char> written;  // the latest picture saved or sent
    int rounds_with_frame = 0;
    int asked = 0;
    std::string no_frame;  // the library's reason for the latest request that brought none
    double seconds = 0;
    Clock::time_point first_frame{};  // when the first and the latest round brought a frame
    Clock::time_point last_frame{};
    bool reader_gone = false;  // standard output's reader closed it: the stream ends quietly
    // Frames a second over the rounds that brought one: from the first to the latest, so that
    // --fps 2 reads 2.0 (the time before the first frame and after the last is no interval).
    double fps() const {
        if (rounds_with_frame > 1) {
            const double span = std::chrono::duration<double>(last_frame - first_frame).count();
            return span > 0 ? (rounds_with_frame - 1) / span : 0.0;
        }
        return seconds > 0 ? rounds_with_frame / seconds : 0.0;
    }
};

Picture mosaic_of(const std::vector<int>& slots, const LiveviewRun& run) {
    std::vector<Tile> tiles;
    for (size_t i = 0; i < slots.size(); ++i) {
        tiles.push_back({slots[i], &run.last[i], !run.fresh[i] && !run.last[i].empty()});
    }
    return mosaic(tiles);
}

// One camera's answer to a frame request.
struct Asked {
    int result = 0;
    int len = 0;
    Picture pic;                             // empty when no frame came
    std::string reason;                      // the library's, when none came
    LibraryFailure failure = {kExitOk, ""};  // when the request failed (on the asking thread)
};

Asked ask_frame(int slot, std::vector<unsigned char>& bmp) {
    Asked a;
    a.result = usb_cam_get_liveview_frame(slot, bmp.data(), &a.len);
    if (a.result == 0 && a.len > 0 && static_cast<size_t>(a.len) <= bmp.size()) {
        a.pic = from_bmp(bmp.data(), static_cast<size_t>(a.len));
    }
    if (a.result != 0) {
        a.failure = library_failure(Api::LiveView, a.result);
    } else if (a.pic.empty()) {
        a.reason = library_reason();
    }
    return a;
}

// One round: a frame asked of each camera, in turn, or (the library running the cameras apart)
// of every camera at once, one thread each with its own buffer; the answers taken in slot order.
// False when none brought one.
bool take_round(const LiveviewPlan& p, bool together, std::vector<std::vector<unsigned char>>& bmps,
                int& last_len, LiveviewRun& run) {
    std::vector<Asked> asked(p.slots.size());
    if (together) {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < p.slots.size(); ++i) {
            threads.emplace_back(
                [&p, &bmps, &asked, i] { asked[i] = ask_frame(p.slots[i], bmps[i]); });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    bool any = false;
    for (size_t i = 0; i < p.slots.size(); ++i) {
        if (!together) {
            asked[i] = ask_frame(p.slots[i], bmps[0]);
        }
        const int r = asked[i].result;
        const int len = asked[i].len;
        if (r != 0) {
            const LibraryFailure& f = asked[i].failure;
            throw Failure(f.exit, "slot " + std::to_string(p.slots[i]) + ": " + f.message);
        }
        Picture pic = std::move(asked[i].pic);
        run.fresh[i] = !pic.empty();
        if (pic.empty()) {
            run.no_frame = asked[i].reason;
            continue;
        }
        ++run.delivered[i];
        last_len = len;
        run.last[i] = std::move(pic);
        any = true;
    }
    return any;
}

LiveviewRun run_liveview(Context& ctx, const LiveviewOptions& a, const LiveviewPlan& p) {
#ifndef _WIN32
    if (p.stream) {
        ::signal(SIGPIPE, SIG_IGN);  // a reader that goes away is a write that fails, not a kill
    }
#endif
    const bool several = p.slots.size() > 1;
    const bool together = several && ctx.per_camera;
    std::vector<std::vector<unsigned char>> bmps(together ? p.slots.size() : 1);
    for (std::vector<unsigned char>& b : bmps) {
        b.resize(USB_CAM_BMP_CAPACITY);
    }
    std::vector<unsigned char>& bmp = bmps[0];  // one camera's frame, kept byte for byte
    LiveviewRun run;
    run.last.resize(p.slots.size());
    run.delivered.assign(p.slots.size(), 0);
    run.fresh.assign(p.slots.size(), false);
    int last_len = 0;  // one camera: the length of its latest BMP frame in `bmp`
    StopOnCtrlC stop("\nstopping after this frame (Ctrl-C again to quit at once)\n");
    const auto started = Clock::now();
    const double period = a.fps ? 1.0 / *a.fps : 0.0;
    const bool live_line = ctx.tty && !p.to_stdout && a.frames > 1;
    for (; run.asked < a.frames && !StopOnCtrlC::requested(); ++run.asked) {
        if (period > 0) {
            std::this_thread::sleep_until(started +
                                          std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(run.asked * period)));
        }
        if (!take_round(p, together, bmps, last_len, run)) {
            continue;
        }
        ++run.rounds_with_frame;
        run.last_frame = Clock::now();
        if (run.rounds_with_frame == 1) {
            run.first_frame = run.last_frame;
        }
        const Picture shown = several ? mosaic_of(p.slots, run) : Picture{};
        // A single camera's BMP frame is kept byte for byte as the library built it.
        run.written = !several && p.format == Format::Bmp
                          ? std::vector<unsigned char>(bmp.begin(), bmp.begin() + last_len)
                          : encode(several ? shown : run.last[0], p.format);
        if (p.stream) {
            if (!write_all(STDOUT_FILENO, std::string(run.written.begin(), run.written.end()))) {
                run.reader_gone = true;  // `| head -c 1000`: nobody reads on, nothing is wrong
                ++run.asked;
                break;
            }
        } else if (!p.to_stdout && (a.frames > 1 || run.asked + 1 == a.frames)) {
            write_file_synced(p.output, run.written.data(), run.written.size());
        }
        if (live_line) {
            run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
            char line[160];
            std::snprintf(line, sizeof line, "%s: frame %d of %d, %.1f fps",
                          slot_words(p.slots).c_str(), run.asked + 1, a.frames, run.fps());
            write_fd(STDOUT_FILENO, in_place(line, terminal_columns(STDOUT_FILENO)));
        }
    }
    if (live_line) {
        write_fd(STDOUT_FILENO, "\r\x1b[K");
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return run;
}

// The summary line: on stderr when the frames went to standard output, else for people on stdout.
void say_summary(Context& ctx, const LiveviewOptions& a, const LiveviewPlan& p,
                 const LiveviewRun& run, int width, int height, double fps) {
    const bool several = p.slots.size() > 1;
    const int rounds = run.rounds_with_frame;
    char line[512];
    if (p.stream || a.output == "-") {
        std::snprintf(line, sizeof line,
                      "%s: %d %s of %dx%d in %.2f s (%.1f fps) to standard output",
                      slot_words(p.slots).c_str(), rounds, rounds == 1 ? "frame" : "frames", width,
                      height, run.seconds, fps);
        write_fd(STDERR_FILENO, std::string(line) + "\n");
    } else {
        std::snprintf(line, sizeof line,
                      "%s: %d %s%s of %dx%d in %.2f s (%.1f fps); %s saved to %s (%s)",
                      slot_words(p.slots).c_str(), rounds, rounds == 1 ? "frame" : "frames",
                      several ? ", a mosaic" : "", width, height, run.seconds, fps,
                      several ? "the last mosaic" : "last frame", a.output.c_str(),
                      human_bytes(run.written.size()).c_str());
        ctx.say(line);
    }
}

const char* format_name(Format f) {
    return f == Format::Png ? "png" : f == Format::Jpeg ? "mjpeg" : "bmp";
}

int report_liveview(Context& ctx, const LiveviewOptions& a, const LiveviewPlan& p,
                    const LiveviewRun& run) {
    const bool several = p.slots.size() > 1;
    if (run.reader_gone) {
        return ctx.status();  // the reader of the stream went away: an end, not a failure
    }
    const bool interrupted = run.asked < a.frames;
    if (run.rounds_with_frame == 0) {
        throw Failure(
            interrupted ? kExitInterrupted : kExitFailed,
            with_reason(slot_words(p.slots) + ": no live-view frame arrived", run.no_frame));
    }
    if (a.output == "-") {
        write_fd(STDOUT_FILENO, std::string(run.written.begin(), run.written.end()));
    }
    const Picture shown = several ? mosaic_of(p.slots, run) : Picture{};
    const int width = several ? shown.width : run.last[0].width;
    const int height = several ? shown.height : run.last[0].height;
    const int rounds = run.rounds_with_frame;
    const double fps = run.fps();
    say_summary(ctx, a, p, run, width, height, fps);
    for (size_t i = 0; i < p.slots.size(); ++i) {
        if (run.delivered[i] < run.asked) {
            ctx.fail(kExitFailed,
                     with_reason("slot " + std::to_string(p.slots[i]) + ": " +
                                     std::to_string(run.asked - run.delivered[i]) + " of " +
                                     std::to_string(run.asked) + " requests brought no frame",
                                 run.no_frame));
        }
    }
    Json cams = Json::array();
    for (size_t i = 0; i < p.slots.size(); ++i) {
        cams.push(Json::object()
                      .set("slot", p.slots[i])
                      .set("frames", run.delivered[i])
                      .set("width", run.last[i].width)
                      .set("height", run.last[i].height));
    }
    ctx.doc.set("slot", p.slots.front())
        .set("requested", a.frames)
        .set("frames", rounds)
        .set("width", width)
        .set("height", height)
        .set("seconds", run.seconds)
        .set("fps", fps)
        .set("file", p.output)
        .set("format", format_name(p.format))
        .set("bytes", run.written.size())
        .set("cameras", cams)
        .set("interrupted", interrupted);
    if (interrupted) {
        ctx.fail(kExitInterrupted, "interrupted after " + std::to_string(run.asked) + " of " +
                                       std::to_string(a.frames) + " frames");
    }
    return ctx.status();
}

int liveview(Context& ctx, const LiveviewOptions& a) {
    const LiveviewPlan plan = plan_liveview(ctx, a);
    if (plan.to_stdout) {
        binary_stream(STDOUT_FILENO);
    }
    const LiveviewRun run = run_liveview(ctx, a, plan);
    return report_liveview(ctx, a, plan, run);
}

}  // namespace

void add_liveview(CLI::App& app, Context& ctx) {
    auto o = options<LiveviewOptions>();
    CLI::App* sub = add_subcommand(
        app, ctx, "liveview",
        "Take live-view frames: the last one (one mosaic of several cameras) saved as BMP or PNG, "
        "or a stream of frames on standard output",
        Needs::Camera, [o](Context& c) { return liveview(c, *o); });
    add_slots(sub, o->slot, Slots::Several);
    auto* out = sub->add_option("-o,--output", o->output,
                                "BMP or PNG file, rewritten every frame (-: standard output)");
    sub->add_option("-f,--frames", o->frames, "Frames to take (default 1)")
        ->check(CLI::Range(1, 1000000));
    sub->add_option("--fps", o->fps, "At most this many frames a second")
        ->check(CLI::Range(0.1, 1000.0));
    auto* stream = sub->add_flag("--stdout", o->to_stdout, "Stream every frame to standard output")
                       ->excludes(out);
    sub->add_option("--format", o->format, "The stream's frames: mjpeg (default) or bmp")
        ->check(CLI::IsMember({"mjpeg", "bmp"}))
        ->needs(stream);
    add_serial_flag(sub, ctx, o->serial,
                    "Ask the cameras one after another through the serial library (by default "
                    "every camera of a mosaic is asked at once, on a thread of its own)");
}

}  // namespace usbcam
