// The registry of usbcam's subcommands, and the arguments several of them take alike.
#include "subcommands.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

namespace usbcam {

// Every subcommand, in the order --help lists them. A new subcommand is one line here; the
// command table's rows need none (they place themselves after the subcommand their row names).
void add_subcommands(CLI::App& app, Context& ctx) {
    add_scan(app, ctx);
    add_doctor(app, ctx);
    // The table's capture row names "info" as its predecessor, so it is added inside this call and
    // lands ahead of exposure.
    add_info(app, ctx);
    add_exposure(app, ctx);
    add_pull(app, ctx);
    add_liveview(app, ctx);
    add_dirs(app, ctx);
    add_log(app, ctx);
    add_upgrade(app, ctx);
    add_clean(app, ctx);
    add_prepare(app, ctx);
    add_msh(app, ctx);
    add_header(app, ctx);
#ifdef USBCAM_WITH_SERVE
    add_serve(app, ctx);
    add_watch(app, ctx);
#endif
#ifdef USBCAM_WITH_RIG
    add_agent(app, ctx);
    add_rig(app, ctx);
#endif
}

CLI::App* add_subcommand(CLI::App& parent, Context& ctx, const char* name, const char* about,
                         Needs needs, Handler run) {
    CLI::App* sub = parent.add_subcommand(name, about);
    // The two flags say whether the library is started and whether the bus is scanned: Camera
    // gives true and true, Library true and false, Nothing false and false. `run` is moved from
    // here and must not be used below.
    ctx.registered.push_back(
        {sub, needs != Needs::Nothing, std::move(run), needs == Needs::Camera});
    // Comes after the subcommand itself is added, because help follows the order of adding.
    add_table_rows_after(parent, ctx, name);
    return sub;
}

// A group has no handler of its own, so it goes into ctx.groups and not into ctx.registered.
CLI::App* add_group(CLI::App& parent, Context& ctx, const char* name, const char* about) {
    CLI::App* group = parent.add_subcommand(name, about);
    group->require_subcommand(1);
    ctx.groups.push_back(group);
    // The first call fills the group with the rows that open it, as "param" does in "msh"; the
    // second goes on with the parent's list, adding the rows placed after the group.
    add_table_rows_after(*group, ctx, "");
    add_table_rows_after(parent, ctx, name);
    return group;
}

namespace {

// Built once and shared by the options that use it. CLI11 takes an empty string from a validator
// as acceptance and other text as the error. The text is only checked here; the handlers turn it
// into slot numbers through ctx.slots.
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
            // The length is tested first, so s[0] is read only when there is one; "" and "12" are
            // both refused.
            return s.size() == 1 && s[0] >= '1' && s[0] <= '5'
                       ? std::string()
                       : "'" + s + "' is not a slot number from 1 to 5";
        },
        "SLOT", "slot");
    return v;
}

}  // namespace

// CLI11 keeps a reference to `slot` and writes it during the parse, so it must outlive this call;
// the callers hold it in the struct that options() makes.
void add_slots(CLI::App* sub, std::string& slot, Slots which) {
    const bool several = which == Slots::Several;
    sub->add_option("slot", slot,
                    several ? "Camera slots: 1 to 5, a list (1,3,5), a range (2-4) or all"
                            : "Camera slot 1 to 5")
        ->required()
        ->check(several ? slots_arg() : one_slot());
}

// A count of 0 or more, said in words (CLI11's own check names the whole range of a double).
const CLI::Validator& count_arg() {
    static const CLI::Validator v(
        [](std::string& s) {
            char* end = nullptr;
            const long long n = std::strtoll(s.c_str(), &end, 10);
            // The number must reach the end of the text, so "12x" is refused. Empty text needs its
            // own test, since its end is also the terminator and it would pass as 0.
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
            // Both bounds are included: 0 and 1000001 are refused. A number too large for a long
            // comes back as the type's limit, which is over the bound and refused too.
            return !s.empty() && *end == '\0' && n >= 1 && n <= 1000000
                       ? std::string()
                       : "'" + s + "' is not an image number (1 or more)";
        },
        "N", "image number");
    return v;
}

// Returned by value, unlike the shared validators above, because each use carries its own bounds.
CLI::Validator seconds_arg(double low, double high) {
    return CLI::Validator(
        [low, high](std::string& s) {
            char* end = nullptr;
            const double v = std::strtod(s.c_str(), &end);
            char range[64];
            std::snprintf(range, sizeof range, "%g to %g", low, high);
            // strtod also reads "nan", which fails both comparisons and is refused.
            return !s.empty() && *end == '\0' && v >= low && v <= high
                       ? std::string()
                       : "'" + s + "' is not a number of seconds from " + range;
        },
        "SECONDS", "seconds");
}

std::optional<int64_t> fire_instant(const std::string& time, int64_t now_us) {
    const bool relative = !time.empty() && time[0] == '+';
    // Skips the plus sign, so "+" alone leaves nothing to read and is refused like empty text.
    const char* digits = time.c_str() + (relative ? 1 : 0);
    char* end = nullptr;
    const double v = std::strtod(digits, &end);
    // Written as !(v >= 0) so that a NaN is refused as well as a negative number. The upper limit
    // keeps v * 1e6 within 1e16, which fits an int64_t, so the cast below is defined.
    if (*digits == '\0' || *end != '\0' || !(v >= 0) || v > 1e10) {
        return std::nullopt;
    }
    const int64_t us = static_cast<int64_t>(v * 1e6);
    // With now_us at 1000000, "+2.5" gives 3500000 and "2.5" gives 2500000.
    return relative ? now_us + us : us;
}

void add_serial_flag(CLI::App* sub, Context& ctx, bool& serial, const std::string& help) {
    // Before the options are read (a callback at the end of the subcommand's parse would run
    // before the program's own options, --json among them, are).
    sub->preparse_callback([&ctx](std::size_t) { ctx.per_camera = true; });
    // Runs after the preparse callback has set per_camera to true, so the false set here is what
    // stays. `serial` is captured by reference and must live through the parse.
    sub->add_flag_callback(
        "--serial",
        [&ctx, &serial] {
            serial = true;
            ctx.per_camera = false;
        },
        help);
}

// The options write straight into `save`, which must outlive the parse; a field whose option is
// not given keeps the value it had.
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
    // CLI11 applies an exclusion both ways, so giving the two flags together is a parse error in
    // either order.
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

}  // namespace usbcam
