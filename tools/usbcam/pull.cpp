// The pull family. pull: every stored image of a camera into a host directory; header: a saved
// package's header.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "commands.h"
#include "host_files.h"
#include "interrupt.h"
#include "saving.h"
#include "subcommands.h"
#include "usb_cam.h"

namespace usbcam {
namespace {

struct Job {
    int slot = 0;
    int first = 1;   // the first image of the range, 1-based in the camera's order
    int last = 0;    // the last one; the downloads before `first` are read past, not saved
    int pulled = 0;  // images of the range that arrived
    int written = 0;
    int skipped = 0;
    uint64_t bytes = 0;
    Json files = Json::array();
    std::vector<int> written_indices;
    std::string error;
    int range() const { return last >= first ? last - first + 1 : 0; }
};

// In place on a terminal, a line per image otherwise, nothing for JSON.
class Progress {
  public:
    Progress(const Context& ctx, int total) : ctx_(ctx), total_(total) {}

    void image(int slot, int done, uint64_t bytes, const std::string& name, uint64_t size,
               bool skipped) {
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
            ctx_.say("slot " + std::to_string(slot) + ": " + count + " " + name +
                     (skipped ? " (already there, skipped)" : " (" + human_bytes(size) + ")"));
        }
    }

    void finish() {
        if (drawn_) {
            std::fputs("\n", stdout);
            drawn_ = false;
        }
    }

  private:
    const Context& ctx_;
    int total_;
    bool drawn_ = false;
};

struct PullOptions {
    std::string slot;
    std::string dir;
    std::optional<long long> count;
    std::optional<int> from;
    std::optional<int> to;
    SaveOptions save;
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
};

PullPlan plan_pull(Context& ctx, const PullOptions& a) {
    const std::vector<int> slots = ctx.slots(a.slot);
    const int first = a.from.value_or(1);
    if (a.to && *a.to < first) {
        throw Failure(kExitUsage, "--to " + std::to_string(*a.to) + " comes before --from " +
                                      std::to_string(first));
    }
    PullPlan plan;
    plan.dir = absolute_dir(a.dir);
    make_writable_dir(plan.dir);
    plan.saver = std::make_unique<Saver>(ctx, a.save, plan.dir, names_several(a.slot));
    for (int slot : slots) {
        Job job;
        job.slot = slot;
        job.first = first;
        if (a.to) {
            job.last = *a.to;
        } else if (a.count) {
            job.last = static_cast<int>(
                std::min<long long>(first - 1 + *a.count, USB_CAM_DIR_MAX_ENTRIES));
        } else {
            int n = 0;
            const int r = usb_cam_get_img_cnt(slot, &n);
            if (r != 0) {
                const LibraryFailure f = library_failure(Api::Exchange, r);
                ctx.fail("slot " + std::to_string(slot) + ": image count", f);
                plan.entries.emplace_back(
                    slot,
                    Json::object().set("slot", slot).set("pulled", 0).set("error", f.message));
                continue;
            }
            job.last = n;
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
    int skipped = 0;
    uint64_t bytes = 0;
    bool interrupted = false;
    double seconds = 0;
};

// One image of the range saved, and counted. False when a host file or a hook failed: the run
// ends.
bool save_image(Context& ctx, Job& job, Saver& saver, const Download& image, int index,
                Progress& progress, PullTotals& t) {
    try {
        const Saver::Saved s = saver.save(job.slot, image, t.done);
        const std::string name = split_path(s.path).base;
        const bool skip = s.outcome != Saver::Outcome::Written;
        if (s.outcome == Saver::Outcome::Written) {
            ++job.written;
            ++t.written;
            job.bytes += s.bytes;
            t.bytes += s.bytes;
            job.written_indices.push_back(index);
        } else if (s.outcome == Saver::Outcome::Skipped) {
            ++job.skipped;
            ++t.skipped;
        }
        job.files.push(Json::object()
                           .set("name", name)
                           .set("path", s.path)
                           .set("camera_name", image.camera_name)
                           .set("bytes", s.bytes)
                           .set("skipped", skip));
        progress.image(job.slot, t.done, t.bytes, name, s.bytes, skip);
        return true;
    } catch (const Failure& e) {
        progress.finish();  // the message starts on a line of its own
        ctx.fail(e.code(), e.what());
        job.error = e.what();
        return false;
    }
}

enum class JobEnd { Done, Interrupted, Stopped };

// One camera's range: the images before it read past, the rest saved. Stopped: a host file or a
// hook failed, and the run ends.
JobEnd pull_job(Context& ctx, Job& job, Saver& saver, std::vector<unsigned char>& buf,
                Progress& progress, PullTotals& t) {
    const std::string who = "slot " + std::to_string(job.slot);
    for (int index = 1; index <= job.last; ++index) {
        if (StopOnCtrlC::requested()) {
            return JobEnd::Interrupted;
        }
        const Fetched f = fetch_next(job.slot, buf);
        if (f.result < 0 || (f.result == 0 && !f.error.message.empty())) {
            progress.finish();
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
        if (!save_image(ctx, job, saver, f.image, index, progress, t)) {
            return JobEnd::Stopped;
        }
    }
    if (job.pulled < job.range()) {
        progress.finish();
        const std::string said = who + ": the camera sent " + std::to_string(job.pulled) + " of " +
                                 std::to_string(job.range()) + " images";
        ctx.fail(kExitFailed, said);
        job.error = said;
    }
    return JobEnd::Done;
}

// The downloads, camera after camera until Ctrl-C or a host failure stops them; then, with
// --delete-after, each camera loses the images whose files are safely written.
PullTotals run_pull(Context& ctx, const PullOptions& a, PullPlan& plan) {
    std::vector<unsigned char> buf(USB_CAM_DATA_CAPACITY);
    StopOnCtrlC stop("\nstopping after this image (Ctrl-C again to quit at once)\n");
    Progress progress(ctx, plan.total);
    const auto started = std::chrono::steady_clock::now();
    PullTotals t;
    for (Job& job : plan.jobs) {
        const JobEnd end = pull_job(ctx, job, *plan.saver, buf, progress, t);
        if (end != JobEnd::Done) {
            t.interrupted = end == JobEnd::Interrupted;
            break;
        }
    }
    progress.finish();
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (Job& job : plan.jobs) {
        if (a.save.delete_after && !job.written_indices.empty()) {
            const int cleaned = clean_written(ctx, job.slot, job.written_indices);
            ctx.say("slot " + std::to_string(job.slot) + ": cleaned " + std::to_string(cleaned) +
                    (cleaned == 1 ? " image" : " images") + " from the camera");
        }
    }
    return t;
}

// The summary line, and the document: each camera in slot order.
int report_pull(Context& ctx, const PullOptions& a, PullPlan& plan, const PullTotals& t) {
    char line[512];
    const std::string from = plan.jobs.size() == 1
                                 ? "slot " + std::to_string(plan.jobs.front().slot)
                                 : std::to_string(plan.jobs.size()) + " cameras";
    std::snprintf(line, sizeof line, "pulled %d %s (%s) from %s into %s in %.2f s", t.written,
                  t.written == 1 ? "image" : "images", human_bytes(t.bytes).c_str(), from.c_str(),
                  a.dir.c_str(), t.seconds);
    ctx.say(std::string(line) +
            (t.skipped > 0 ? "; " + std::to_string(t.skipped) + " already there, skipped" : ""));

    for (Job& job : plan.jobs) {
        Json cam = Json::object()
                       .set("slot", job.slot)
                       .set("requested", job.range())
                       .set("pulled", job.written)
                       .set("skipped", job.skipped)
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
    ctx.doc.set("dir", plan.dir)
        .set("mode", a.save.mode)
        .set("cameras", cams)
        .set("pulled", t.written)
        .set("skipped", t.skipped)
        .set("bytes", t.bytes)
        .set("seconds", t.seconds)
        .set("interrupted", t.interrupted);
    if (t.interrupted) {
        ctx.fail(kExitInterrupted, "interrupted: pulled " + std::to_string(t.done) + " of " +
                                       std::to_string(plan.total) + " images");
    }
    return ctx.status();
}

int pull(Context& ctx, const PullOptions& a) {
    PullPlan plan = plan_pull(ctx, a);
    const PullTotals totals = run_pull(ctx, a, plan);
    return report_pull(ctx, a, plan, totals);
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
            ctx.fail(kExitFailed, path + ": not an image package (no CB CB CB CB magic)");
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
