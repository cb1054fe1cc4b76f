// capture, format, reboot, shutdown, clean, prepare, host-link, msh: one command to each camera.
#include "commands.h"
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
        case Control::Capture:
            return {"capture", usb_cam_set_capture(slot), true};
        case Control::Format:
            return {"format card", usb_cam_set_format_card(slot), true};
        case Control::Reboot:
            return {"reboot", usb_cam_set_reboot(slot), false};
        case Control::Shutdown:
            return {"shut down", usb_cam_set_shut_down(slot), false};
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
        case Control::HostLink:
            return {"host link " + std::to_string(a.value), usb_cam_set_host_link(slot, a.value),
                    true};
        case Control::MshParam:
            return {"msh param " + std::to_string(a.value), usb_cam_set_msh_param(slot, a.value),
                    true};
        case Control::MshSave:
            return {"msh save " + std::to_string(a.value), usb_cam_set_msh_save(slot, a.value),
                    true};
        case Control::MshCount:
            return {"msh count " + std::to_string(a.opt_value.value_or(0)),
                    usb_cam_set_msh_cnt(slot, a.opt_value.value_or(0)), true};
    }
    return {"?", -1, true};
}

}  // namespace

int cmd_control(Context& ctx, Control what, const Args& a) {
    if (what == Control::Clean && a.clean_count && !a.clean_from) {
        throw Failure(kExitUsage, "--count needs --from");
    }
    Json results = Json::array();
    std::string command;
    for (int slot : ctx.slots(a.slot)) {
        const Sent s = send(what, slot, a);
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

}  // namespace usbcam
