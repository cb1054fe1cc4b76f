// The pull family. pull: every stored image of a camera into a host directory; header: a saved
// package's header.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "commands.h"
#include "host_files.h"
#include "interrupt.h"
#include "pull.h"
#include "saving.h"
#include "subcommands.h"
#include "usb_cam.h"

namespace usbcam {
namespace {

struct Job {
    int slot = 0;
    int first = 1;   // the first image of the range, 1-based in the camera's order
    int last = 0;    // the last one; the downloads before `first` are read past, not saved
    int asked = 0;   // the images the command line asked for (the range before the count)
    int holds = 0;   // the camera's image count
    int pulled = 0;  // images of the range that arrived
    int written = 0;
    int same = 0;          // identical files already there
    int kept = 0;          // different files there before the run, left as they are
    int collided = 0;      // images whose name maps to a file of this run: not saved
    int cleaned = 0;       // images cleaned from the camera (--delete-after)
    bool reached = false;  // its downloads were begun
    uint64_t bytes = 0;
    Json files = Json::array();
    std::vector<int> written_indices;  // written and read back whole: cleanable
    std::string error;
    int range() const { return last >= first ? last - first + 1 : 0; }
};

// The JSON counts of what became of each image, for one camera or for the whole pull.
template <class Counts>
Json& set_outcomes(Json& j, const Counts& c) {
    return j.set("pulled", c.written)
        .set("same", c.same)
        .set("kept", c.kept)
        .set("not_saved", c.collided)
        .set("skipped", c.same + c.kept + c.collided);
}

// What a file's line says after its name.
std::string file_status(Saver::Outcome o, uint64_t size, bool skip_existing) {
    switch (o) {
        case Saver::Outcome::Written:
            return " (" + human_bytes(size) + ")";
        case Saver::Outcome::Same:
            return " (same: already there)";
        case Saver::Outcome::Kept:
            return skip_existing ? " (kept: a different file is there)"
                                 : " (kept: a different file is there; --overwrite replaces it)";
        case Saver::Outcome::Collided:
            break;
    }
    return " (not saved: a file of this run has that name)";
}

// In place on a terminal, a line per image otherwise, nothing for JSON.
class Progress {
  public:
    Progress(const Context& ctx, int total) : ctx_(ctx), total_(total) {}

    void image(int slot, int done, uint64_t bytes, const std::string& name,
               const std::string& status) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (ctx_.json) {
            return;
        }
        const std::string count = std::to_string(done) + "/" + std::to_string(total_);
        if (ctx_.tty) {
            std::fputs(in_place(progress_bar(static_cast<uint64_t>(done),
                                             static_cast<uint64_t>(total_), 24) +
                                    " " + count + " images  " + human_bytes(bytes) + "  slot " +
                                    std::to_string(slot) + " " + name,
                                terminal_columns(STDOUT_FILENO))
                           .c_str(),
                       stdout);
            drawn_ = true;
        } else {
            ctx_.say("slot " + std::to_string(slot) + ": " + count + " " + name + status);
        }
    }

    void finish() {
        const std::lock_guard<std::mutex> hold(lock_);
        if (drawn_) {
            std::fputs("\n", stdout);
            drawn_ = false;
        }
    }

  private:
    const Context& ctx_;
    int total_;
    std::mutex lock_;
    bool drawn_ = false;  // guarded by lock_
};

// One line per camera, each camera's own count: on a terminal the lines stand one under
// another and each is redrawn in place as its camera's images arrive (a message printed between
// draws gets the block drawn again below it); a line per image otherwise; nothing for JSON.
class CameraLines {
  public:
    CameraLines(const Context& ctx, const std::vector<int>& slots, const std::vector<int>& totals)
        : ctx_(ctx), slots_(slots), lines_(slots.size()), totals_(totals) {
        if (ctx_.tty && !ctx_.json) {
            for (size_t i = 0; i < slots_.size(); ++i) {
                lines_[i] = draw(i, 0, 0, "");
            }
            redraw_all();
        }
    }

    // Camera i (its place among the slots) has `done` images of its range.
    void image(size_t i, int done, uint64_t bytes, const std::string& name,
               const std::string& status) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (ctx_.json) {
            return;
        }
        const std::string count = std::to_string(done) + "/" + std::to_string(totals_[i]);
        if (!ctx_.tty) {
            ctx_.say("slot " + std::to_string(slots_[i]) + ": " + count + " " + name + status);
            return;
        }
        lines_[i] = draw(i, done, bytes, name);
        if (stale_) {
            redraw_all();
            return;
        }
        const std::string up = std::to_string(slots_.size() - i);
        std::fputs(("\033[" + up + "A\r" + lines_[i] + "\033[K\033[" + up + "B\r").c_str(), stdout);
    }

    // A message is about to be printed below the block: the next draw starts a new one.
    void finish() {
        const std::lock_guard<std::mutex> hold(lock_);
        stale_ = true;
    }

  private:
    std::string draw(size_t i, int done, uint64_t bytes, const std::string& name) const {
        const int columns = terminal_columns(STDOUT_FILENO);
        std::string line =
            progress_bar(static_cast<uint64_t>(done), static_cast<uint64_t>(totals_[i]), 24) + " " +
            std::to_string(done) + "/" + std::to_string(totals_[i]) + " images  " +
            human_bytes(bytes) + "  slot " + std::to_string(slots_[i]) + " " + name;
        if (columns > 1 && line.size() >= static_cast<size_t>(columns)) {
            line.resize(static_cast<size_t>(columns) - 1);
        }
        return line;
    }

    void redraw_all() {
        std::string block;
        for (const std::string& l : lines_) {
            block += l + "\033[K\n";
        }
        std::fputs(block.c_str(), stdout);
        stale_ = false;
    }

    const Context& ctx_;
    std::vector<int> slots_;
    std::mutex lock_;
    std::vector<std::string> lines_;  // guarded by lock_
    std::vector<int> totals_;
    bool stale_ = false;  // guarded by lock_
};

// What the pull is to do before any image is asked for: the directory (made, and writable), and
// each camera's range of images. A camera whose count could not be read is reported at once and
// keeps its place in the document.
struct PullPlan {
    std::string dir;  // absolute
    std::unique_ptr<Saver> saver;
    std::vector<Job> jobs;
    std::vector<std::pair<int, Json>> entries;  // each camera's part of the document
    int total = 0;                              // images in all ranges
    const PullOptions* options = nullptr;       // what the command line asked
};

// The range asked for, in words: "images 2 to 6", "images from 5 on".
std::string asked_range(const PullOptions& a, int first, int last) {
    if (!a.to && !a.count) {
        return "images from " + std::to_string(first) + " on";
    }
    return first == last ? "image " + std::to_string(first)
                         : "images " + std::to_string(first) + " to " + std::to_string(last);
}

PullPlan plan_pull(Context& ctx, const PullOptions& a) {
    const std::vector<int> slots = ctx.slots(a.slot);
    const int first = a.from.value_or(1);
    if (a.to && a.count) {
        throw Failure(kExitUsage, "--to " + std::to_string(*a.to) + " and --count " +
                                      std::to_string(*a.count) +
                                      " both say where the range ends: give one of them");
    }
    if (a.count && *a.count == 0) {
        throw Failure(kExitUsage, "--count 0 asks for no image");
    }
    if (a.to && *a.to < first) {
        throw Failure(kExitUsage, "--to " + std::to_string(*a.to) + " comes before --from " +
                                      std::to_string(first));
    }
    PullPlan plan;
    plan.options = &a;
    plan.dir = absolute_dir(a.dir);
    make_writable_dir(plan.dir);
    plan.saver = std::make_unique<Saver>(ctx, a.save, plan.dir,
                                         a.folder_per_camera || names_several(a.slot));
    const bool one_image = (a.count && *a.count == 1) || (a.to && *a.to == first);
    plan.saver->check_pattern(slots.size(), !one_image);  // before anything is asked
    for (int slot : slots) {
        const std::string who = "slot " + std::to_string(slot);
        Job job;
        job.slot = slot;
        job.first = first;
        // The camera's count bounds every range: a camera sends its images over and over.
        int n = 0;
        const int r = usb_cam_get_img_cnt(slot, &n);
        if (r != 0) {
            const LibraryFailure f = library_failure(Api::Exchange, r);
            ctx.fail(who + ": image count", f);
            plan.entries.emplace_back(
                slot, Json::object().set("slot", slot).set("pulled", 0).set("error", f.message));
            continue;
        }
        long long asked_last = n;
        if (a.to) {
            asked_last = *a.to;
        } else if (a.count) {
            asked_last = std::min<long long>(first - 1 + *a.count, USB_CAM_DIR_MAX_ENTRIES);
        }
        job.holds = n;
        job.asked = asked_last >= first ? static_cast<int>(asked_last - first + 1) : 0;
        job.last = static_cast<int>(std::min<long long>(asked_last, n));
        if (asked_last > n || (a.from && first > n)) {
            // Past the end: what there is is pulled, and the command fails with the count.
            job.error = who + ": " + asked_range(a, first, static_cast<int>(asked_last)) +
                        " asked for, the camera holds " + std::to_string(n);
            ctx.fail(kExitFailed, job.error);
        } else if (job.range() == 0) {
            ctx.say(who + ": no images to pull (the camera holds " + std::to_string(n) + ")");
        }
        plan.total += job.range();
        plan.jobs.push_back(job);
    }
    return plan;
}

// What the downloads came to, over all cameras.
struct PullTotals {
    int done = 0;  // images of the ranges that arrived
    int written = 0;
    int same = 0;
    int kept = 0;
    int collided = 0;
    int cameras = 0;  // cameras whose downloads were begun
    uint64_t bytes = 0;
    bool interrupted = false;
    double seconds = 0;
};

// Where one thread's downloads are counted and shown: the whole run's counts and one progress
// line (serial), or one camera's (a thread per camera, the totals added up after).
struct Lane {
    PullTotals t;
    int seq_base = 0;  // the images of the ranges before this lane's (a thread per camera)
    std::function<void(int slot, int done, uint64_t bytes, const std::string& name,
                       const std::string& status)>
        show;
    std::function<void()> finish;              // a message follows
    const std::atomic<bool>* ended = nullptr;  // another camera's host failure ended the run
    const PullOptions* options = nullptr;      // its on_saved, when given
};

// One image of the range saved, and counted. False when a host file or a hook failed: the run
// ends.
bool save_image(Context& ctx, Job& job, Saver& saver, const Download& image, int index,
                Lane& lane) {
    PullTotals& t = lane.t;
    try {
        const Saver::Saved s = saver.save(job.slot, image, lane.seq_base + t.done);
        const std::string name = split_path(s.path).base;
        switch (s.outcome) {
            case Saver::Outcome::Written:
                ++job.written;
                ++t.written;
                job.bytes += s.bytes;
                t.bytes += s.bytes;
                if (s.verified) {
                    job.written_indices.push_back(index);
                }
                break;
            case Saver::Outcome::Same:
                ++job.same;
                ++t.same;
                break;
            case Saver::Outcome::Kept:
                ++job.kept;
                ++t.kept;
                break;
            case Saver::Outcome::Collided:
                ++job.collided;
                ++t.collided;
                break;
        }
        job.files.push(Json::object()
                           .set("name", name)
                           .set("path", s.path)
                           .set("camera_name", image.camera_name)
                           .set("bytes", s.bytes)
                           .set("status", Saver::status_word(s.outcome))
                           .set("skipped", s.outcome != Saver::Outcome::Written));
        if (lane.options != nullptr && lane.options->on_saved) {
            const bool package = lane.options->save.mode == "package";
            lane.options->on_saved(job.slot, image, s, package ? image.package : image.image,
                                   package ? image.package_size : image.image_size);
        }
        lane.show(job.slot, t.done, t.bytes, name,
                  file_status(s.outcome, s.bytes, saver.skip_existing()));
        if (s.stop) {
            lane.finish();
            ctx.fail(s.stop_code, s.stop_message);
            job.error = s.stop_message;
            return false;
        }
    } catch (const Failure& e) {
        lane.finish();  // the message starts on a line of its own
        ctx.fail(e.code(), e.what());
        job.error = e.what();
        return false;
    }
    return true;
}

enum class JobEnd { Done, Interrupted, Stopped };

// One camera's range: the images before it read past, the rest saved. Stopped: a host file or a
// hook failed, and the run ends.
JobEnd pull_job(Context& ctx, Job& job, Saver& saver, std::vector<unsigned char>& buf, Lane& lane) {
    PullTotals& t = lane.t;
    const std::string who = "slot " + std::to_string(job.slot);
    job.reached = true;
    ++t.cameras;
    for (int index = 1; index <= job.last; ++index) {
        if (StopOnCtrlC::requested()) {
            return JobEnd::Interrupted;
        }
        if (lane.ended != nullptr && lane.ended->load()) {
            return JobEnd::Stopped;
        }
        const Fetched f = fetch_next(job.slot, buf);
        if (f.result < 0 || (f.result == 0 && !f.error.message.empty())) {
            lane.finish();
            const LibraryFailure e =
                f.result < 0
                    ? f.error
                    : LibraryFailure{kExitFailed, with_reason("the camera sent no usable answer",
                                                              f.error.message)};
            ctx.fail(who + ": image " + std::to_string(index), e);
            job.error = e.message;
            return JobEnd::Done;
        }
        if (f.result == 0) {
            break;  // the camera has nothing more to send
        }
        if (index < job.first) {
            continue;  // before the range: read past
        }
        ++job.pulled;
        ++t.done;
        if (!save_image(ctx, job, saver, f.image, index, lane)) {
            return JobEnd::Stopped;
        }
    }
    if (job.pulled < job.range() && job.error.empty()) {
        lane.finish();
        const std::string said = who + ": the camera sent " + std::to_string(job.pulled) + " of " +
                                 std::to_string(job.range()) + " images";
        ctx.fail(kExitFailed, said);
        job.error = said;
    }
    return JobEnd::Done;
}

// Camera after camera until Ctrl-C or a host failure stops them.
PullTotals pull_in_turn(Context& ctx, PullPlan& plan) {
    std::vector<unsigned char> buf(USB_CAM_DATA_CAPACITY);
    Progress progress(ctx, plan.total);
    Lane lane;
    lane.options = plan.options;
    lane.show = [&](int slot, int done, uint64_t bytes, const std::string& name,
                    const std::string& status) { progress.image(slot, done, bytes, name, status); };
    lane.finish = [&] { progress.finish(); };
    for (Job& job : plan.jobs) {
        const JobEnd end = pull_job(ctx, job, *plan.saver, buf, lane);
        if (end != JobEnd::Done) {
            lane.t.interrupted = end == JobEnd::Interrupted;
            break;
        }
    }
    progress.finish();
    return lane.t;
}

// One thread per camera, each with its own buffer, counts and progress line, until Ctrl-C or a
// host failure on any of them ends them all; the counts added up in slot order after.
PullTotals pull_together(Context& ctx, PullPlan& plan) {
    std::vector<int> slots;
    std::vector<int> ranges;
    for (const Job& job : plan.jobs) {
        slots.push_back(job.slot);
        ranges.push_back(job.range());
    }
    CameraLines lines(ctx, slots, ranges);
    std::atomic<bool> ended{false};
    std::vector<Lane> lanes(plan.jobs.size());
    std::vector<JobEnd> ends(plan.jobs.size(), JobEnd::Done);
    std::vector<std::thread> threads;
    int base = 0;
    for (size_t i = 0; i < plan.jobs.size(); ++i) {
        Lane& lane = lanes[i];
        lane.options = plan.options;
        lane.seq_base = base;  // the numbers a serial pull of full ranges gives
        base += ranges[i];
        lane.show = [&lines, i](int, int done, uint64_t bytes, const std::string& name,
                                const std::string& status) {
            lines.image(i, done, bytes, name, status);
        };
        lane.finish = [&lines] { lines.finish(); };
        lane.ended = &ended;
        threads.emplace_back([&ctx, &plan, &lane, &ends, &ended, i] {
            std::vector<unsigned char> buf(USB_CAM_DATA_CAPACITY);
            ends[i] = pull_job(ctx, plan.jobs[i], *plan.saver, buf, lane);
            if (ends[i] == JobEnd::Stopped) {
                ended = true;
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    PullTotals t;
    for (size_t i = 0; i < lanes.size(); ++i) {
        const PullTotals& l = lanes[i].t;
        t.done += l.done;
        t.written += l.written;
        t.same += l.same;
        t.kept += l.kept;
        t.collided += l.collided;
        t.cameras += l.cameras;
        t.bytes += l.bytes;
        t.interrupted = t.interrupted || ends[i] == JobEnd::Interrupted;
    }
    return t;
}

// The downloads (one thread per camera when the library runs them apart); then, with
// --delete-after, each camera loses the images whose files are safely written.
PullTotals run_pull(Context& ctx, const PullOptions& a, PullPlan& plan) {
    StopOnCtrlC stop("\nstopping after this image (Ctrl-C again to quit at once)\n");
    const auto started = std::chrono::steady_clock::now();
    PullTotals t =
        ctx.per_camera && plan.jobs.size() > 1 ? pull_together(ctx, plan) : pull_in_turn(ctx, plan);
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (Job& job : plan.jobs) {
        if (a.save.delete_after && !job.written_indices.empty()) {
            job.cleaned = clean_written(ctx, job.slot, job.written_indices);
            ctx.say("slot " + std::to_string(job.slot) + ": cleaned " +
                    std::to_string(job.cleaned) + (job.cleaned == 1 ? " image" : " images") +
                    " from the camera");
        }
    }
    return t;
}

// The summary line, and the document: each camera in slot order.
int report_pull(Context& ctx, const PullOptions& a, PullPlan& plan, const PullTotals& t) {
    char line[512];
    // The cameras whose downloads were begun: a run stopped early names only those.
    std::string from = std::to_string(t.cameras) + " cameras";
    for (const Job& job : plan.jobs) {
        if (t.cameras == 1 && job.reached) {
            from = "slot " + std::to_string(job.slot);
        }
    }
    std::snprintf(line, sizeof line, "pulled %d %s (%s) from %s into %s in %.2f s", t.written,
                  t.written == 1 ? "image" : "images", human_bytes(t.bytes).c_str(), from.c_str(),
                  a.dir.c_str(), t.seconds);
    // Every image that arrived is one of these: the totals add up.
    ctx.say(std::string(line) + other_outcomes(t.same, t.kept, t.collided));

    for (Job& job : plan.jobs) {
        Json cam = Json::object()
                       .set("slot", job.slot)
                       .set("requested", job.asked)
                       .set("holds", job.holds);
        set_outcomes(cam, job)
            .set("cleaned", job.cleaned)
            .set("bytes", job.bytes)
            .set("files", std::move(job.files));
        if (!job.error.empty()) {
            cam.set("error", job.error);
        }
        plan.entries.emplace_back(job.slot, std::move(cam));
    }
    std::stable_sort(plan.entries.begin(), plan.entries.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    Json cams = Json::array();
    for (auto& e : plan.entries) {
        cams.push(std::move(e.second));
    }
    ctx.doc.set("dir", plan.dir).set("mode", a.save.mode).set("cameras", cams);
    set_outcomes(ctx.doc, t)
        .set("bytes", t.bytes)
        .set("seconds", t.seconds)
        .set("interrupted", t.interrupted);
    if (t.interrupted) {
        ctx.fail(kExitInterrupted, "interrupted: pulled " + std::to_string(t.done) + " of " +
                                       std::to_string(plan.total) + " images");
    }
    return ctx.status();
}

int header(Context& ctx, const std::vector<std::string>& paths) {
    Json files = Json::array();
    for (const std::string& path : paths) {
        const std::vector<unsigned char> bytes = read_host_file(path, USB_CAM_PACKAGE_HEADER_SIZE);
        if (bytes.size() < static_cast<size_t>(USB_CAM_PACKAGE_HEADER_SIZE)) {
            ctx.fail(kExitHostFile, path + ": " + std::to_string(bytes.size()) +
                                        " bytes, shorter than a package header (" +
                                        std::to_string(USB_CAM_PACKAGE_HEADER_SIZE) + ")");
            continue;
        }
        Json entry = Json::object().set("file", path);
        if (!(bytes[0] == 0xCB && bytes[1] == 0xCB && bytes[2] == 0xCB && bytes[3] == 0xCB)) {
            // a file that is not what it must be, as for upgrade: the host file is at fault
            ctx.fail(kExitHostFile, path + ": not an image package (no CB CB CB CB magic)");
            files.push(entry.set("package", false));
            continue;
        }
        int hdr = 0;
        int img = 0;
        char name[USB_CAM_NAME_SIZE] = {};
        usb_cam_parse_img_header(bytes.data(), &hdr, &img, name);
        name[sizeof name - 1] = '\0';
        ctx.say(path + ": header " + std::to_string(hdr) + " bytes, image " + std::to_string(img) +
                " bytes, name " + name);
        files.push(entry.set("package", true)
                       .set("header_size", hdr)
                       .set("image_size", img)
                       .set("name", name));
    }
    ctx.doc.set("files", files);
    return ctx.status();
}

}  // namespace

int pull(Context& ctx, const PullOptions& a) {
    PullPlan plan = plan_pull(ctx, a);
    const PullTotals totals = run_pull(ctx, a, plan);
    return report_pull(ctx, a, plan, totals);
}

std::string other_outcomes(int same, int kept, int collided) {
    std::string rest;
    const std::pair<int, const char*> others[] = {{same, " already there (the same)"},
                                                  {kept, " kept (a different file there)"},
                                                  {collided, " not saved (names collide)"}};
    for (const auto& [n, what] : others) {
        if (n > 0) {
            rest += "; " + std::to_string(n) + what;
        }
    }
    return rest;
}

void add_pull(CLI::App& app, Context& ctx) {
    auto o = options<PullOptions>();
    CLI::App* sub = add_subcommand(app, ctx, "pull", "Download a camera's images into a directory",
                                   Needs::Camera, [o](Context& c) { return pull(c, *o); });
    add_slots(sub, o->slot, Slots::Several);
    sub->add_option("dir", o->dir,
                    "Host directory (created if missing; with several slots, one "
                    "slotN folder per camera)")
        ->required();
    sub->add_option("-n,--count", o->count, "Images to pull (default: the camera's image count)")
        ->check(count_arg());
    sub->add_option("--from", o->from, "The first image to pull (1-based, in the camera's order)")
        ->check(image_number());
    sub->add_option("--to", o->to, "The last image to pull")->check(image_number());
    add_serial_flag(sub, ctx, o->serial,
                    "One camera after another through the serial library (by default each camera "
                    "downloads on its own thread)");
    add_save_options(sub, o->save);
}

void add_header(CLI::App& app, Context& ctx) {
    auto files = options<std::vector<std::string>>();
    CLI::App* sub =
        add_subcommand(app, ctx, "header", "Read the header of saved image packages (no camera)",
                       Needs::Nothing, [files](Context& c) { return header(c, *files); });
    sub->add_option("files", *files, "Package files (from pull --as package)")->required();
}

}  // namespace usbcam
