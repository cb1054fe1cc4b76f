// pull: every stored image of a camera into a host directory; header: a saved package's header.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "host_files.h"
#include "interrupt.h"
#include "usb_cam.h"

namespace usbcam {
namespace {

struct Job {
    int slot = 0;
    std::string sub;  // directory of this camera's images, relative to the pull directory
    int target = 0;
    int pulled = 0;
    uint64_t bytes = 0;
    Json files = Json::array();
};

// One download: result > 0 an image arrived, 0 the camera sent none (`error`: the library's
// reason, if it gave one), < 0 a failure (`error`).
struct Pulled {
    int result = 0;
    std::string name;
    uint64_t bytes = 0;  // image bytes written to the host
    LibraryFailure error = {kExitOk, ""};
};

// The camera sent no image: the library's reason, read before the next call clears it.
Pulled none_sent() {
    return {0, "", 0, {kExitOk, library_reason()}};
}

std::string numbered(const char* format, int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, n);
    return buf;
}

// The library names the file and chooses its sub-directory from the camera's name for it.
Pulled pull_file(const Job& job) {
    char name[USB_CAM_NAME_SIZE] = {};
    const int r = usb_cam_get_img_file(job.slot, job.sub.c_str(), name);
    if (r < 0) {
        return {r, "", 0, library_failure(Api::Download, r)};
    }
    if (r == 0) {
        return none_sent();
    }
    name[sizeof name - 1] = '\0';
    // The result counts the package as announced; the file holds what follows the header.
    const uint64_t bytes = r > USB_CAM_PACKAGE_HEADER_SIZE
                               ? static_cast<uint64_t>(r - USB_CAM_PACKAGE_HEADER_SIZE)
                               : 0;
    return {r, name, bytes};
}

// The image bytes alone, stored under the camera's short name ("100-0001.JPG").
Pulled pull_data(const Job& job, std::vector<unsigned char>& buf, int seq) {
    char name[USB_CAM_NAME_SIZE] = {};
    int size = 0;
    const int r = usb_cam_get_img_data(job.slot, buf.data(), &size, name);
    if (r < 0) {  // -1: the camera could not be opened; nothing else is negative
        return {r, "", 0, library_failure(Api::Download, r)};
    }
    if (r == 0) {
        return none_sent();
    }
    name[sizeof name - 1] = '\0';
    const std::string file = safe_file_name(name, numbered("IMG_%04d.JPG", seq));
    write_host_file(job.sub + kPathSeparator + file, buf.data(), static_cast<size_t>(r));
    return {r, file, static_cast<uint64_t>(r)};
}

// The whole package, header included, numbered in arrival order and named by its header.
Pulled pull_package(const Job& job, std::vector<unsigned char>& buf, int seq) {
    const int r = usb_cam_get_img_package(job.slot, buf.data());
    if (r < 0) {  // -1: the camera could not be opened; nothing else is negative
        return {r, "", 0, library_failure(Api::Download, r)};
    }
    if (r == 0) {
        return none_sent();
    }
    int hdr = 0;
    int img = 0;
    char name[USB_CAM_NAME_SIZE] = {};
    usb_cam_parse_img_header(buf.data(), &hdr, &img, name);
    name[sizeof name - 1] = '\0';
    const size_t total = static_cast<size_t>(hdr) + static_cast<size_t>(img);
    if (total > buf.size()) {
        return {-1,
                "",
                0,
                {kExitFailed, "the camera sent a package larger than it may (" +
                                  std::to_string(total) + " bytes)"}};
    }
    const std::string file = numbered("%04d-", seq) + safe_file_name(name, "package") + ".pkg";
    write_host_file(job.sub + kPathSeparator + file, buf.data(), total);
    return {r, file, static_cast<uint64_t>(total)};
}

// In place on a terminal, a line per image otherwise, nothing for JSON.
class Progress {
  public:
    Progress(const Context& ctx, int total) : ctx_(ctx), total_(total) {}

    void image(const Job& job, int done, uint64_t bytes, const Pulled& p) {
        if (ctx_.json) {
            return;
        }
        const std::string count = std::to_string(done) + "/" + std::to_string(total_);
        if (ctx_.tty) {
            std::fputs(
                ("\r\x1b[K" +
                 progress_bar(static_cast<uint64_t>(done), static_cast<uint64_t>(total_), 24) +
                 " " + count + " images  " + human_bytes(bytes) + "  slot " +
                 std::to_string(job.slot) + " " + p.name)
                    .c_str(),
                stdout);
            drawn_ = true;
        } else {
            ctx_.say("slot " + std::to_string(job.slot) + ": " + count + " " + p.name + " (" +
                     human_bytes(p.bytes) + ")");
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

}  // namespace

int cmd_pull(Context& ctx, const Args& a) {
    const std::vector<int> slots = ctx.slots(a.slot);
    make_writable_dir(a.dir);
    std::vector<Job> jobs;
    for (int slot : slots) {
        Job job;
        job.slot = slot;
        // With "all", each camera gets its own folder: two cameras name their images alike.
        job.sub = a.slot == "all" ? "slot" + std::to_string(slot) : ".";
        if (a.slot == "all") {
            make_writable_dir(a.dir + kPathSeparator + job.sub);
        }
        if (a.count) {
            job.target = *a.count;
        } else {
            int n = 0;
            const int r = usb_cam_get_img_cnt(slot, &n);
            if (r != 0) {
                ctx.fail("slot " + std::to_string(slot) + ": image count",
                         library_failure(Api::Exchange, r));
                continue;
            }
            job.target = n > 0 ? n : 0;
        }
        jobs.push_back(job);
    }
    int total = 0;
    for (const Job& j : jobs) {
        total += j.target;
    }

    // The library builds each image's path in 127 characters; working from inside the
    // directory keeps that path short ("./100IMAGE/PIC_0001.JPG") however deep it lies.
    if (::chdir(a.dir.c_str()) != 0) {
        throw Failure(kExitHostFile, "cannot enter " + a.dir + ": " + std::strerror(errno));
    }

    std::vector<unsigned char> buf;
    if (a.mode != "file") {
        buf.resize(USB_CAM_DATA_CAPACITY);
    }
    StopOnCtrlC stop("\nstopping after this image (Ctrl-C again to quit at once)\n");
    Progress progress(ctx, total);
    const auto started = std::chrono::steady_clock::now();
    int done = 0;
    uint64_t bytes = 0;
    bool interrupted = false;
    for (Job& job : jobs) {
        bool failed = false;
        std::string none_reason;  // why the camera sent no more, as the library tells
        for (int i = 0; i < job.target; ++i) {
            if (StopOnCtrlC::requested()) {
                interrupted = true;
                break;
            }
            Pulled p;
            try {
                p = a.mode == "file"   ? pull_file(job)
                    : a.mode == "data" ? pull_data(job, buf, done + 1)
                                       : pull_package(job, buf, done + 1);
            } catch (const Failure&) {
                progress.finish();  // the message starts on a line of its own
                throw;
            }
            if (p.result < 0) {
                progress.finish();
                ctx.fail("slot " + std::to_string(job.slot) + ": image " + std::to_string(i + 1),
                         p.error);
                failed = true;
                break;
            }
            if (p.result == 0) {
                none_reason = p.error.message;
                break;  // the camera has nothing more to send
            }
            ++job.pulled;
            ++done;
            job.bytes += p.bytes;
            bytes += p.bytes;
            job.files.push(Json::object().set("name", p.name).set("bytes", p.bytes));
            progress.image(job, done, bytes, p);
        }
        if (interrupted) {
            break;
        }
        if (!failed && job.pulled < job.target) {
            progress.finish();
            ctx.fail(kExitFailed,
                     with_reason("slot " + std::to_string(job.slot) + ": the camera sent " +
                                     std::to_string(job.pulled) + " of " +
                                     std::to_string(job.target) + " images",
                                 none_reason));
        }
    }
    progress.finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    char line[256];
    const std::string from = jobs.size() == 1 ? "slot " + std::to_string(jobs.front().slot)
                                              : std::to_string(jobs.size()) + " cameras";
    std::snprintf(line, sizeof line, "pulled %d %s (%s) from %s into %s in %.2f s", done,
                  done == 1 ? "image" : "images", human_bytes(bytes).c_str(), from.c_str(),
                  a.dir.c_str(), seconds);
    ctx.say(line);

    Json cams = Json::array();
    for (Job& job : jobs) {
        cams.push(Json::object()
                      .set("slot", job.slot)
                      .set("dir", job.sub == "." ? a.dir : a.dir + kPathSeparator + job.sub)
                      .set("requested", job.target)
                      .set("pulled", job.pulled)
                      .set("bytes", job.bytes)
                      .set("files", std::move(job.files)));
    }
    ctx.doc.set("dir", a.dir)
        .set("mode", a.mode)
        .set("cameras", cams)
        .set("pulled", done)
        .set("bytes", bytes)
        .set("seconds", seconds)
        .set("interrupted", interrupted);
    if (interrupted) {
        ctx.fail(kExitInterrupted, "interrupted: pulled " + std::to_string(done) + " of " +
                                       std::to_string(total) + " images");
    }
    return ctx.status();
}

int cmd_header(Context& ctx, const Args& a) {
    Json files = Json::array();
    for (const std::string& path : a.files) {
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

}  // namespace usbcam
