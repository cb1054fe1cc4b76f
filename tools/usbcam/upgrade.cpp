// upgrade: judge a firmware file against each camera, then push it where it is an upgrade.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <utility>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "protocol/fw_header.h"
#include "host_files.h"
#include "interrupt.h"
#include "subcommands.h"
#include "upgrade.h"
#include "usb_cam.h"

namespace usbcam {
namespace firmware {
namespace {

std::string field_text(const std::vector<unsigned char>& b, size_t off, size_t len) {
    std::string s;
    for (size_t i = off; i < off + len && i < b.size() && b[i] != 0; ++i) {
        s += static_cast<char>(b[i]);
    }
    return s;
}

}  // namespace

// The firmware header the check reads: function number at 16, model at 20, version at 84.
FwHeader parse_header(const std::vector<unsigned char>& b) {
    FwHeader h;
    if (b.size() >= 20) {
        h.func_num = static_cast<int32_t>(
            static_cast<uint32_t>(b[16]) | static_cast<uint32_t>(b[17]) << 8 |
            static_cast<uint32_t>(b[18]) << 16 | static_cast<uint32_t>(b[19]) << 24);
    }
    h.model = field_text(b, 20, 64);
    h.version = field_text(b, 84, 64);
    return h;
}

// Why the start of a file is no firmware header: too short for it, or a model or version field
// that is not printable text. "" for a header that looks right.
std::string why_not_firmware(const std::vector<unsigned char>& b) {
    if (b.size() < static_cast<size_t>(USB_CAM_FW_HEADER_SIZE)) {
        return std::to_string(b.size()) + " bytes, shorter than the " +
               std::to_string(USB_CAM_FW_HEADER_SIZE) + "-byte header";
    }
    const std::pair<const char*, size_t> fields[] = {{"model", 20}, {"version", 84}};
    for (const auto& [what, off] : fields) {
        bool ended = false;
        bool any = false;
        for (size_t i = off; i < off + 64; ++i) {
            if (b[i] == 0) {
                ended = true;
            } else if (ended || b[i] < 0x20 || b[i] >= 0x7F) {
                return std::string("its ") + what + " field is not text";
            } else {
                any = true;
            }
        }
        if (!any) {
            return std::string("its ") + what + " field is empty";
        }
    }
    return "";
}

// A header field for people: printable as it is, else its bytes in hex.
std::string shown(const std::string& field) {
    for (unsigned char c : field) {
        if (c < 0x20 || c >= 0x7F) {
            std::string hex = "0x";
            for (unsigned char h : field.substr(0, 8)) {
                char two[3];
                std::snprintf(two, sizeof two, "%02x", h);
                hex += two;
            }
            return hex + (field.size() > 8 ? "..." : "");
        }
    }
    return field.empty() ? "-" : field;
}

const char* verdict_word(const Judgement& j) {
    return !j.known          ? "unknown"
           : j.verdict == 1  ? "upgrade"
           : j.verdict == -1 ? "downgrade"
                             : "none";
}

// The case a verdict is, from the file's header and the camera's answers, by the rules the
// library judges with (the pure firmware header code both share).
Judgement explain(int verdict, const FwHeader& fw, const std::string& model, int func_num) {
    Judgement j;
    j.known = true;
    j.verdict = verdict;
    if (verdict == 1) {
        j.reason = "newer";
        j.text = "upgrade (the firmware is newer)";
        return j;
    }
    if (verdict == -1) {
        j.reason = "older";
        j.text = "downgrade (the firmware is older)";
        j.forceable = true;
        return j;
    }
    usb_cam::FwHeader hdr{};
    hdr.func_num = fw.func_num;
    std::strncpy(hdr.fw_model, fw.model.c_str(), sizeof hdr.fw_model - 1);
    char cam_model[usb_cam::FW_STR_FIELD] = {};
    std::strncpy(cam_model, model.c_str(), sizeof cam_model - 1);
    switch (usb_cam::fw_check_rules(hdr, cam_model, func_num)) {
        case usb_cam::FwRuleResult::VariantRefused:
            j.reason = "wrong variant";
            j.text = "no upgrade (wrong variant: firmware " + shown(fw.model) +
                     " is not for this camera's function number " + std::to_string(func_num) + ")";
            break;
        case usb_cam::FwRuleResult::ModelMismatch:
            j.reason = "wrong model";
            j.text = "no upgrade (wrong model: the firmware is for " + shown(fw.model) + ")";
            break;
        case usb_cam::FwRuleResult::FuncNumMismatch:
            j.reason = "wrong function number";
            j.text = "no upgrade (wrong function number: the firmware's is " +
                     std::to_string(fw.func_num) + ", the camera's " + std::to_string(func_num) +
                     ")";
            break;
        case usb_cam::FwRuleResult::CompareVersions:
            j.reason = "same version";
            j.text = "no upgrade (the same version)";
            j.forceable = true;
            break;
    }
    return j;
}

CameraCheck check_camera(int slot, const char* dir, const char* name, const FwHeader& fw) {
    CameraCheck c;
    char model[USB_CAM_NAME_SIZE] = {};
    char version[USB_CAM_NAME_SIZE] = {};
    int func_num = 0;
    // The check itself cannot tell a silent camera from an unsuitable file: ask first.
    int r = usb_cam_get_model(slot, model);
    if (r == 0) {
        r = usb_cam_get_dev_ver(slot, version);
    }
    if (r == 0) {
        r = usb_cam_get_cam_type(slot, &func_num);
    }
    model[USB_CAM_NAME_SIZE - 1] = version[USB_CAM_NAME_SIZE - 1] = '\0';
    c.model = model;
    c.version = version;
    if (r != 0) {
        c.error = library_failure(Api::Exchange, r).message;
        return c;
    }
    const int verdict = usb_cam_check_upgrade(slot, dir, name);
    if (verdict == 0 && usb_cam_last_error_code() != USB_CAM_OK) {
        c.error = library_reason();  // a query of the check failed: no verdict
    } else {
        c.judgement = explain(verdict, fw, model, func_num);
    }
    return c;
}

}  // namespace firmware

namespace {

using namespace firmware;

constexpr size_t kFwPathMax = 255;  // the library composes the path in 256 bytes

std::string text_or_dash(const char* s) {
    return s[0] != '\0' ? s : "-";
}

// The chunks of a push of `bytes`: the library sends the file in chunks of USB_CAM_PUSH_CHUNK
// bytes, the last one shorter.
long long chunks_of(long long bytes) {
    return (bytes + USB_CAM_PUSH_CHUNK - 1) / USB_CAM_PUSH_CHUNK;
}

// One push as the progress callback tells it: drawn in place on a terminal, a line every
// quarter otherwise, nothing for JSON; and the second Ctrl-C turned into the callback's stop.
class PushMeter {
  public:
    PushMeter(const Context& ctx, int slot) : ctx_(ctx), slot_(slot) {}
    ~PushMeter() { finish(); }
    PushMeter(const PushMeter&) = delete;
    PushMeter& operator=(const PushMeter&) = delete;

    static int USB_CAM_CALL report(void* self, long long done, long long total) {
        return static_cast<PushMeter*>(self)->on_progress(done, total);
    }

    bool started() const { return total_ >= 0; }  // the header and the name block went out
    long long total() const { return total_ < 0 ? 0 : total_; }
    long long acknowledged() const { return done_; }
    long long chunks() const { return chunks_of(total()); }
    long long chunks_acknowledged() const { return chunks_of(done_); }

    // Ends the line drawn in place, so what follows starts on a line of its own.
    void finish() {
        if (drawn_) {
            write_fd(STDOUT_FILENO, "\n");
            drawn_ = false;
        }
    }

  private:
    int on_progress(long long done, long long total) {
        done_ = done;
        total_ = total;
        draw();
        return StopOnCtrlC::repeated() ? 1 : 0;  // the second Ctrl-C: stop before the next chunk
    }

    void draw() {
        // On a terminal at --debug 2 the library's own progress lines (on stderr) would tear a
        // bar drawn in place: they are on show instead.
        if (ctx_.json || (ctx_.tty && ctx_.debug >= 2)) {
            return;
        }
        const long long percent = total_ > 0 ? done_ * 100 / total_ : 100;  // empty: all sent
        const std::string who = "slot " + std::to_string(slot_);
        const std::string sent = human_bytes(static_cast<uint64_t>(done_));
        if (ctx_.tty) {
            // The bar takes what the counts leave of the line (30 at most, 10 at least): a
            // narrow terminal keeps the counts.
            const std::string counts = " " + std::to_string(percent) + "%  " + sent + " of " +
                                       human_bytes(static_cast<uint64_t>(total_));
            const int columns = terminal_columns(STDOUT_FILENO);
            const int room = columns - 1 - static_cast<int>(who.size() + 1 + counts.size()) - 2;
            const int width = std::max(10, std::min(30, room));
            write_fd(STDOUT_FILENO,
                     in_place(who + " " +
                                  progress_bar(static_cast<uint64_t>(done_),
                                               static_cast<uint64_t>(total_), width) +
                                  counts,
                              columns));
            drawn_ = true;
        } else if (percent > last_line_ && (percent >= next_line_ || percent == 100)) {
            last_line_ = percent;
            next_line_ = percent - percent % 25 + 25;
            ctx_.say(who + ": sent " + std::to_string(percent) + "% (" + sent + ")");
        }
    }

    const Context& ctx_;
    int slot_;
    long long total_ = -1;
    long long done_ = 0;
    bool drawn_ = false;
    long long last_line_ = -1;  // the percentage of the last plain line
    long long next_line_ = 0;   // the next quarter a plain line is due at
};

// What a stopped push left on the camera, for the message that reports it.
std::string camera_state(const PushMeter& p, const std::string& name) {
    if (!p.started()) {
        return "";
    }
    return "; the camera acknowledged " + std::to_string(p.chunks_acknowledged()) + " of " +
           std::to_string(p.chunks()) + " chunks (" +
           human_bytes(static_cast<uint64_t>(p.acknowledged())) + " of " +
           human_bytes(static_cast<uint64_t>(p.total())) + ") and holds an incomplete push of " +
           name;
}

struct UpgradeOptions {
    std::string slot;
    std::string firmware;
    bool check_only = false;
    bool force = false;
};

// The file, read and judged before any camera is asked.
struct UpgradePlan {
    std::vector<int> slots;
    FwHeader fw;
    uint64_t size = 0;
    PathParts parts;  // directory and name apart: the camera stores the file under the name alone
    const char* dir() const { return parts.dir.empty() ? nullptr : parts.dir.c_str(); }
    const char* name() const { return parts.base.c_str(); }
};

UpgradePlan plan_upgrade(Context& ctx, const UpgradeOptions& a) {
    UpgradePlan p;
    p.slots = ctx.slots(a.slot);
    const std::vector<unsigned char> head = read_host_file(a.firmware, USB_CAM_FW_HEADER_SIZE);
    p.fw = parse_header(head);
    struct stat st {};
    p.size = ::stat(a.firmware.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const std::string not_firmware = why_not_firmware(head);
    if (p.size == 0) {
        throw Failure(kExitHostFile, a.firmware + " is empty: there is nothing to push");
    }
    if (!not_firmware.empty() && !a.force) {
        throw Failure(kExitHostFile, a.firmware + " is not a firmware file: " + not_firmware);
    }
    if (a.firmware.size() > kFwPathMax) {
        throw Failure(kExitHostFile, "the firmware path is longer than 255 characters");
    }
    p.parts = split_path(a.firmware);
    ctx.say("firmware " + a.firmware + ": model " + shown(p.fw.model) + ", version " +
            shown(p.fw.version) + ", function number " + std::to_string(p.fw.func_num) + ", " +
            human_bytes(p.size));
    return p;
}

// One camera asked and judged: `entry` holds its model, version and verdict. A camera whose
// model, version or function number did not come, or whose check failed on the way, is verdict
// unknown with the library's reason: reported as a failure, never pushed.
Judgement judge(Context& ctx, const UpgradePlan& p, int slot, Json& entry) {
    const std::string who = "slot " + std::to_string(slot);
    const CameraCheck c = check_camera(slot, p.dir(), p.name(), p.fw);
    const Judgement& j = c.judgement;
    const std::string& error = c.error;
    const char* model = c.model.c_str();
    const char* version = c.version.c_str();
    // The camera as far as it answered.
    const std::string camera =
        model[0] == '\0' ? who
                         : who + ": camera " + text_or_dash(model) + " " + text_or_dash(version);
    entry = Json::object().set("slot", slot).set("model", model).set("version", version);
    if (!j.known) {
        ctx.fail(kExitFailed, camera + ": verdict unknown: " + error);
        entry.set("verdict", "unknown").set("pushed", false).set("error", error);
        return j;
    }
    ctx.say(camera + ": " + j.text);
    entry.set("verdict", verdict_word(j)).set("reason", j.reason).set("pushed", false);
    return j;
}

// The push to one camera, its progress shown; `entry` gets what it came to. The result of
// usb_cam_push_file; `stop_asked` is set when Ctrl-C came during it.
int push(Context& ctx, const UpgradeOptions& a, const UpgradePlan& p, int slot, Json& entry,
         bool& stop_asked) {
    const std::string who = "slot " + std::to_string(slot);
    const auto started = std::chrono::steady_clock::now();
    PushMeter progress(ctx, slot);
    int r = 0;
    {
        // A push cut short leaves the camera mid-transfer: the first Ctrl-C lets it finish,
        // the second stops it cleanly between two chunks.
        StopOnCtrlC stop("\nfinishing the firmware push (Ctrl-C again to abandon it)\n",
                         "\nabandoning the firmware push after this chunk\n");
        r = usb_cam_push_file(slot, p.dir(), p.name(), &PushMeter::report, &progress);
        stop_asked = StopOnCtrlC::requested();
    }
    const LibraryFailure f =
        r == USB_CAM_OK ? LibraryFailure{kExitOk, ""} : library_failure(Api::Push, r, a.firmware);
    progress.finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    entry.set("pushed", r == USB_CAM_OK).set("seconds", seconds);
    if (progress.started()) {
        entry.set("chunks", progress.chunks())
            .set("chunks_acknowledged", progress.chunks_acknowledged());
    }
    if (r == USB_CAM_OK) {
        char line[160];
        std::snprintf(line, sizeof line, "%s: pushed %s (%s) in %.2f s", who.c_str(), p.name(),
                      human_bytes(p.size).c_str(), seconds);
        ctx.say(line);
    } else {
        const std::string error = f.message + camera_state(progress, p.name());
        ctx.fail(f.exit, f.exit == kExitHostFile ? error : who + ": " + error);
        entry.set("error", error);
    }
    return r;
}

// What the run over the cameras came to.
struct UpgradeRun {
    Json cams = Json::array();
    bool interrupted = false;    // a push was abandoned
    std::string left_alone;      // the slots not reached, Ctrl-C having come during a push
    std::vector<int> unchecked;  // the slots whose verdict is unknown
};

UpgradeRun run_upgrade(Context& ctx, const UpgradeOptions& a, const UpgradePlan& p) {
    UpgradeRun run;
    bool stop_asked = false;  // Ctrl-C during a push: no further camera is touched
    for (int slot : p.slots) {
        const std::string who = "slot " + std::to_string(slot);
        if (stop_asked) {
            run.left_alone += (run.left_alone.empty() ? "" : ", ") + std::to_string(slot);
            run.cams.push(Json::object().set("slot", slot).set("pushed", false));
            continue;
        }
        Json entry;
        const Judgement j = judge(ctx, p, slot, entry);
        if (!j.known) {
            run.unchecked.push_back(slot);
        }
        if (!j.known || a.check_only) {
            run.cams.push(entry);
            continue;
        }
        if (j.verdict != 1 && !a.force) {
            // Asked for one camera, a refusal is a failure; across all of them, the cameras
            // the file is no upgrade for are simply left as they are. --force is offered only
            // where it makes sense: the same version, or an older one.
            if (names_several(a.slot)) {
                ctx.say(who + ": skipped");
            } else {
                ctx.fail(kExitFailed, who + ": not pushed: " + j.text +
                                          (j.forceable ? "; --force pushes it anyway" : ""));
            }
            run.cams.push(entry);
            continue;
        }
        run.interrupted =
            push(ctx, a, p, slot, entry, stop_asked) == USB_CAM_E_CANCELLED || run.interrupted;
        run.cams.push(entry);
    }
    return run;
}

int report_upgrade(Context& ctx, const UpgradeOptions& a, const UpgradePlan& p, UpgradeRun& run) {
    ctx.doc
        .set("firmware", Json::object()
                             .set("file", a.firmware)
                             .set("model", p.fw.model)
                             .set("version", p.fw.version)
                             .set("function_number", p.fw.func_num)
                             .set("bytes", p.size))
        .set("cameras", std::move(run.cams))
        .set("interrupted", run.interrupted || !run.left_alone.empty());
    if (names_several(a.slot) && !run.unchecked.empty()) {
        std::string list;
        for (int slot : run.unchecked) {
            list += (list.empty() ? "" : ", ") + std::to_string(slot);
        }
        ctx.fail(kExitFailed, std::string("left unchecked (no verdict, nothing pushed): slot") +
                                  (run.unchecked.size() > 1 ? "s " : " ") + list);
    }
    if (!run.left_alone.empty()) {
        ctx.fail(kExitInterrupted,
                 "interrupted: nothing pushed to slot" +
                     std::string(run.left_alone.find(',') != std::string::npos ? "s " : " ") +
                     run.left_alone);
    }
    return ctx.status();
}

int upgrade(Context& ctx, const UpgradeOptions& a) {
    const UpgradePlan plan = plan_upgrade(ctx, a);
    UpgradeRun run = run_upgrade(ctx, a, plan);
    return report_upgrade(ctx, a, plan, run);
}

}  // namespace

void add_upgrade(CLI::App& app, Context& ctx) {
    auto o = options<UpgradeOptions>();
    CLI::App* sub = add_subcommand(app, ctx, "upgrade",
                                   "Check a firmware file against a camera, then push it if it is "
                                   "an upgrade (with several: to each camera it is an upgrade for)",
                                   Needs::Camera, [o](Context& c) { return upgrade(c, *o); });
    add_slots(sub, o->slot, Slots::Several);
    sub->add_option("firmware", o->firmware, "Firmware file")->required();
    auto* check = sub->add_flag("--check-only", o->check_only, "Only report the verdict");
    sub->add_flag("--force", o->force,
                  "Push even when the verdict is not \"upgrade\", or the file does not look "
                  "like firmware")
        ->excludes(check);
}

}  // namespace usbcam
