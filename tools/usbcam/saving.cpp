#include "saving.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include "host_files.h"
#include "sha256.h"
#include "usb_cam.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace usbcam {
namespace {

std::string numbered(const char* format, int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, n);
    return buf;
}

// The camera's number for an image: the last run of digits in its file name ("0001" for
// PIC_0001.JPG), or its place in the run when the name has none.
std::string camera_number(const std::string& file, int seq) {
    const size_t last = file.find_last_of("0123456789");
    if (last == std::string::npos) {
        return numbered("%04d", seq);
    }
    size_t first = last;
    while (first > 0 && std::isdigit(static_cast<unsigned char>(file[first - 1])) != 0) {
        --first;
    }
    return file.substr(first, last - first + 1);
}

// The short-name rule of usb_cam_get_img_data: for "100IMAGE/PIC_0001.JPG", "100-0001.JPG".
std::string short_name(const std::string& camera_name) {
    if (camera_name.size() <= 13 || camera_name[8] != '/') {
        return "";
    }
    return camera_name.substr(0, 3) + "-" + camera_name.substr(13);
}

// A relative path whose every component is safe: nothing climbs out of the directory.
std::string safe_relative(const std::string& path, const std::string& fallback) {
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        const std::string part = path.substr(start, slash - start);
        if (!part.empty()) {
            out += (out.empty() ? "" : "/") + safe_file_name(part, "_");
        }
        start = slash + 1;
    }
    return out.empty() ? fallback : out;
}

std::string os_reason(int err) {
    return std::strerror(err);
}

}  // namespace

Fetched fetch_next(int slot, std::vector<unsigned char>& buf) {
    Fetched f;
    f.result = usb_cam_get_img_package(slot, buf.data());
    if (f.result < 0) {  // -1: the camera could not be opened; nothing else is negative
        f.error = library_failure(Api::Download, f.result);
        return f;
    }
    if (f.result == 0) {
        // A camera that holds no image is no failure: its reason then has no kind.
        if (usb_cam_last_error_code() != USB_CAM_OK) {
            f.error = {kExitFailed, library_reason()};
        }
        return f;
    }
    const size_t total = USB_CAM_PACKAGE_HEADER_SIZE + static_cast<size_t>(f.result);
    if (total > buf.size()) {
        f.result = -1;
        f.error = {kExitFailed, "the camera sent a package larger than it may (" +
                                    std::to_string(total) + " bytes)"};
        return f;
    }
    constexpr size_t kNameAt = 20;
    const char* name = reinterpret_cast<const char*>(buf.data() + kNameAt);
    f.image.camera_name.assign(name, strnlen(name, USB_CAM_PACKAGE_HEADER_SIZE - kNameAt));
    const size_t slash = f.image.camera_name.rfind('/');
    f.image.folder = slash == std::string::npos ? "" : f.image.camera_name.substr(0, slash);
    f.image.file =
        slash == std::string::npos ? f.image.camera_name : f.image.camera_name.substr(slash + 1);
    f.image.package = buf.data();
    f.image.package_size = total;
    f.image.image = buf.data() + USB_CAM_PACKAGE_HEADER_SIZE;
    f.image.image_size = static_cast<size_t>(f.result);
    return f;
}

std::string absolute_dir(const std::string& dir) {
    return absolute_path(dir);
}

Saver::Saver(Context& ctx, const SaveOptions& options, std::string dir, bool per_camera)
    : ctx_(ctx), options_(options), dir_(std::move(dir)), per_camera_(per_camera) {}

std::string Saver::relative_name(int slot, const Download& d, int seq) const {
    const std::string fallback = numbered("IMG_%04d.JPG", seq);
    const std::string file = safe_file_name(d.file, fallback);
    if (options_.pattern.empty()) {
        std::string name;
        if (options_.mode == "data") {
            name = safe_file_name(short_name(d.camera_name), fallback);
        } else if (options_.mode == "package") {
            int hdr = 0;
            int img = 0;
            char header_name[USB_CAM_NAME_SIZE] = {};
            usb_cam_parse_img_header(d.package, &hdr, &img, header_name);
            header_name[sizeof header_name - 1] = '\0';
            name = numbered("%04d-", seq) + safe_file_name(header_name, "package") + ".pkg";
        } else {
            name = (d.folder.empty() ? "" : safe_file_name(d.folder, "_") + "/") + file;
        }
        return (per_camera_ ? "slot" + std::to_string(slot) + "/" : "") + name;
    }
    const std::time_t now = std::time(nullptr);
    const std::tm tm = local_time(now);
    std::string out;
    const std::string& p = options_.pattern;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '%' || i + 1 == p.size()) {
            out += p[i];
            continue;
        }
        const char c = p[++i];
        switch (c) {
            case 's':
                out += std::to_string(slot);
                break;
            case 'n':
                out += camera_number(d.file, seq);
                break;
            case 'f':
                out += file;
                break;
            case 'd':
                out += d.folder.empty() ? "_" : safe_file_name(d.folder, "_");
                break;
            case 'C':
                out += numbered("%04d", seq);
                break;
            case 'Y':
                out += numbered("%04d", tm.tm_year + 1900);
                break;
            case 'm':
                out += numbered("%02d", tm.tm_mon + 1);
                break;
            case 'D':
                out += numbered("%02d", tm.tm_mday);
                break;
            case 'H':
                out += numbered("%02d", tm.tm_hour);
                break;
            case 'M':
                out += numbered("%02d", tm.tm_min);
                break;
            case 'S':
                out += numbered("%02d", tm.tm_sec);
                break;
            case '%':
                out += '%';
                break;
            default:
                out += '%';
                out += c;
        }
    }
    return safe_relative(out, fallback);
}

const char* Saver::status_word(Outcome o) {
    static const char* const kWords[] = {"written", "same", "kept", "not saved"};  // by Outcome
    return kWords[static_cast<int>(o)];
}

void Saver::check_pattern(size_t cameras, bool several_images) const {
    const std::string& p = options_.pattern;
    if (p.empty()) {
        return;  // the default names hold the camera's names, in a slotN folder for several
    }
    auto has = [&](char c) {
        for (size_t i = 0; i + 1 < p.size(); ++i) {
            if (p[i] == '%') {
                if (p[i + 1] == c) {
                    return true;
                }
                ++i;  // "%%" is a percent sign
            }
        }
        return false;
    };
    if (cameras > 1 && !has('s') && !has('C')) {
        throw Failure(kExitUsage, "--filename '" + p + "' cannot tell the " +
                                      std::to_string(cameras) +
                                      " cameras' images apart: add %s (the slot) or %C (the "
                                      "running count)");
    }
    if (several_images && !has('n') && !has('f') && !has('C')) {
        throw Failure(kExitUsage, "--filename '" + p +
                                      "' cannot tell a camera's images apart: add %n (the "
                                      "camera's number), %f (its file name) or %C (the running "
                                      "count)");
    }
}

Saver::Saved Saver::save(int slot, const Download& d, int seq) {
    const std::string path = dir_ + kPathSeparator + native_separators(relative_name(slot, d, seq));
    const bool package = options_.mode == "package";
    const unsigned char* bytes = package ? d.package : d.image;
    const size_t size = package ? d.package_size : d.image_size;
    const std::string source = "slot " + std::to_string(slot) + " " + d.camera_name;
    // A file of this run is never replaced, nor taken for one that was there: the second image
    // that maps to it is not saved (and stays on its camera).
    {
        std::unique_lock<std::mutex> hold(lock_);
        settled_.wait(hold, [&] { return busy_.count(path) == 0; });
        const auto earlier = written_.find(path);
        if (earlier != written_.end()) {
            const std::string first = earlier->second;
            hold.unlock();
            ctx_.fail(kExitHostFile,
                      source + " maps to " + path + ", the file " + first +
                          " was saved to in this run: not saved" +
                          (options_.delete_after ? ", not cleaned from the camera" : ""));
            return {Outcome::Collided, path, 0, false, false, 0, ""};
        }
        busy_.insert(path);
    }
    // The path is this thread's until it is settled, whichever way the save ends.
    struct Settle {
        Saver& s;
        const std::string& path;
        ~Settle() {
            {
                const std::lock_guard<std::mutex> hold(s.lock_);
                s.busy_.erase(path);
            }
            s.settled_.notify_all();
        }
    } settle{*this, path};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            throw Failure(kExitHostFile, "cannot write " + path + ": " + os_reason(EISDIR));
        }
        if (!options_.overwrite) {
            const bool same =
                static_cast<uint64_t>(st.st_size) == size &&
                read_host_file(path, size + 1) == std::vector<unsigned char>(bytes, bytes + size);
            if (same) {
                return {Outcome::Same, path, 0, false, false, 0, ""};
            }
            if (!options_.skip_existing) {
                ctx_.fail(kExitHostFile, path + " exists and differs (" +
                                             std::to_string(st.st_size) + " bytes, the camera's " +
                                             std::to_string(size) +
                                             "); it is left as it is (--overwrite replaces it)");
            }
            return {Outcome::Kept, path, 0, false, false, 0, ""};
        }
    }
    make_writable_dir(split_path(path).dir);
    write_file_synced(path, bytes, size);
    {
        const std::lock_guard<std::mutex> hold(lock_);
        written_[path] = source;
    }
    Saved saved{Outcome::Written, path, static_cast<uint64_t>(size), false, false, 0, ""};
    // Read back: only a file of the same size and SHA-256 lets its image go from the camera.
    const std::vector<unsigned char> back = read_host_file(path, size + 1);
    saved.verified = back.size() == size && sha256(back.data(), back.size()) == sha256(bytes, size);
    if (!saved.verified) {
        ctx_.fail(kExitHostFile, path + " reads back other than the image written (" +
                                     std::to_string(back.size()) + " bytes of " +
                                     std::to_string(size) + "); the image stays on the camera");
    }
    try {
        run_hook(slot, d, path);
    } catch (const Failure& e) {
        saved.stop = true;  // the file is written and counted; the run ends here
        saved.stop_code = e.code();
        saved.stop_message = e.what();
    }
    return saved;
}

void Saver::run_hook(int slot, const Download& d, const std::string& path) {
    if (options_.hook.empty()) {
        return;
    }
#ifdef _WIN32
    (void)slot;
    (void)d;
    throw Failure(kExitUsage, "--hook is not supported by this usbcam.exe (no " + path + " hook)");
#else
    std::vector<std::string> env = {"USBCAM_FILE=" + path, "USBCAM_SLOT=" + std::to_string(slot),
                                    "USBCAM_CAMERA_NAME=" + d.camera_name};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "USBCAM_FILE=", 12) != 0 &&
            std::strncmp(*e, "USBCAM_SLOT=", 12) != 0 &&
            std::strncmp(*e, "USBCAM_CAMERA_NAME=", 19) != 0) {
            envp.push_back(*e);
        }
    }
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string command = options_.hook;
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, command.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (ctx_.json) {  // standard output carries the one document
        posix_spawn_file_actions_adddup2(&fa, STDERR_FILENO, STDOUT_FILENO);
    }
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    std::string why;
    if (spawned != 0) {
        why = "cannot start /bin/sh: " + os_reason(spawned);
    } else {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            why = "exit " + std::to_string(WEXITSTATUS(status));
        } else if (WIFSIGNALED(status)) {
            why = "killed by signal " + std::to_string(WTERMSIG(status));
        }
    }
    if (why.empty()) {
        return;
    }
    const std::string message = "the hook failed for " + path + " (" + why + ")";
    if (!options_.hook_keep_going) {
        throw Failure(kExitFailed, message + "; --hook-keep-going goes on after it");
    }
    ctx_.fail(kExitFailed, message);
#endif
}

int clean_written(Context& ctx, int slot, std::vector<int> indices) {
    std::sort(indices.begin(), indices.end(), std::greater<int>());
    int cleaned = 0;
    for (int index : indices) {
        const int r = usb_cam_set_clean_img(slot, index);
        if (r != 0) {
            ctx.fail("slot " + std::to_string(slot) + ": clean image " + std::to_string(index),
                     library_failure(Api::Exchange, r));
            continue;
        }
        ++cleaned;
    }
    return cleaned;
}

}  // namespace usbcam
