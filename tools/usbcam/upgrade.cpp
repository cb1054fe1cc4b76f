// upgrade: judge a firmware file against each camera, then push it where it is an upgrade.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "host_files.h"
#include "push_log.h"
#include "usb_cam.h"

namespace usbcam {
namespace {

constexpr size_t kFwPathMax = 255;  // the library composes the path in 256 bytes

struct FwHeader {
    int32_t func_num = 0;
    std::string model;
    std::string version;
};

std::string field_text(const std::vector<unsigned char>& b, size_t off, size_t len) {
    std::string s;
    for (size_t i = off; i < off + len && i < b.size() && b[i] != 0; ++i) {
        s += static_cast<char>(b[i]);
    }
    return s;
}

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

const char* verdict_word(int v) {
    return v == 1 ? "upgrade" : v == -1 ? "downgrade" : "none";
}

std::string verdict_text(int v) {
    switch (v) {
        case 1:
            return "upgrade (the firmware is newer)";
        case -1:
            return "downgrade (the firmware is older)";
        default:
            return "no upgrade (the firmware does not suit this camera, or it is the same "
                   "version)";
    }
}

std::string text_or_dash(const char* s) {
    return s[0] != '\0' ? s : "-";
}

}  // namespace

int cmd_upgrade(Context& ctx, const Args& a) {
    const std::vector<int> slots = ctx.slots(a.slot);
    const FwHeader fw = parse_header(read_host_file(a.firmware, USB_CAM_FW_HEADER_SIZE));
    struct stat st {};
    const uint64_t size =
        ::stat(a.firmware.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (a.firmware.size() > kFwPathMax) {
        throw Failure(kExitHostFile, "the firmware path is longer than 255 characters");
    }
    // Directory and name apart: the camera stores the file under the name alone.
    const PathParts parts = split_path(a.firmware);
    const char* dir = parts.dir.empty() ? nullptr : parts.dir.c_str();
    const char* name = parts.base.c_str();

    ctx.say("firmware " + a.firmware + ": model " + (fw.model.empty() ? "-" : fw.model) +
            ", version " + (fw.version.empty() ? "-" : fw.version) + ", function number " +
            std::to_string(fw.func_num) + ", " + human_bytes(size));
    Json cams = Json::array();
    for (int slot : slots) {
        const std::string who = "slot " + std::to_string(slot);
        char model[USB_CAM_NAME_SIZE] = {};
        char version[USB_CAM_NAME_SIZE] = {};
        // The check itself cannot tell a silent camera from an unsuitable file: ask first.
        const int reached = usb_cam_get_model(slot, model);
        if (reached != 0) {
            const LibraryFailure f = library_failure(Api::Exchange, reached);
            ctx.fail(who, f);
            cams.push(Json::object().set("slot", slot).set("error", f.message));
            continue;
        }
        usb_cam_get_dev_ver(slot, version);
        model[USB_CAM_NAME_SIZE - 1] = version[USB_CAM_NAME_SIZE - 1] = '\0';
        const int v = usb_cam_check_upgrade(slot, dir, name);
        ctx.say(who + ": camera " + text_or_dash(model) + " " + text_or_dash(version) + ": " +
                verdict_text(v));
        Json entry = Json::object()
                         .set("slot", slot)
                         .set("model", model)
                         .set("version", version)
                         .set("verdict", verdict_word(v))
                         .set("pushed", false);
        if (a.check_only) {
            cams.push(entry);
            continue;
        }
        if (v != 1 && !a.force) {
            // Asked for one camera, a refusal is a failure; across all of them, the cameras
            // the file is no upgrade for are simply left as they are.
            if (a.slot == "all") {
                ctx.say(who + ": skipped");
            } else {
                ctx.fail(kExitFailed,
                         who + ": not pushed: " + verdict_text(v) + "; --force pushes it anyway");
            }
            cams.push(entry);
            continue;
        }

        const int level = ctx.debug >= 2 ? ctx.debug : 2;  // the push shows progress from 2 on
        usb_cam_set_debug_level(level);
        const auto started = std::chrono::steady_clock::now();
        PushLog log(ctx, slot, size);
        const int r = usb_cam_system_upgrade(slot, dir, name);
        log.finish();
        usb_cam_set_debug_level(ctx.debug);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        std::string error;
        if (r != 0) {
            error = library_failure(Api::Push, r).message;
        } else if (!log.started()) {
            error = "the library could not read " + a.firmware;
        } else if (!log.complete()) {
            error = "the push stopped after " + std::to_string(log.acknowledged()) + " of " +
                    std::to_string(log.chunks()) + " chunks" +
                    (log.errors().empty() ? "" : ": " + log.errors().front());
        }
        entry.set("pushed", error.empty()).set("seconds", seconds);
        if (error.empty()) {
            char line[160];
            std::snprintf(line, sizeof line, "%s: pushed %s (%s) in %.2f s", who.c_str(), name,
                          human_bytes(size).c_str(), seconds);
            ctx.say(line);
        } else {
            ctx.fail(kExitFailed, who + ": " + error);
            entry.set("error", error);
        }
        cams.push(entry);
    }
    ctx.doc
        .set("firmware", Json::object()
                             .set("file", a.firmware)
                             .set("model", fw.model)
                             .set("version", fw.version)
                             .set("function_number", fw.func_num)
                             .set("bytes", size))
        .set("cameras", cams);
    return ctx.status();
}

}  // namespace usbcam
