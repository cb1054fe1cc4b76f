/*
 * Carries out a rig agent's pull, clean and format commands and answers each with one JSON reply.
 * Command fields are checked while the options are built, and a Failure thrown there becomes a
 * refusal holding "error" and "exit" before any camera work starts. A pull runs the CLI's own code
 * with a separate Context, while a callback records each saved file's hash for merging into the
 * final document. Clean and format go slot by slot and report a result for each. Sweeping leftover
 * partial files is a separate job that shares no state with these.
 */
#include "mqtt_rig_pull.h"

#include <filesystem>
#include <map>

#include "cli.h"
#include "control.h"
#include "pull.h"
#include "usb_cam.h"

namespace usbcam::rig {
namespace {

// A field that, when given, is a whole number of at least `low`.
std::optional<int> number(const Msg& cmd, const char* key, int low) {
    // Null counts as not given here, unlike in flag() and text(), where a null is refused as the
    // wrong type.
    if (!cmd.contains(key) || cmd[key].is_null()) {
        return std::nullopt;
    }
    // Compared as int64_t before the narrowing below, so whatever passes fits an int. With low 1,
    // 0 is refused and 1000000 is accepted.
    if (!cmd[key].is_number_integer() || cmd[key].get<int64_t>() < low ||
        cmd[key].get<int64_t>() > 1000000) {
        throw Failure(kExitUsage,
                      std::string(key) + ": not a number from " + std::to_string(low) + " on");
    }
    return cmd[key].get<int>();
}

bool flag(const Msg& cmd, const char* key) {
    if (!cmd.contains(key)) {
        return false;
    }
    if (!cmd[key].is_boolean()) {
        throw Failure(kExitUsage, std::string(key) + ": not true or false");
    }
    return cmd[key].get<bool>();
}

std::string text(const Msg& cmd, const char* key, const std::string& otherwise) {
    if (!cmd.contains(key)) {
        return otherwise;
    }
    if (!cmd[key].is_string()) {
        throw Failure(kExitUsage, std::string(key) + ": not a string");
    }
    return cmd[key].get<std::string>();
}

std::string slot_list(const std::vector<int>& slots) {
    std::string s;
    for (int slot : slots) {
        // Slots 0, 2 and 5 become "0,2,5".
        s += (s.empty() ? "" : ",") + std::to_string(slot);
    }
    return s;
}

Msg refused(const std::string& op, const Failure& f) {
    return Msg{{"op", op}, {"error", f.what()}, {"exit", f.code()}};
}

}  // namespace

Msg agent_pull(Context& ctx, const std::string& root, const Msg& cmd, const std::vector<int>& slots,
               const std::function<void(const Msg& file)>& saved) {
    PullOptions a;
    // absolute path -> the SHA-256 and size of the bytes its file holds
    std::map<std::string, std::pair<std::string, size_t>> sha_of;
    try {
        // Tested first, so an empty slot list never reaches pull() as an empty string.
        if (slots.empty()) {
            throw Failure(kExitNoCamera, "none of the cameras named is on this host");
        }
        a.slot = slot_list(slots);
        a.dir = root;
        a.folder_per_camera = true;
        // Without a count the default of PullOptions stands.
        if (const auto n = number(cmd, "count", 1)) {
            a.count = *n;
        }
        a.from = number(cmd, "from", 1);
        a.to = number(cmd, "to", 1);
        a.save.mode = text(cmd, "as", "file");
        if (a.save.mode != "file" && a.save.mode != "data" && a.save.mode != "package") {
            throw Failure(kExitUsage, "as: '" + a.save.mode + "' is not file, data or package");
        }
        a.save.pattern = text(cmd, "filename", "");
        a.save.skip_existing = flag(cmd, "skip_existing");
        a.save.overwrite = flag(cmd, "overwrite");
        a.save.delete_after = flag(cmd, "delete_after");
        if (a.save.skip_existing && a.save.overwrite) {
            throw Failure(kExitUsage, "skip_existing and overwrite both given");
        }
    } catch (const Failure& f) {
        return refused("pull", f);
    }
    // The callback captures locals of this function by reference, so it may run only while
    // agent_pull is active, as it does inside pull() below.
    a.on_saved = [&](int slot, const Download& image, const Saver::Saved& s,
                     const unsigned char* bytes, size_t size) {
        if (s.outcome != Saver::Outcome::Written && s.outcome != Saver::Outcome::Same) {
            return;  // no file of this image is under the root
        }
        const std::string sha = hex_sha256(bytes, size);
        // Keyed by the full path, as the document's entries are looked up by it later. If one path
        // is saved twice, the later hash and size win.
        sha_of[s.path] = {sha, size};
        // The path is cut to its part under the root, which relies on s.path beginning with root
        // and one slash: with root "/srv/rig", "/srv/rig/a/1.jpg" is sent as "a/1.jpg". So root
        // must not end in a slash itself.
        saved(Msg{{"slot", slot},
                  {"name", image.camera_name},
                  {"path", s.path.substr(root.size() + 1)},
                  {"size", size},
                  {"sha256", sha},
                  {"status", Saver::status_word(s.outcome)}});
    };
    // The CLI's pull, its lines kept for the agent's own output: the reply carries its document.
    Context quiet;
    quiet.prog = ctx.prog;
    quiet.json = true;
    quiet.cameras = ctx.cameras;
    quiet.per_camera = ctx.per_camera;
    int code = kExitOk;
    try {
        // A nonzero code that is returned, not thrown, is no refusal: the document is still sent,
        // with the code as its "exit".
        code = pull(quiet, a);
    } catch (const Failure& f) {
        return refused("pull", f);
    }
    Msg r = Msg::parse(quiet.doc.dump());
    // Paths as the controller names them: under the root, each with its SHA-256 when its file
    // holds the image.
    for (auto& cam : r["cameras"]) {
        if (!cam.contains("files")) {
            continue;
        }
        for (auto& f : cam["files"]) {
            // An entry without a path gives an empty string, which matches neither the root nor a
            // recorded file, so it stays as it is.
            const std::string path = f.value("path", std::string());
            if (path.compare(0, root.size() + 1, root + "/") == 0) {
                f["path"] = path.substr(root.size() + 1);
            }
            // Looked up with the local copy, which is still absolute although f["path"] may just
            // have been shortened.
            const auto known = sha_of.find(path);
            if (known != sha_of.end()) {
                f["sha256"] = known->second.first;
                f["size"] = known->second.second;
            }
        }
    }
    r.erase("dir");
    if (r.contains("error")) {
        // The CLI's first failure: "error" in a reply is a command refused, this one ran.
        r["failure"] = r["error"];
        r.erase("error");
    }
    r["op"] = "pull";
    r["exit"] = code;
    return r;
}

// Only "clean" reads options from cmd. Any other op takes the format branch, so the caller must
// have settled the op before calling.
Msg agent_clean(const std::string& op, const Msg& cmd, const std::vector<int>& slots) {
    CleanOptions a;
    try {
        if (slots.empty()) {
            throw Failure(kExitNoCamera, "none of the cameras named is on this host");
        }
        if (op == "clean") {
            a.image = number(cmd, "image", 1);
            a.from = number(cmd, "from", 1);
            a.count = number(cmd, "count", 1);
            // Accepted are image alone, from alone, from with count, or none of them. Image 5 with
            // count 2 is refused, because count needs from.
            if ((a.image && a.from) || (a.count && !a.from)) {
                throw Failure(kExitUsage, "clean takes image, or from with an optional count");
            }
        }
    } catch (const Failure& f) {
        return refused(op, f);
    }
    Msg cams = Msg::array();
    std::string what = "format the card";
    // A failing slot does not stop the loop, so the reply has an entry for every slot, and errors
    // sit in the camera's own entry instead of at the top level.
    for (int slot : slots) {
        Sent s{what, 0, true};
        if (op == "clean") {
            s = send_clean(slot, a);
        } else {
            s.result = usb_cam_set_format_card(slot);
        }
        // send_clean replaces the whole Sent, text included, so the wording is copied back. The
        // reply carries that of the last slot.
        what = s.what;
        Msg c{{"slot", slot}, {"result", s.result}, {"ok", s.result == 0}};
        if (s.result != 0) {
            const LibraryFailure f = library_failure(Api::Exchange, s.result);
            c["error"] = f.message;
            c["exit"] = f.exit;
        }
        cams.push_back(c);
    }
    return Msg{{"op", op}, {"what", what}, {"cameras", cams}};
}

// Returns how many files were really deleted. Files are chosen by name alone, in the root and all
// folders below it.
int remove_partial_files(const std::string& root) {
    namespace fs = std::filesystem;
    int removed = 0;
    std::error_code ec;
    std::vector<fs::path> dead;
    // The error_code forms keep the walk from throwing: a root that cannot be opened gives 0, and
    // an error on the way ends the walk with what was found so far.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The prefix has 8 characters and the suffix 5, so more than 13 means at least one between
        // them: ".usbcam-7.part" goes, ".usbcam-.part" stays.
        if (it->is_regular_file(ec) && name.compare(0, 8, ".usbcam-") == 0 && name.size() > 13 &&
            name.compare(name.size() - 5, 5, ".part") == 0) {
            dead.push_back(it->path());
        }
    }
    // Deleting waits until the walk is over, so the directories do not change under the iterator.
    for (const auto& p : dead) {
        // A file that is already gone or cannot be removed is not counted, and the rest are still
        // tried.
        removed += fs::remove(p, ec) ? 1 : 0;
    }
    return removed;
}

}  // namespace usbcam::rig
