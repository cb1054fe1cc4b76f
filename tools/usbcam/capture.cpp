// The capture family (the capture row's own options). capture: every camera named fired at
// once (usb_cam_capture_slots), each one's offset and the spread told; --serial sends the
// row's own command to one camera after another. capture --download: trigger every camera
// named at once (usb_cam_capture_slots: every request out before any reply is awaited; with
// --serial one usb_cam_set_capture after another), then fetch each camera's new images; with
// --interval and --frames, a time-lapse of it.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "commands.h"
#include "host_files.h"
#include "interrupt.h"
#include "saving.h"
#include "subcommands.h"
#include "usb_cam.h"

namespace usbcam {
namespace {

using Clock = std::chrono::steady_clock;

std::string slot_name(int slot) {
    return "slot " + std::to_string(slot);
}

// What the run knows of one camera: the place in its order of the image it sends next (it
// starts at the first after the scan, and wraps after the last), and the names it held before
// a trigger, so no old image is ever saved as a new one.
struct Camera {
    int slot = 0;
    int next = 0;  // 0-based
    int count = 0;
    bool failed = false;
    std::set<std::string> old_names;
    std::vector<unsigned char> buf;  // its own, when the cameras download on threads of their own
};

std::string wall_time(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    const std::tm tm = local_time(secs);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) % 1000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms.count()));
    return buf;
}

struct CaptureOptions {
    std::string slot;
    std::string download;  // --download DIR
    std::optional<double> interval;
    std::optional<int> frames;
    bool serial = false;  // --serial: one usb_cam_set_capture after another
    std::string at;       // --at TIME: the plain capture armed for that instant
    SaveOptions save;
};

class Rig {
  public:
    Rig(Context& ctx, const CaptureOptions& a, const std::vector<int>& slots)
        : ctx_(ctx), a_(a), buf_(a.download.empty() ? 0 : USB_CAM_DATA_CAPACITY) {
        for (int slot : slots) {
            Camera c;
            c.slot = slot;
            cams_.push_back(c);
        }
        if (!a.download.empty()) {
            dir_ = absolute_dir(a.download);
            make_writable_dir(dir_);
            saver_ = std::make_unique<Saver>(ctx, a.save, dir_, names_several(a.slot));
            // Before any camera is triggered; a time-lapse brings each camera several images.
            saver_->check_pattern(slots.size(), a.interval.has_value() && a.frames.value_or(1) > 1);
        }
    }

    // One frame: counts, triggers, new images. False when the run is to stop (a host file or a
    // hook failed).
    bool frame(int number, Json& frames) {
        Json entry = Json::object().set("frame", number);
        for (Camera& c : cams_) {
            if (c.failed || saver_ == nullptr) {
                continue;
            }
            const int r = usb_cam_get_img_cnt(c.slot, &c.count);
            if (r != 0) {
                ctx_.fail(slot_name(c.slot) + ": image count", library_failure(Api::Exchange, r));
                c.failed = true;
            }
        }
        // The triggers: all at once, or back to back with --serial.
        std::vector<std::pair<Camera*, Clock::time_point>> fired;
        std::vector<std::chrono::system_clock::time_point> wall;
        if (a_.serial) {
            trigger_in_turn(fired, wall);
        } else {
            trigger_together(fired, wall);
        }
        Json triggers = Json::array();
        if (!fired.empty()) {
            const auto t0 = fired.front().second;
            const double spread =
                std::chrono::duration<double>(fired.back().second - t0).count() * 1000.0;
            std::string line =
                (a_.interval ? "frame " + std::to_string(number) + ": " : "") + "triggered";
            for (size_t i = 0; i < fired.size(); ++i) {
                const double off =
                    std::chrono::duration<double>(fired[i].second - t0).count() * 1000.0;
                char cell[64];
                std::snprintf(cell, sizeof cell, "%s slot %d at %s (+%.1f ms)", i == 0 ? "" : ",",
                              fired[i].first->slot, wall_time(wall[i]).c_str(), off);
                line += cell;
                triggers.push(Json::object()
                                  .set("slot", fired[i].first->slot)
                                  .set("time", wall_time(wall[i]))
                                  .set("offset_ms", off));
            }
            char tail[64];
            std::snprintf(tail, sizeof tail, "; spread %.1f ms", spread);
            ctx_.say(line + tail);
            entry.set("spread_ms", spread);
            spreads_.push_back(spread);
        }
        entry.set("triggers", triggers);
        bool go_on = true;
        if (saver_ != nullptr) {
            std::vector<std::vector<Json>> each(fired.size());
            if (ctx_.per_camera && fired.size() > 1) {
                go_on = download_together(fired, each);
            } else {
                for (size_t i = 0; i < fired.size() && go_on; ++i) {
                    go_on = download_new(*fired[i].first, each[i], buf_);
                }
            }
            Json files = Json::array();
            for (std::vector<Json>& cam : each) {  // slot order
                for (Json& f : cam) {
                    files.push(std::move(f));
                }
            }
            entry.set("files", files);
        }
        frames.push(entry);
        return go_on;
    }

    int saved() const { return saved_; }
    int cleaned() const { return cleaned_; }
    uint64_t bytes() const { return bytes_; }
    const std::string& dir() const { return dir_; }
    const std::vector<double>& spreads() const { return spreads_; }

  private:
    void capture_failed(Camera& c, int r) {
        ctx_.fail(slot_name(c.slot) + ": capture", library_failure(Api::Exchange, r));
        c.failed = !a_.interval.has_value();  // a time-lapse tries again next frame
    }

    // One usb_cam_capture_slots for every camera still in the run; each camera's moment is when
    // its request completed (its offset from the first).
    void trigger_together(std::vector<std::pair<Camera*, Clock::time_point>>& fired,
                          std::vector<std::chrono::system_clock::time_point>& wall) {
        std::vector<Camera*> live;
        std::vector<int> slots;
        for (Camera& c : cams_) {
            if (!c.failed) {
                live.push_back(&c);
                slots.push_back(c.slot);
            }
        }
        if (slots.empty()) {
            return;
        }
        std::vector<int> results(slots.size(), -99);
        std::vector<usb_cam_int64> sent(slots.size(), -1);
        const auto at = Clock::now();
        const auto wall_at = std::chrono::system_clock::now();
        usb_cam_capture_slots(slots.data(), static_cast<int>(slots.size()), results.data(),
                              sent.data());
        for (size_t i = 0; i < live.size(); ++i) {
            if (results[i] != 0) {
                capture_failed(*live[i], results[i]);
                continue;
            }
            const std::chrono::microseconds off(sent[i] < 0 ? 0 : sent[i]);
            fired.emplace_back(live[i], at + off);
            wall.push_back(wall_at + off);
        }
    }

    // One usb_cam_set_capture after another: nothing else runs between them.
    void trigger_in_turn(std::vector<std::pair<Camera*, Clock::time_point>>& fired,
                         std::vector<std::chrono::system_clock::time_point>& wall) {
        for (Camera& c : cams_) {
            if (c.failed) {
                continue;
            }
            const auto at = Clock::now();
            const auto wall_at = std::chrono::system_clock::now();
            const int r = usb_cam_set_capture(c.slot);
            if (r != 0) {
                capture_failed(c, r);
                continue;
            }
            fired.emplace_back(&c, at);
            wall.push_back(wall_at);
        }
    }

    // One thread per camera fired, each with its own buffer and its own list of files. False
    // when the run is to stop (a camera's host file or hook failed; the others end after the
    // image they are saving).
    bool download_together(const std::vector<std::pair<Camera*, Clock::time_point>>& fired,
                           std::vector<std::vector<Json>>& each) {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < fired.size(); ++i) {
            Camera& c = *fired[i].first;
            if (c.buf.empty()) {
                c.buf.resize(USB_CAM_DATA_CAPACITY);
            }
            threads.emplace_back([this, &c, &each, i] {
                if (!download_new(c, each[i], c.buf)) {
                    stopped_ = true;
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        return !stopped_;
    }

    // Reads past the images the camera held before the trigger (their names noted), then saves
    // the ones after them. False when the run is to stop.
    bool download_new(Camera& c, std::vector<Json>& files, std::vector<unsigned char>& buf) {
        const std::string who = slot_name(c.slot);
        int after = 0;
        if (usb_cam_get_img_cnt(c.slot, &after) != 0 || after <= c.count) {
            ctx_.fail(kExitFailed, with_reason(who + ": the capture added no image to the camera",
                                               library_reason()));
            return true;
        }
        const int before = c.count;
        std::vector<int> written;
        // The images at places before..after-1 are new; the camera sends from c.next on.
        int skip = before >= c.next ? before - c.next : after - c.next + before;
        for (int i = 0; i < skip + (after - before); ++i) {
            if (stopped_) {
                return false;  // another camera's host file or hook failed
            }
            const Fetched f = fetch_next(c.slot, buf);
            if (f.result <= 0) {
                const LibraryFailure e =
                    f.result < 0 ? f.error
                                 : LibraryFailure{kExitFailed,
                                                  with_reason("the camera sent no usable answer",
                                                              f.error.message)};
                ctx_.fail(who + ": new image", e);
                return true;
            }
            const int place = c.next;
            c.next = (c.next + 1) % after;
            if (i < skip) {
                c.old_names.insert(f.image.camera_name);
                continue;
            }
            if (c.old_names.count(f.image.camera_name) != 0) {
                ctx_.fail(kExitFailed, who + ": the camera sent " + f.image.camera_name +
                                           ", an image it held before the trigger; not saved");
                continue;
            }
            c.old_names.insert(f.image.camera_name);
            try {
                const Saver::Saved s = saver_->save(c.slot, f.image, ++seq_);
                if (s.outcome == Saver::Outcome::Written) {
                    const std::lock_guard<std::mutex> hold(counts_);
                    ++saved_;
                    bytes_ += s.bytes;
                    if (s.verified) {
                        written.push_back(place + 1);
                    }
                }
                // The path as the command line gave the directory.
                const std::string shown = a_.download + s.path.substr(dir_.size());
                const std::string image = who + ": " + f.image.camera_name;
                switch (s.outcome) {
                    case Saver::Outcome::Written:
                        ctx_.say(image + " saved to " + shown + " (" + human_bytes(s.bytes) + ")");
                        break;
                    case Saver::Outcome::Same:
                        ctx_.say(image + " is already there: " + shown + " (the same file)");
                        break;
                    case Saver::Outcome::Kept:
                        ctx_.say(image + " not saved: " + shown + " holds a different file");
                        break;
                    case Saver::Outcome::Collided:
                        ctx_.say(image + " not saved: " + shown + " is a file of this run");
                        break;
                }
                files.push_back(Json::object()
                                    .set("slot", c.slot)
                                    .set("camera_name", f.image.camera_name)
                                    .set("path", s.path)
                                    .set("bytes", s.bytes)
                                    .set("status", Saver::status_word(s.outcome))
                                    .set("skipped", s.outcome != Saver::Outcome::Written));
                if (s.stop) {
                    ctx_.fail(s.stop_code, s.stop_message);
                    return false;
                }
            } catch (const Failure& e) {
                ctx_.fail(e.code(), e.what());
                return false;
            }
        }
        if (a_.save.delete_after && !written.empty()) {
            const int cleaned = clean_written(ctx_, c.slot, written);
            {
                const std::lock_guard<std::mutex> hold(counts_);
                cleaned_ += cleaned;
            }
            ctx_.say(who + ": cleaned " + std::to_string(cleaned) +
                     (cleaned == 1 ? " image" : " images") + " from the camera");
            int n = 0;
            if (usb_cam_get_img_cnt(c.slot, &n) == 0) {
                c.count = n;
                if (c.next >= n) {
                    c.next = 0;
                }
            }
        }
        return true;
    }

    Context& ctx_;
    const CaptureOptions& a_;
    std::vector<Camera> cams_;
    std::vector<unsigned char> buf_;
    std::string dir_;
    std::unique_ptr<Saver> saver_;
    // Numbers the images of the run (%C); with a thread per camera, in the order they arrive.
    std::atomic<int> seq_{0};
    std::atomic<bool> stopped_{false};  // a camera's host file or hook failed
    std::mutex counts_;
    int saved_ = 0;       // guarded by counts_ while the cameras download
    int cleaned_ = 0;     // guarded by counts_ while the cameras download
    uint64_t bytes_ = 0;  // guarded by counts_ while the cameras download
    std::vector<double> spreads_;
};

// What the frames came to.
struct CaptureRun {
    Json frames = Json::array();
    int total = 1;
    int taken = 0;
    int missed = 0;  // intervals passed while a frame was still being taken
    bool interrupted = false;
    double seconds = 0;
};

// The frames, each due at its interval; those passed are missed.
CaptureRun run_capture(const CaptureOptions& a, Rig& rig) {
    CaptureRun run;
    run.total = a.interval ? a.frames.value_or(1) : 1;
    const double interval = a.interval.value_or(0);
    StopOnCtrlC stop("\nstopping after this frame (Ctrl-C again to quit at once)\n");
    const auto started = Clock::now();
    for (int n = 1; n <= run.total; ++n) {
        if (StopOnCtrlC::requested()) {
            run.interrupted = true;
            break;
        }
        ++run.taken;
        if (!rig.frame(n, run.frames) || n == run.total) {
            break;
        }
        // The next frame is due at the next interval not yet begun; those passed are missed.
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        double due = n * interval;
        if (interval > 0 && elapsed > due) {
            const int late = static_cast<int>(std::floor((elapsed - due) / interval)) + 1;
            run.missed += late;
            due += late * interval;
        }
        while (!StopOnCtrlC::requested()) {
            const double left = due - std::chrono::duration<double>(Clock::now() - started).count();
            if (left <= 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.05)));
        }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return run;
}

int report_capture(Context& ctx, const CaptureOptions& a, const Rig& rig, CaptureRun& run) {
    if (a.interval) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "time-lapse: %d of %d frames in %.2f s, one every %.2f s; %d %s missed",
                      run.taken, run.total, run.seconds, *a.interval, run.missed,
                      run.missed == 1 ? "interval" : "intervals");
        ctx.say(line);
    }
    if (!a.download.empty()) {
        ctx.say("saved " + std::to_string(rig.saved()) + (rig.saved() == 1 ? " image" : " images") +
                " (" + human_bytes(rig.bytes()) + ") into " + a.download);
    }
    ctx.doc.set("frames", std::move(run.frames))
        .set("saved", rig.saved())
        .set("cleaned", rig.cleaned())
        .set("seconds", run.seconds);
    if (a.interval) {
        ctx.doc.set("missed_intervals", run.missed);
    }
    if (!a.download.empty()) {
        ctx.doc.set("dir", rig.dir());
    }
    ctx.doc.set("interrupted", run.interrupted);
    if (run.interrupted) {
        ctx.fail(kExitInterrupted, "interrupted after " + std::to_string(run.taken) + " of " +
                                       std::to_string(run.total) + " frames");
    }
    return ctx.status();
}

// A plain capture of the cameras named: one usb_cam_capture_slots, each camera's result as
// usb_cam_set_capture gives it, and each fired camera's offset from the first and the spread.
// With --at, one usb_cam_capture_slots_at: the cameras armed ahead and fired at that instant of
// this computer's clock, each offset from the instant.
int fire_together(Context& ctx, const std::string& slot_arg, const std::string& at_arg) {
    const std::vector<int> slots = ctx.slots(slot_arg);
    std::vector<int> results(slots.size(), -99);
    std::vector<usb_cam_int64> sent(slots.size(), -1);
    const int n = static_cast<int>(slots.size());
    int answered = 0;
    if (at_arg.empty()) {
        answered = usb_cam_capture_slots(slots.data(), n, results.data(), sent.data());
    } else {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const std::optional<int64_t> at = fire_instant(
            at_arg, std::chrono::duration_cast<std::chrono::microseconds>(now).count());
        if (!at) {
            throw Failure(kExitUsage, "capture: '" + at_arg +
                                          "' is not a time (+SECONDS from "
                                          "now, or seconds since the epoch)");
        }
        ctx.doc.set("at_us", *at);
        answered = usb_cam_capture_slots_at(slots.data(), n, results.data(), sent.data(), *at);
    }
    if (answered < 0) {
        const LibraryFailure f = library_failure(Api::Exchange, answered);
        // with --at, the library refuses an instant too far ahead: a usage error
        const bool instant = !at_arg.empty() && answered == USB_CAM_E_ARGUMENT;
        throw Failure(instant ? kExitUsage : f.exit, "capture: " + f.message);
    }
    Json list = Json::array();
    double earliest = 0.0;
    double latest = 0.0;
    bool any = false;
    for (size_t i = 0; i < slots.size(); ++i) {
        const std::string who = slot_name(slots[i]) + ": capture";
        Json entry =
            Json::object().set("slot", slots[i]).set("ok", results[i] == 0).set("code", results[i]);
        if (results[i] == 0) {
            const double off = sent[i] < 0 ? 0.0 : static_cast<double>(sent[i]) / 1000.0;
            char cell[64];
            std::snprintf(cell, sizeof cell, ": done (+%.3f ms)", off);
            ctx.say(who + cell);
            entry.set("offset_ms", off);
            earliest = any ? std::min(earliest, off) : off;
            latest = any ? std::max(latest, off) : off;
            any = true;
        } else {
            const LibraryFailure f = library_failure(Api::Exchange, results[i]);
            ctx.fail(who, f);
            entry.set("error", f.message);
        }
        list.push(entry);
    }
    ctx.doc.set("command", "capture").set("results", list);
    if (any) {
        const double spread = latest - earliest;
        char line[64];
        std::snprintf(line, sizeof line, "spread %.3f ms", spread);
        ctx.say(line);
        ctx.doc.set("spread_ms", spread);
    }
    return ctx.status();
}

int capture(Context& ctx, const CaptureOptions& a) {
    Rig rig(ctx, a, ctx.slots(a.slot));  // the directory made, and the saver set up
    CaptureRun run = run_capture(a, rig);
    return report_capture(ctx, a, rig, run);
}

}  // namespace

RowRun add_capture_options(CLI::App* sub, Context& ctx, const std::string& slot) {
    auto o = options<CaptureOptions>();
    sub->add_option("--download", o->download,
                    "Trigger every camera named first, then download each one's new images into "
                    "DIR")
        ->option_text("DIR");
    auto* interval =
        sub->add_option("--interval", o->interval, "Time-lapse: a capture every SECONDS")
            ->option_text("SECONDS")
            ->check(seconds_arg(0.0, 86400.0));
    sub->add_option("--frames", o->frames, "Time-lapse: this many captures")
        ->check(CLI::Range(1, 1000000))
        ->needs(interval);
    interval->needs("--frames");
    add_serial_flag(
        sub, ctx, o->serial,
        "Trigger the cameras one after another (usb_cam_set_capture each) instead of all at "
        "once, and download them one after another through the serial library");
    sub->add_option("--at", o->at,
                    "Arm the cameras (opened and claimed) and fire them together at TIME of this "
                    "computer's clock: +SECONDS from now, or seconds since the epoch (at most "
                    "60 s ahead); each offset is then from that instant")
        ->option_text("TIME")
        ->excludes("--download")
        ->excludes(interval)
        ->excludes("--serial");
    add_save_options(sub, o->save);
    return [o, &slot](Context& ctx) -> std::optional<int> {
        if (o->download.empty() && !o->interval) {
            if (o->serial) {
                return std::nullopt;  // one usb_cam_set_capture after another: the row's own
            }
            return fire_together(ctx, slot, o->at);
        }
        o->slot = slot;
        return capture(ctx, *o);
    };
}

}  // namespace usbcam
