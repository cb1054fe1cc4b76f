// scan, info, exposure, msh count (read), dirs, log: what the cameras report about themselves.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <vector>

#include "advice.h"
#include "commands.h"
#include "host_files.h"
#include "subcommands.h"
#include "table_commands.h"
#include "usb_cam.h"

namespace usbcam {
namespace {

std::string slot_name(int slot) {
    return "slot " + std::to_string(slot);
}

// What a read row of the table answered: the words for people ("?" when the camera did not
// answer, "-" for an empty text) and the JSON value (null when it did not answer).
struct Answer {
    std::string cell = "?";
    Json json;
};

// The first read of several that failed, with the library's reason, taken before the next read
// clears it.
using FirstFailure = std::optional<LibraryFailure>;

Answer read_row(int code, int slot, FirstFailure* first) {
    const TableExport& fn = *table_export(code);
    Answer answer;
    int r = 0;
    if (fn.get_string != nullptr) {
        char text[USB_CAM_NAME_SIZE] = {};
        r = fn.get_string(slot, text);
        text[sizeof text - 1] = '\0';
        if (r == 0) {
            answer = {text[0] != '\0' ? text : "-", Json(text)};
        }
    } else {
        int value = 0;
        r = fn.get_number(slot, &value);
        if (r == 0) {
            answer = {std::to_string(value), Json(value)};
        }
    }
    if (r != 0 && !*first) {
        *first = library_failure(Api::Exchange, r);
    }
    return answer;
}

// The exposure read returns 0 whatever happened: whether the camera answered both reads shows
// in the library's reason for the call, which a failed read leaves.
struct Exposure {
    bool answered = false;
    int e1 = 0;
    int e2 = 0;
    LibraryFailure failure = {kExitOk, ""};
};

Exposure read_exposure(int slot) {
    Exposure e;
    usb_cam_get_exposure_param(slot, &e.e1, &e.e2);
    const std::string reason = library_reason();
    e.answered = reason.empty();
    if (!e.answered) {
        e.failure = {kExitFailed,
                     with_reason("the camera did not answer the exposure read", reason)};
    }
    return e;
}

int scan(Context& ctx) {
    if (!ctx.scan_reason.empty()) {
        // The cameras seen and left out: the reason and what to do, on stderr (and in the
        // document), whether or not others were found.
        Json fixes = Json::array();
        std::string text = ctx.scan_reason;
        for (const std::string& fix : fixes_for(ctx.scan_reason)) {
            fixes.push(fix);
            text += "\n  fix: " + fix;
        }
        ctx.doc.set("left_out", Json::object().set("reason", ctx.scan_reason).set("fixes", fixes));
        if (ctx.cameras.empty()) {
            throw Failure(kExitNoCamera, "no camera could be used: " + text);
        }
        std::fputs((ctx.prog + ": " + text + "\n").c_str(), stderr);
    }
    if (ctx.cameras.empty()) {
        throw Failure(kExitNoCamera, "no camera found");
    }
    std::vector<std::vector<std::string>> rows = {{"SLOT", "MODEL", "VERSION", "IMAGES", "FREE"}};
    Json cams = Json::array();
    for (int slot : ctx.cameras) {
        FirstFailure err;
        const Answer model = read_row(usb_cam::CMD_GET_MODEL, slot, &err);
        const Answer version = read_row(usb_cam::CMD_GET_DEV_VER, slot, &err);
        const Answer images = read_row(usb_cam::CMD_GET_IMG_CNT, slot, &err);
        const Answer free_pics = read_row(usb_cam::CMD_GET_FREE_PIC_CNT, slot, &err);
        if (err) {
            ctx.fail(slot_name(slot), *err);
        }
        rows.push_back(
            {std::to_string(slot), model.cell, version.cell, images.cell, free_pics.cell});
        cams.push(Json::object()
                      .set("slot", slot)
                      .set("model", model.json)
                      .set("version", version.json)
                      .set("images", images.json)
                      .set("free_pictures", free_pics.json));
    }
    ctx.say(format_table(rows) + "\n" + std::to_string(ctx.cameras.size()) +
            (ctx.cameras.size() == 1 ? " camera" : " cameras") + " found");
    ctx.doc.set("cameras", cams);
    return ctx.status();
}

int info(Context& ctx, const std::string& slots) {
    Json cams = Json::array();
    for (int slot : ctx.slots(slots)) {
        FirstFailure err;
        std::vector<std::vector<std::string>> rows = {{slot_name(slot)}};
        Json cam = Json::object().set("slot", slot);
        for (const InfoRead& read : kInfoReads) {
            const Answer answer = read_row(read.code, slot, &err);
            rows.push_back({std::string("  ") + read.label, answer.cell});
            cam.set(read.key, answer.json);
        }
        const Exposure e = read_exposure(slot);
        if (!err && !e.answered) {
            err = e.failure;
        }
        if (err) {
            ctx.fail(slot_name(slot), *err);
        }
        rows.push_back(
            {"  exposure", e.answered ? std::to_string(e.e1) + " " + std::to_string(e.e2) : "?"});
        ctx.say(std::string(cams.is_empty() ? "" : "\n") + format_table(rows));
        cams.push(cam.set("exposure", e.answered ? Json::array().push(e.e1).push(e.e2) : Json()));
    }
    ctx.doc.set("cameras", cams);
    return ctx.status();
}

struct ExposureOptions {
    std::string slot;
    std::vector<int> values;
};

int exposure(Context& ctx, const ExposureOptions& a) {
    if (a.values.size() != 0 && a.values.size() != 2) {
        throw Failure(kExitUsage, "exposure takes two values (E1 E2), or none to read them");
    }
    const bool set = a.values.size() == 2;
    Json cams = Json::array();
    for (int slot : ctx.slots(a.slot)) {
        Json entry = Json::object().set("slot", slot);
        if (set) {
            // Reports nothing either way: the read that follows shows what the camera took.
            usb_cam_set_exposure_param(slot, a.values[0], a.values[1]);
            entry.set("set", Json::array().push(a.values[0]).push(a.values[1]));
        }
        const Exposure e = read_exposure(slot);
        if (!e.answered) {
            ctx.fail(slot_name(slot), e.failure);
            cams.push(entry.set("exposure", Json()));
            continue;
        }
        const int e1 = e.e1;
        const int e2 = e.e2;
        entry.set("exposure", Json::array().push(e1).push(e2));
        if (set) {
            ctx.say(slot_name(slot) + ": exposure set to " + std::to_string(a.values[0]) + " " +
                    std::to_string(a.values[1]) + "; the camera reports " + std::to_string(e1) +
                    " " + std::to_string(e2));
        } else {
            ctx.say(slot_name(slot) + ": exposure " + std::to_string(e1) + " " +
                    std::to_string(e2));
        }
        cams.push(entry);
    }
    ctx.doc.set("cameras", cams);
    return ctx.status();
}

}  // namespace

int read_table_row(Context& ctx, const InfoRead& read, const std::string& slots) {
    Json cams = Json::array();
    for (int slot : ctx.slots(slots)) {
        FirstFailure err;
        const Answer answer = read_row(read.code, slot, &err);
        if (err) {
            ctx.fail(slot_name(slot) + ": " + read.label, *err);
        } else {
            ctx.say(slot_name(slot) + ": " + read.label + " " + answer.cell);
        }
        cams.push(Json::object().set("slot", slot).set(read.key, answer.json));
    }
    ctx.doc.set("cameras", cams);
    return ctx.status();
}

namespace {

int dirs(Context& ctx, const std::string& slots) {
    // No camera can list more: this buffer cannot be overrun whatever count the camera reports.
    std::vector<int> items(USB_CAM_DIR_MAX_ENTRIES);
    Json cams = Json::array();
    for (int slot : ctx.slots(slots)) {
        int count = 0;
        const int r = usb_cam_get_img_dir_info(slot, &count, items.data());
        const std::string reason = library_reason();
        Json entry = Json::object().set("slot", slot);
        if (r == -11) {
            ctx.fail(slot_name(slot), library_failure(Api::Listing, r));
            cams.push(entry.set("entries", Json()));
            continue;
        }
        if (r != 0 && count == 0) {
            // No entries, or no answer: the listing cannot tell; a second question can.
            int images = 0;
            const int q = usb_cam_get_img_cnt(slot, &images);
            if (q != 0) {
                ctx.fail(slot_name(slot), library_failure(Api::Exchange, q));
                cams.push(entry.set("entries", Json()));
                continue;
            }
        }
        if (r != 0 && count > 0) {
            ctx.fail(kExitFailed, with_reason(slot_name(slot) + ": the listing stopped after " +
                                                  std::to_string(count) + " entries",
                                              reason));
        }
        std::vector<std::vector<std::string>> rows = {{"  ENTRY", "HIGH", "LOW"}};
        Json list = Json::array();
        for (int i = 0; i < count; ++i) {
            const auto e = static_cast<uint32_t>(items[static_cast<size_t>(i)]);
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08x", e);
            rows.push_back(
                {std::string("  ") + hex, std::to_string(e >> 16), std::to_string(e & 0xFFFF)});
            list.push(Json::object().set("entry", e).set("high", e >> 16).set("low", e & 0xFFFF));
        }
        if (count == 0) {
            ctx.say(slot_name(slot) + ": no directory entries");
        } else {
            ctx.say(slot_name(slot) + ": " + std::to_string(count) +
                    (count == 1 ? " directory entry" : " directory entries"));
            ctx.say(format_table(rows));
        }
        cams.push(entry.set("entries", list));
    }
    ctx.doc.set("cameras", cams);
    return ctx.status();
}

struct LogOptions {
    std::string slot;
    std::string file;
};

int save_log(Context& ctx, const LogOptions& a) {
    const int slot = ctx.slots(a.slot).front();
    // "-": the log goes to standard output, through a temporary file the library writes.
    const bool to_stdout = a.file == "-";
    if (to_stdout && ctx.json) {
        throw Failure(kExitUsage, "log to standard output and --json exclude each other");
    }
    const std::string path = to_stdout ? temporary_file("log") : absolute_path(a.file);
    const int r = usb_cam_get_log_file(slot, path.c_str());
    if (r != 0) {
        const LibraryFailure f = library_failure(Api::Log, r, path);
        if (to_stdout) {
            ::unlink(path.c_str());
        }
        // A host file at fault is named on its own; a camera at fault by its slot.
        throw Failure(f.exit,
                      f.exit == kExitHostFile ? f.message : slot_name(slot) + ": " + f.message);
    }
    struct stat st {};
    const long long bytes = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
    if (to_stdout) {
        const std::vector<unsigned char> log = read_host_file(path, static_cast<size_t>(bytes));
        ::unlink(path.c_str());
        binary_stream(STDOUT_FILENO);
        write_fd(STDOUT_FILENO, std::string(log.begin(), log.end()));
        return ctx.status();
    }
    ctx.say(slot_name(slot) + ": log saved to " + a.file + " (" +
            human_bytes(static_cast<uint64_t>(bytes)) + ")");
    ctx.doc.set("slot", slot).set("file", path).set("bytes", bytes);
    return ctx.status();
}

}  // namespace

void add_scan(CLI::App& app, Context& ctx) {
    add_subcommand(app, ctx, "scan",
                   "List the cameras: slot, model, version, image count, free pictures",
                   Needs::Camera, scan);
}

void add_info(CLI::App& app, Context& ctx) {
    auto slot = options<std::string>();
    add_slots(add_subcommand(app, ctx, "info", "Everything a camera reports about itself",
                             Needs::Camera, [slot](Context& c) { return info(c, *slot); }),
              *slot, Slots::Several);
}

void add_exposure(CLI::App& app, Context& ctx) {
    auto o = options<ExposureOptions>();
    CLI::App* sub =
        add_subcommand(app, ctx, "exposure", "Read the two exposure values, or set them",
                       Needs::Camera, [o](Context& c) { return exposure(c, *o); });
    add_slots(sub, o->slot, Slots::Several);
    sub->add_option("values", o->values, "E1 E2: the values to set (none: read them)")
        ->expected(0, 2);
}

void add_dirs(CLI::App& app, Context& ctx) {
    auto slot = options<std::string>();
    add_slots(add_subcommand(app, ctx, "dirs", "List a camera's image directory entries",
                             Needs::Camera, [slot](Context& c) { return dirs(c, *slot); }),
              *slot, Slots::Several);
}

void add_log(CLI::App& app, Context& ctx) {
    auto o = options<LogOptions>();
    CLI::App* sub = add_subcommand(app, ctx, "log", "Save a camera's log to a host file",
                                   Needs::Camera, [o](Context& c) { return save_log(c, *o); });
    add_slots(sub, o->slot, Slots::One);
    sub->add_option("file", o->file,
                    "Host file to write (replaced if it exists; -: standard "
                    "output)")
        ->required();
}

}  // namespace usbcam
