// The control family: clean, prepare, and the command table's set rows (capture, format,
// reboot, shutdown, host-link, msh ...): one command to each camera named.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "commands.h"
#include "control.h"
#include "subcommands.h"
#include "table_commands.h"
#include "usb_cam.h"

namespace usbcam {
namespace {

// Sends to each camera named and reports what each one made of it.
int send_each(Context& ctx, const std::string& slots,
              const std::function<Sent(int slot)>& send_to) {
    Json results = Json::array();
    std::string command;
    for (int slot : ctx.slots(slots)) {
        const Sent s = send_to(slot);
        command = s.what;
        Json entry =
            Json::object().set("slot", slot).set("ok", s.result == 0).set("code", s.result);
        if (s.result == 0) {
            // Reboot and shut down report nothing back: "sent" is all that can be said.
            ctx.say("slot " + std::to_string(slot) + ": " + s.what +
                    (s.reports ? ": done" : ": sent"));
        } else {
            const LibraryFailure f = library_failure(Api::Exchange, s.result);
            ctx.fail("slot " + std::to_string(slot) + ": " + s.what, f);
            entry.set("error", f.message);
        }
        results.push(entry);
    }
    ctx.doc.set("command", command).set("results", results);
    return ctx.status();
}

}  // namespace

Sent send_clean(int slot, const CleanOptions& a) {
    if (a.image) {
        return {"clean image " + std::to_string(*a.image), usb_cam_set_clean_img(slot, *a.image),
                true};
    }
    if (a.from) {
        return {"clean " + std::to_string(a.count.value_or(1)) + " images from " +
                    std::to_string(*a.from),
                usb_cam_set_clean_img_idx_cnt(slot, *a.from, a.count.value_or(1)), true};
    }
    return {"clean all images", usb_cam_set_clean_img_all(slot), true};
}

std::string clean_question(const CleanOptions& a) {
    return a.image  ? "clean image " + std::to_string(*a.image) + " of"
           : a.from ? "clean " + std::to_string(a.count.value_or(1)) + " images from " +
                          std::to_string(*a.from) + " of"
                    : "clean all images of";
}

void ask_consent(bool yes, const std::string& question, const std::string& whom,
                 const std::string& undone, const std::string& yes_does) {
    if (yes) {
        return;
    }
    if (::isatty(STDIN_FILENO) == 0) {
        throw Failure(kExitUsage, undone + ": " + question + " " + whom +
                                      " needs --yes when no terminal can ask (--yes " + yes_does +
                                      " without asking)");
    }
    write_fd(STDERR_FILENO, question + " " + whom + "? [y/N] ");
    char answer[16] = {};
    const ssize_t n = ::read(STDIN_FILENO, answer, sizeof answer - 1);
    if (n <= 0 || (answer[0] != 'y' && answer[0] != 'Y')) {
        throw Failure(kExitFailed, undone + " (--yes " + yes_does + " without asking)");
    }
}

namespace {

// A command that destroys what the cameras hold runs with consent: --yes, or a person at a
// terminal who answers yes; off a terminal without --yes nothing is sent (exit 2). `question`:
// "clean all images of", `undone`: "nothing cleaned", `yes_does`: "cleans".
void consent(Context& ctx, const std::string& slot_arg, bool yes, const std::string& question,
             const std::string& undone, const std::string& yes_does) {
    if (yes) {
        return;
    }
    const std::vector<int> slots = ctx.slots(slot_arg);
    std::string named;
    for (int slot : slots) {
        named += (named.empty() ? "" : ", ") + std::to_string(slot);
    }
    const std::string whom = "slot" + std::string(slots.size() > 1 ? "s " : " ") + named;
    ask_consent(false, question, whom, undone, yes_does);
}

int clean(Context& ctx, const CleanOptions& a) {
    if (a.count && !a.from) {
        throw Failure(kExitUsage, "--count needs --from");
    }
    // Every clean destroys images: asked first.
    consent(ctx, a.slot, a.yes, clean_question(a), "nothing cleaned", "cleans");
    return send_each(ctx, a.slot, [&](int slot) { return send_clean(slot, a); });
}

struct PrepareOptions {
    std::string slot;
    int value = 0;
    int num_1 = 0;
    int num_2 = 0;
};

int prepare(Context& ctx, const PrepareOptions& a) {
    return send_each(ctx, a.slot, [&](int slot) {
        return Sent{"prepare images " + std::to_string(a.value) + " (" + std::to_string(a.num_1) +
                        ", " + std::to_string(a.num_2) + ")",
                    usb_cam_set_prepare_img(slot, a.value, a.num_1, a.num_2), true};
    });
}

// A set row's subcommand: its slots, and the value when the row sends one (optional when the
// row is also read: without it the value is read instead).
struct RowOptions {
    std::string slot;
    int value = 0;
    std::optional<int> opt_value;
    bool yes = false;  // format: consent given
};

// The rows that destroy what a camera holds: asked first, as clean is.
constexpr bool destroys(int code) {
    return code == usb_cam::CMD_SET_FORMAT_CARD;
}

int table_set(Context& ctx, const TableSubcommand& sub, const RowOptions& a) {
    const TableExport& fn = *table_export(sub.code);
    // A row whose export returns 0 whatever happened reports nothing back.
    const bool reports = usb_cam::command_row(sub.code)->quirk != usb_cam::CmdQuirk::AlwaysZero;
    const int value = sub.read_code != 0 ? a.opt_value.value_or(0) : a.value;
    return send_each(ctx, a.slot, [&](int slot) {
        if (fn.set_fixed != nullptr) {
            return Sent{sub.what, fn.set_fixed(slot), reports};
        }
        return Sent{std::string(sub.what) + " " + std::to_string(value), fn.set_value(slot, value),
                    reports};
    });
}

// The rows whose subcommand takes options of its own, added by that subcommand's family.
struct RowExtension {
    int code;
    RowRun (*add)(CLI::App* sub, Context& ctx, const std::string& slot);
};
const RowExtension kRowExtensions[] = {
    {usb_cam::CMD_SET_CAPTURE, &add_capture_options},
};

void add_table_row(CLI::App& parent, Context& ctx, const TableSubcommand& t) {
    auto o = options<RowOptions>();
    auto extended = std::make_shared<RowRun>();
    const InfoRead* read = t.read_code != 0 ? info_read(t.read_code) : nullptr;
    CLI::App* sub = add_subcommand(
        parent, ctx, t.name, t.about, Needs::Camera, [o, extended, &t, read](Context& c) {
            if (*extended) {
                if (const std::optional<int> r = (*extended)(c)) {
                    return *r;
                }
            }
            if (destroys(t.code)) {
                consent(c, o->slot, o->yes, kFormatQuestion, "nothing formatted", "formats");
            }
            return read != nullptr && !o->opt_value ? read_table_row(c, *read, o->slot)
                                                    : table_set(c, t, *o);
        });
    add_slots(sub, o->slot, Slots::Several);
    if (destroys(t.code)) {
        sub->add_flag("-y,--yes", o->yes, "Format without asking (needed off a terminal)");
    }
    for (const RowExtension& e : kRowExtensions) {
        if (e.code == t.code) {
            *extended = e.add(sub, ctx, o->slot);
        }
    }
    if (table_export(t.code)->set_value == nullptr) {
        return;
    }
    if (read != nullptr) {
        sub->add_option("value", o->opt_value, "Value to set (none: read it)");
    } else {
        sub->add_option("value", o->value, "Value")->required();
    }
}

}  // namespace

void add_table_rows_after(CLI::App& parent, Context& ctx, const std::string& after) {
    const std::string group = parent.get_parent() == nullptr ? "" : parent.get_name();
    for (const TableSubcommand& t : kTableSubcommands) {
        if (t.group == group && t.after == after) {
            add_table_row(parent, ctx, t);
        }
    }
}

void add_clean(CLI::App& app, Context& ctx) {
    auto o = options<CleanOptions>();
    CLI::App* sub =
        add_subcommand(app, ctx, "clean", "Clean the camera's image store (all images by default)",
                       Needs::Camera, [o](Context& c) { return clean(c, *o); });
    add_slots(sub, o->slot, Slots::Several);
    auto* image = sub->add_option("--image", o->image, "Clean this one image");
    auto* from = sub->add_option("--from", o->from, "Clean a run starting at this index");
    sub->add_option("--count", o->count, "Length of the run (with --from; default 1)");
    sub->add_flag("-y,--yes", o->yes, "Clean without asking (needed off a terminal)");
    image->excludes(from);
}

void add_prepare(CLI::App& app, Context& ctx) {
    auto o = options<PrepareOptions>();
    CLI::App* sub = add_subcommand(app, ctx, "prepare", "Prepare images for download",
                                   Needs::Camera, [o](Context& c) { return prepare(c, *o); });
    add_slots(sub, o->slot, Slots::Several);
    sub->add_option("value", o->value, "Value word")->required();
    sub->add_option("num1", o->num_1, "First number (low 24 bits are sent; default 0)");
    sub->add_option("num2", o->num_2, "Second number (low 24 bits are sent; default 0)");
}

void add_msh(CLI::App& app, Context& ctx) {
    add_group(app, ctx, "msh", "The camera's msh values");
}

}  // namespace usbcam
