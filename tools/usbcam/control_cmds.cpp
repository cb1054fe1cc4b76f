// capture, format, reboot, shutdown, clean, prepare, host-link, msh: one command to each camera.
#include <unistd.h>

#include <functional>

#include "commands.h"
#include "table_commands.h"
#include "usb_cam.h"

namespace usbcam {
namespace {

struct Sent {
    std::string what;  // for people: "capture", "clean image 12", ...
    int result;
    bool reports;  // false for the commands whose result is 0 whatever happened
};

Sent send(Control what, int slot, const Args& a) {
    switch (what) {
        case Control::Clean:
            if (a.clean_image) {
                return {"clean image " + std::to_string(*a.clean_image),
                        usb_cam_set_clean_img(slot, *a.clean_image), true};
            }
            if (a.clean_from) {
                return {
                    "clean " + std::to_string(a.clean_count.value_or(1)) + " images from " +
                        std::to_string(*a.clean_from),
                    usb_cam_set_clean_img_idx_cnt(slot, *a.clean_from, a.clean_count.value_or(1)),
                    true};
            }
            return {"clean all images", usb_cam_set_clean_img_all(slot), true};
        case Control::Prepare:
            return {"prepare images " + std::to_string(a.value) + " (" + std::to_string(a.num_1) +
                        ", " + std::to_string(a.num_2) + ")",
                    usb_cam_set_prepare_img(slot, a.value, a.num_1, a.num_2), true};
    }
    return {"?", -1, true};
}

// Sends to each camera named and reports what each one made of it.
int send_each(Context& ctx, const Args& a, const std::function<Sent(int slot)>& send_to) {
    Json results = Json::array();
    std::string command;
    for (int slot : ctx.slots(a.slot)) {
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

int cmd_control(Context& ctx, Control what, const Args& a) {
    if (what == Control::Clean && a.clean_count && !a.clean_from) {
        throw Failure(kExitUsage, "--count needs --from");
    }
    // Cleaning every image is asked first when a person at a terminal typed it.
    if (what == Control::Clean && !a.clean_image && !a.clean_from && !a.yes &&
        ::isatty(STDIN_FILENO) != 0) {
        const std::vector<int> slots = ctx.slots(a.slot);
        std::string named;
        for (int slot : slots) {
            named += (named.empty() ? "" : ", ") + std::to_string(slot);
        }
        write_fd(STDERR_FILENO, "clean all images of slot" +
                                    std::string(slots.size() > 1 ? "s " : " ") + named +
                                    "? [y/N] ");
        char answer[16] = {};
        const ssize_t n = ::read(STDIN_FILENO, answer, sizeof answer - 1);
        if (n <= 0 || (answer[0] != 'y' && answer[0] != 'Y')) {
            throw Failure(kExitFailed, "nothing cleaned (--yes cleans without asking)");
        }
    }
    return send_each(ctx, a, [&](int slot) { return send(what, slot, a); });
}

int cmd_table_set(Context& ctx, const TableSubcommand& sub, const Args& a) {
    const TableExport& fn = *table_export(sub.code);
    // A row whose export returns 0 whatever happened reports nothing back.
    const bool reports = usb_cam::command_row(sub.code)->quirk != usb_cam::CmdQuirk::AlwaysZero;
    const int value = sub.read_code != 0 ? a.opt_value.value_or(0) : a.value;
    return send_each(ctx, a, [&](int slot) {
        if (fn.set_fixed != nullptr) {
            return Sent{sub.what, fn.set_fixed(slot), reports};
        }
        return Sent{std::string(sub.what) + " " + std::to_string(value), fn.set_value(slot, value),
                    reports};
    });
}

}  // namespace usbcam
