/*
 * Keeps the server's picture of its cameras and runs the work on them. Work that needs a camera to
 * itself takes a Claim, which marks the slots in busy_ until it is destroyed; the watcher skips
 * marked slots. start() moves a Claim into a thread of its own, and download() relies on its
 * caller holding one. mu_ guards the maps and the camera list and is not held during library
 * calls, while each Job has its own mutex for its state and result. Results go back as Json and
 * out as events on the bus; stop() joins the watcher first, then the jobs.
 */
#include "rig.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "host_files.h"
#include "saving.h"
#include "usb_cam.h"

namespace usbcam::serve {
namespace {

using Clock = std::chrono::steady_clock;

std::string slot_name(int slot) {
    return "slot " + std::to_string(slot);
}

// A host file that could not be written: 507 when the disk is full, 500 otherwise.
[[noreturn]] void host_failed(const std::string& message) {
    // The failure arrives as text only, so a full disk is recognised by looking for the system's
    // own wording for ENOSPC inside the message. A message built without that wording ends up as a
    // 500.
    if (message.find(std::strerror(ENOSPC)) != std::string::npos) {
        throw ApiFailure(507, "host_disk_full", message);
    }
    throw ApiFailure(500, "host_file", message);
}

// Reads a fixed-width text field that ends at its first zero byte, at len bytes or at the end of
// b, whichever comes first. An offset past the end gives "", so callers need no size check of
// their own.
std::string text_field(const std::string& b, size_t off, size_t len) {
    std::string s;
    for (size_t i = off; i < off + len && i < b.size() && b[i] != 0; ++i) {
        s += b[i];
    }
    return s;
}

}  // namespace

void camera_failed(int slot, const std::string& what, Api api, int result) {
    const int code = usb_cam_last_error_code();  // before the reason is read
    const LibraryFailure f = library_failure(api, result);
    throw ApiFailure(502, "camera_failed", slot_name(slot) + ": " + what + ": " + f.message, code);
}

std::string ApiFailure::library_kind() const {
    switch (library_code_) {
        case USB_CAM_E_NO_CAMERA:
            return "no_camera";
        case USB_CAM_E_HOST_FILE:
            return "host_file";
        case USB_CAM_E_ARGUMENT:
            return "argument";
        case USB_CAM_E_TRANSFER:
            return "transfer";
        case USB_CAM_E_REFUSED:
            return "refused";
        case USB_CAM_E_CANCELLED:
            return "cancelled";
        case USB_CAM_E_BUSY:
            return "busy";
        default:
            // A code of 0 means that no library failure is attached; a nonzero code without a name
            // above still gives a testable value.
            return library_code_ == 0 ? "" : "other";
    }
}

Json ApiFailure::body() const {
    Json e{{"status", status_}, {"kind", kind_}, {"reason", what()}};
    // The two library keys are left out entirely when the failure did not come from the library,
    // so a client has to test for their presence.
    if (library_code_ != 0) {
        e["library_kind"] = library_kind();
        e["library_code"] = library_code_;
    }
    return Json{{"error", e}};
}

std::string sha256_hex(const unsigned char* data, size_t size) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // The high half of the byte goes first: 0x3A gives '3' (0x3A >> 4 = 3), then 'a' (0x3A &
        // 15 = 10). The 32 bytes of the digest become 64 characters.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Returns the first reason found, or "" when the header passes. add_firmware() reads bytes 16 to
// 19 without a size check of its own and depends on this: a nonempty version field at offset 84
// means there are at least 85 bytes.
std::string why_not_firmware(const std::string& b) {
    if (b.size() < static_cast<size_t>(USB_CAM_FW_HEADER_SIZE)) {
        return std::to_string(b.size()) + " bytes, shorter than the " +
               std::to_string(USB_CAM_FW_HEADER_SIZE) + "-byte firmware header";
    }
    const std::pair<const char*, size_t> fields[] = {{"model", 20}, {"version", 84}};
    for (const auto& [what, off] : fields) {
        const std::string text = text_field(b, off, 64);
        if (text.empty()) {
            return std::string("the header's ") + what + " field is empty";
        }
        for (char c : text) {
            // Accepts printable ASCII only. Without the cast, bytes from 0x80 up would be negative
            // where char is signed, and the upper bound would not be what catches them.
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
                return std::string("the header's ") + what + " field is not text";
            }
        }
    }
    return {};
}

Rig::Rig(const RigOptions& options, EventBus& bus, std::vector<int> cameras)
    : options_(options), bus_(bus), cameras_(std::move(cameras)) {
    char tmpl[] = "/tmp/usbcam-serve-XXXXXX";
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : "/tmp") + "/usbcam-serve-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy of the
    // pattern rather than the string itself.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const char* made = ::mkdtemp(buf.data());
    if (made == nullptr) {
        // TMPDIR may name a folder that is missing or not writable, so /tmp gets a second try. If
        // that fails too, errno below describes this last attempt.
        made = ::mkdtemp(tmpl);
    }
    if (made == nullptr) {
        throw Failure(kExitHostFile,
                      std::string("cannot make a folder for uploads: ") + std::strerror(errno));
    }
    firmware_dir_ = made;
}

Rig::~Rig() {
    // Threads must be gone before the members they use are destroyed and before the upload folder
    // is removed. The error_code form of remove_all reports a failed removal through ec instead of
    // throwing out of a destructor.
    stop();
    std::error_code ec;
    std::filesystem::remove_all(firmware_dir_, ec);
}

std::vector<int> Rig::cameras() const {
    std::lock_guard<std::mutex> hold(mu_);
    return cameras_;
}

void Rig::need_camera(int slot) const {
    // cameras() hands out a copy, so the search runs without mu_ and a rescan cannot change the
    // list under it.
    const std::vector<int> cams = cameras();
    if (std::find(cams.begin(), cams.end(), slot) == cams.end()) {
        throw ApiFailure(404, "no_camera", "no camera in slot " + std::to_string(slot));
    }
}

std::vector<int> Rig::rescan() {
    std::vector<int> all = {1, 2, 3, 4, 5};
    // Claiming every known camera keeps jobs and the watcher off them during the scan. If one of
    // them is busy, claim() throws 409 and nothing has been changed. The claim lasts to the end of
    // the method, so it also covers the events below.
    Claim hold_all = claim(cameras(), "scan");
    int slots[5] = {};
    const int n = usb_cam_scan_devices(slots);
    // A zero or negative scan result gives an empty list, so each camera known before is then
    // published as lost.
    std::vector<int> now(slots, slots + (n > 0 ? n : 0));
    std::vector<int> before;
    {
        std::lock_guard<std::mutex> hold(mu_);
        before = cameras_;
        cameras_ = now;
        for (int s : now) {
            next_[s] = 0;  // a scan starts each camera's downloads over
            // A fresh Seen has count -1, so the watcher's next query only records a starting count
            // and does not announce images that were already there.
            seen_[s] = Seen{};
        }
    }
    for (int s : now) {
        if (std::find(before.begin(), before.end(), s) == before.end()) {
            bus_.publish("camera.found", summary(s));
        }
    }
    for (int s : before) {
        if (std::find(now.begin(), now.end(), s) == now.end()) {
            bus_.publish("camera.lost", Json{{"slot", s}});
        }
    }
    return now;
}

Json Rig::summary(int slot) {
    char model[USB_CAM_NAME_SIZE] = {};
    char version[USB_CAM_NAME_SIZE] = {};
    int images = 0;
    int free_pictures = 0;
    // Both name buffers start zeroed, so a failed read that writes nothing shows as an empty
    // string. Failed counts become null, which keeps them apart from a real 0.
    const int rm = usb_cam_get_model(slot, model);
    usb_cam_get_dev_ver(slot, version);
    const int ri = usb_cam_get_img_cnt(slot, &images);
    const int rf = usb_cam_get_free_pic_cnt(slot, &free_pictures);
    Json j{{"slot", slot}, {"model", model}, {"version", version}};
    j["images"] = ri == 0 ? Json(images) : Json(nullptr);
    j["free_pictures"] = rf == 0 ? Json(free_pictures) : Json(nullptr);
    // Only when both the model and the image count fail is the camera called unreachable; one
    // failed query alone still reports the state from busy_.
    j["state"] = rm != 0 && ri != 0 ? std::string("unreachable") : state(slot);
    return j;
}

Json Rig::info(int slot) {
    Json j = summary(slot);
    const std::pair<const char*, int (*)(int, int*)> reads[] = {
        {"camera_type", usb_cam_get_cam_type},
        {"image_ready", usb_cam_get_img_ready},
        {"msh_count", usb_cam_get_msh_cnt},
    };
    for (const auto& [key, fn] : reads) {
        int v = 0;
        j[key] = fn(slot, &v) == 0 ? Json(v) : Json(nullptr);
    }
    int e1 = -1;
    int e2 = -1;
    // The result is not tested here: -1 stays in a value that the call did not write.
    usb_cam_get_exposure_param(slot, &e1, &e2);
    j["exposure"] = Json{{"exposure_1", e1}, {"exposure_2", e2}};
    return j;
}

Rig::Claim::~Claim() {
    // A moved-from Claim has a null rig_ and must not free the slots, because its successor still
    // holds them. The live one locks mu_, which is not recursive, so a Claim must not be destroyed
    // while mu_ is held.
    if (rig_ == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(rig_->mu_);
    for (int s : slots_) {
        rig_->busy_.erase(s);
    }
}

// All slots or none: the first loop only checks, the second only marks, and both run under one
// lock. Marking while checking would leave earlier slots busy for good when a later one throws,
// since no Claim would exist to free them.
Rig::Claim Rig::claim(const std::vector<int>& slots, const std::string& what) {
    std::lock_guard<std::mutex> hold(mu_);
    for (int s : slots) {
        const auto it = busy_.find(s);
        if (it != busy_.end()) {
            throw ApiFailure(409, "busy", slot_name(s) + " is busy (" + it->second + ")");
        }
    }
    for (int s : slots) {
        busy_[s] = what;
    }
    return Claim(*this, slots);
}

bool Rig::busy(int slot) const {
    std::lock_guard<std::mutex> hold(mu_);
    return busy_.count(slot) != 0;
}

std::string Rig::state(int slot) const {
    std::lock_guard<std::mutex> hold(mu_);
    const auto it = busy_.find(slot);
    return it == busy_.end() ? "idle" : it->second;
}

Json Rig::capture(const std::vector<int>& slots) {
    // Unknown slots are refused before anything is claimed, so a slot with no camera gives 404 and
    // no capture is fired on the others.
    for (int s : slots) {
        need_camera(s);
    }
    Claim held = claim(slots, "capture");
    const size_t n = slots.size();
    std::vector<int> results(n, 0);
    std::vector<double> offsets(n, 0);
    std::vector<std::string> reasons(n);
#ifdef USB_CAM_PER_CAMERA
    // The library's own trigger: every request out before any reply.
    std::vector<long long> sent(n, 0);
    usb_cam_capture_slots(slots.data(), static_cast<int>(n), results.data(), sent.data());
    for (size_t i = 0; i < n; ++i) {
        offsets[i] = static_cast<double>(sent[i]) / 1000.0;
    }
#else
    // One capture after the other, back to back.
    std::vector<Clock::time_point> at(n);
    for (size_t i = 0; i < n; ++i) {
        at[i] = Clock::now();
        results[i] = usb_cam_set_capture(slots[i]);
        if (results[i] != 0) {
            // The reason is fetched before the next capture call, while this failure is still the
            // library's latest.
            reasons[i] = library_failure(Api::Exchange, results[i]).message;
        }
        // Offsets count from the start of the first call, so the first is 0. They mark when each
        // call began, not when it returned.
        offsets[i] = std::chrono::duration<double, std::milli>(at[i] - at[0]).count();
    }
#endif
    Json cams = Json::array();
    double spread = 0;
    int fired = 0;
    for (size_t i = 0; i < n; ++i) {
        Json c{{"slot", slots[i]}, {"result", results[i]}, {"offset_ms", offsets[i]}};
        if (results[i] != 0) {
            // reasons is filled only in the build that fires one camera after the other; in the
            // other build the text falls back to the result number.
            c["error"] = reasons[i].empty() ? "capture failed (" + std::to_string(results[i]) + ")"
                                            : reasons[i];
        } else {
            ++fired;
            // Only cameras that fired count towards the spread. With offsets 0, 4 and 9 ms and the
            // third camera failed, fired is 2 and spread_ms is 4.
            spread = std::max(spread, offsets[i]);
        }
        cams.push_back(c);
    }
    Json out{{"cameras", cams}, {"fired", fired}, {"spread_ms", spread}};
    bus_.publish("capture.done", out);
    return out;
}

Json Rig::download(int slot, PullRange range, const std::string& subdir, bool per_camera,
                   const SaveOptions& save, const std::function<bool(int, int)>& progress) {
    int count = 0;
    const int rc = usb_cam_get_img_cnt(slot, &count);
    if (rc != 0) {
        camera_failed(slot, "image count", Api::Exchange, rc);
    }
    // A last of 0 or less, or beyond the count, means up to the newest image: with 10 images, 3..0
    // and 3..25 both become 3..10. A first below 1 becomes 1.
    const int last = range.last <= 0 || range.last > count ? count : range.last;
    const int first = std::max(1, range.first);
    const std::string dir = subdir.empty() ? options_.root : options_.root + "/" + subdir;
    try {
        make_writable_dir(dir);
    } catch (const Failure& f) {
        host_failed(f.what());
    }
    struct statvfs fs {};
    // f_bavail counts the blocks open to ordinary users, so 0 means full for them even if some are
    // reserved. If statvfs itself fails, the download goes on and a write error is reported later.
    if (::statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail == 0) {
        throw ApiFailure(507, "host_disk_full", dir + ": the disk is full");
    }
    Context ctx;
    ctx.prog = "usbcam serve";
    ctx.json = true;  // the server's standard output is its own
    Saver saver(ctx, save, dir, per_camera);
    Json files = Json::array();
    // Also covers a camera without images: count 0 gives last 0 and first at least 1. Past this
    // point count is at least 1, so the remainders by count below never divide by zero.
    if (last < first) {
        return files;
    }
    std::vector<unsigned char> buf(USB_CAM_DATA_CAPACITY);
    int at = 0;
    {
        std::lock_guard<std::mutex> hold(mu_);
        // The remembered place can lie beyond the end if the camera now holds fewer images, so it
        // is wrapped: place 7 with 5 images becomes 2. A slot not seen before starts at 0.
        at = next_[slot] % std::max(count, 1);
    }
    // The camera sends its images in order and starts over after the last: read past the ones
    // before the range.
    const int skip = ((first - 1 - at) % count + count) % count;
    const int total = last - first + 1;
    int place = at;
    // Takes one image from the camera and throws 502 unless one came: a negative result, or 0 with
    // a message, is an error, and 0 without a message means the camera had nothing to send. The
    // index passed in is used only in those messages.
    const auto fetched = [&](int index) {
        const Fetched f = fetch_next(slot, buf);
        if (f.result < 0 || (f.result == 0 && !f.error.message.empty())) {
            throw ApiFailure(502, "camera_failed",
                             slot_name(slot) + ": image " + std::to_string(index) + ": " +
                                 (f.error.message.empty() ? "nothing arrived" : f.error.message));
        }
        if (f.result == 0) {
            throw ApiFailure(
                502, "camera_failed",
                slot_name(slot) + ": the camera sent no image " + std::to_string(index));
        }
        place = (place + 1) % count;
        std::lock_guard<std::mutex> hold(mu_);
        // Stored after each image rather than at the end, so a download that is cancelled or fails
        // halfway still leaves the right starting place for the next one.
        next_[slot] = place;
        return f;
    };
    for (int i = 0; i < skip; ++i) {
        fetched(at + i + 1);
    }
    for (int k = 0; k < total; ++k) {
        const Fetched f = fetched(first + k);
        Saver::Saved s{};
        try {
            s = saver.save(slot, f.image, first + k);
        } catch (const Failure& e) {
            host_failed(e.what());
        }
        // The digest has to match the bytes on disk: the whole package is hashed when that is what
        // was written, otherwise only the image part.
        const bool whole = s.bytes == f.image.package_size && save.mode == "package";
        // Drops the root and the slash after it: with root /srv/cam (8 characters),
        // /srv/cam/a/1.jpg is cut at 9 and gives a/1.jpg.
        const std::string rel = s.path.size() > options_.root.size() + 1
                                    ? s.path.substr(options_.root.size() + 1)
                                    : s.path;
        Json file{{"slot", slot},
                  {"index", first + k},
                  {"path", rel},
                  {"size", s.bytes},
                  {"camera_name", f.image.camera_name},
                  {"skipped", s.outcome != Saver::Outcome::Written}};
        // A file that was skipped gets no digest, because what lies at that path was not written
        // here.
        if (s.outcome == Saver::Outcome::Written) {
            file["sha256"] = whole ? sha256_hex(f.image.package, f.image.package_size)
                                   : sha256_hex(f.image.image, f.image.image_size);
        }
        bus_.publish("image.saved", file);
        files.push_back(file);
        // progress returns false to stop. The image just saved is already in files, so the
        // returned list is complete up to that point.
        if (progress && !progress(k + 1, total)) {
            break;
        }
    }
    return files;
}

Json Rig::Job::describe() const {
    std::lock_guard<std::mutex> hold(mu);
    return Json{{"id", id},       {"type", type},         {"slots", slots},
                {"state", state}, {"progress", progress}, {"result", result}};
}

std::shared_ptr<Rig::Job> Rig::start(const std::string& type, std::vector<int> slots, Claim claim,
                                     std::function<void(Job&)> work) {
    auto job = std::make_shared<Job>();
    job->type = type;
    job->slots = std::move(slots);
    {
        std::lock_guard<std::mutex> hold(mu_);
        for (auto& [id, j] : jobs_) {  // the threads of jobs that ended
            std::lock_guard<std::mutex> hold_job(j->mu);
            // Joining under both mutexes cannot lock up: the worker gives back its Claim, which
            // needs mu_, before it sets an ended state, and has left its own locked block by the
            // time that state is visible. All it has left is to publish its last event.
            if (j->state != "running" && j->thread.joinable()) {
                j->thread.join();
            }
        }
        job->id = next_job_++;
        jobs_[job->id] = job;
    }
    bus_.publish(type + ".started", Json{{"job", job->id}, {"slots", job->slots}});
    auto held = std::make_shared<Claim>(std::move(claim));
    Job* raw = job.get();
    // Held until the thread object is stored in the job. The worker needs this mutex to mark
    // itself ended, so start() and stop() cannot find an ended job whose thread member is still
    // being assigned.
    std::lock_guard<std::mutex> hold_job(job->mu);
    job->thread = std::thread([this, raw, held, work = std::move(work)]() mutable {
        std::string state = "done";
        Json error = nullptr;
        try {
            work(*raw);
            // A cancelled job is expected to return normally from work; the flag, not an
            // exception, is what turns done into cancelled.
            if (raw->cancel) {
                state = "cancelled";
            }
        } catch (const ApiFailure& f) {
            // Nothing may escape from a thread's function, or the program is terminated.
            // ApiFailure comes first because it is also a std::exception, and catching it here
            // keeps its status and kind.
            state = "failed";
            error = f.body()["error"];
        } catch (const std::exception& e) {
            state = "failed";
            error = Json{{"status", 500}, {"kind", "internal"}, {"reason", e.what()}};
        }
        held.reset();  // the cameras are free before anyone hears the job ended
        Json done;
        {
            std::lock_guard<std::mutex> hold(raw->mu);
            raw->state = state;
            if (!error.is_null()) {
                // Added beside what work has already put into the result, so partial output of a
                // failed job stays readable.
                raw->result["error"] = error;
            }
            done = Json{{"job", raw->id}, {"state", state}, {"result", raw->result}};
        }
        bus_.publish(raw->type + ".done", done);
    });
    return job;
}

std::shared_ptr<Rig::Job> Rig::job(uint64_t id) const {
    std::lock_guard<std::mutex> hold(mu_);
    const auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second;
}

Json Rig::jobs() const {
    std::vector<std::shared_ptr<Job>> all;
    {
        // Only the pointers are copied under mu_; describe() waits for each job's own mutex
        // afterwards, so a slow one does not hold up the rest of the Rig.
        std::lock_guard<std::mutex> hold(mu_);
        for (const auto& [id, j] : jobs_) {
            all.push_back(j);
        }
    }
    Json out = Json::array();
    for (const auto& j : all) {
        out.push_back(j->describe());
    }
    return out;
}

Rig::Firmware Rig::add_firmware(const std::string& name, const std::string& bytes) {
    const std::string why = why_not_firmware(bytes);
    if (!why.empty()) {
        throw ApiFailure(422, "not_firmware", name + ": not a firmware file: " + why);
    }
    Firmware fw;
    fw.name = safe_file_name(name, "firmware.bin");
    fw.size = bytes.size();
    fw.model = text_field(bytes, 20, 64);
    fw.version = text_field(bytes, 84, 64);
    // Bytes 16 to 19 hold the number with the lowest byte first: 01 02 00 00 gives 1 + 2 * 256 =
    // 513. Going through unsigned char stops a byte such as 0xFF from spreading its sign over the
    // higher bits.
    fw.func_num =
        static_cast<int>(static_cast<uint32_t>(static_cast<unsigned char>(bytes[16])) |
                         static_cast<uint32_t>(static_cast<unsigned char>(bytes[17])) << 8 |
                         static_cast<uint32_t>(static_cast<unsigned char>(bytes[18])) << 16 |
                         static_cast<uint32_t>(static_cast<unsigned char>(bytes[19])) << 24);
    fw.sha256 = sha256_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    {
        std::lock_guard<std::mutex> hold(mu_);
        // The id is taken first because it names the folder, so two uploads with the same file
        // name do not overwrite each other. The entry joins firmware_ only after the file is
        // written; a failed write uses up the id but lists nothing.
        fw.id = next_firmware_++;
    }
    fw.dir = firmware_dir_ + "/" + std::to_string(fw.id);
    try {
        make_writable_dir(fw.dir);
        write_host_file(fw.dir + "/" + fw.name,
                        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    } catch (const Failure& f) {
        host_failed(f.what());
    }
    std::lock_guard<std::mutex> hold(mu_);
    firmware_[fw.id] = fw;
    return fw;
}

std::optional<Rig::Firmware> Rig::firmware(uint64_t id) const {
    std::lock_guard<std::mutex> hold(mu_);
    const auto it = firmware_.find(id);
    if (it == firmware_.end()) {
        return std::nullopt;
    }
    return it->second;
}

Json Rig::firmware_list() const {
    std::lock_guard<std::mutex> hold(mu_);
    Json out = Json::array();
    for (const auto& [id, fw] : firmware_) {
        out.push_back(Json{{"id", id},
                           {"name", fw.name},
                           {"size", fw.size},
                           {"model", fw.model},
                           {"version", fw.version},
                           {"func_num", fw.func_num},
                           {"sha256", fw.sha256}});
    }
    return out;
}

void Rig::watch() {
    watcher_ = std::thread([this] { watch_loop(); });
}

void Rig::cancel_jobs() {
    std::lock_guard<std::mutex> hold(mu_);
    for (const auto& [id, j] : jobs_) {
        // cancel is atomic, so the job's mutex is not needed. This only sets the flag; the work
        // has to look at it and return.
        j->cancel = true;
    }
}

void Rig::stop() {
    // Only the first call does the work, so the destructor may call this again after an explicit
    // stop().
    if (stopping_.exchange(true)) {
        return;
    }
    {
        // stopping_ is already set. Taking the mutex means the watcher is not between testing it
        // and falling asleep, so the wake-up cannot be missed and cost a whole period.
        std::lock_guard<std::mutex> hold(watch_mu_);
        watch_cv_.notify_all();
    }
    if (watcher_.joinable()) {
        watcher_.join();
    }
    cancel_jobs();
    std::vector<std::shared_ptr<Job>> all;
    {
        std::lock_guard<std::mutex> hold(mu_);
        for (const auto& [id, j] : jobs_) {
            all.push_back(j);
        }
    }
    for (const auto& j : all) {
        std::thread t;
        {
            std::lock_guard<std::mutex> hold(j->mu);
            // The thread is moved out under the job's mutex and joined without it, because the
            // worker locks that same mutex to record its final state and would otherwise never
            // finish.
            t = std::move(j->thread);
        }
        if (t.joinable()) {
            t.join();
        }
    }
}

void Rig::watch_loop() {
    // The interval is never shorter than 50 ms, so a setting of 0 does not query without pause: 0
    // gives 50 ms and 1 gives 1000 ms.
    const auto period = std::chrono::milliseconds(
        static_cast<long long>(std::max(0.05, options_.watch_interval) * 1000));
    while (true) {
        for (int slot : cameras()) {
            if (stopping_) {
                return;
            }
            if (!busy(slot)) {
                notice(slot);
            }
        }
        std::unique_lock<std::mutex> hold(watch_mu_);
        if (watch_cv_.wait_for(hold, period, [this] { return stopping_.load(); })) {
            return;
        }
    }
}

// One look at a camera: queries its image count, compares it with the last one in seen_ and
// publishes what changed. It runs on the watcher's thread, so an automatic download delays the
// looks at the other cameras.
void Rig::notice(int slot) {
    int count = 0;
    const int r = usb_cam_get_img_cnt(slot, &count);
    if (r != 0) {
        const std::string reason = library_reason();
        bool now_lost = false;
        {
            std::lock_guard<std::mutex> hold(mu_);
            Seen& s = seen_[slot];
            // Exactly 2, so the loss is published once: the first miss gives 1, the second 2, and
            // later ones go past it. A successful query sets the number back to 0.
            now_lost = ++s.misses == 2 && !s.lost;  // one miss may be a camera slow to answer
            s.lost = s.lost || now_lost;
        }
        if (now_lost) {
            bus_.publish("camera.lost", Json{{"slot", slot}, {"reason", reason}});
        }
        return;
    }
    int before = -1;
    bool was_lost = false;
    {
        std::lock_guard<std::mutex> hold(mu_);
        Seen& s = seen_[slot];
        s.misses = 0;
        was_lost = s.lost;
        s.lost = false;
        // The count outlives an outage, so images taken while the camera did not answer still show
        // up as new when it returns.
        before = s.count;
    }
    if (was_lost) {
        bus_.publish("camera.found", summary(slot));
    }
    // A before of -1 means there is no earlier count, so nothing is announced. With 4 before and 6
    // now, new is 2 and the automatic download asks for images 5 to 6.
    if (before >= 0 && count > before) {
        bus_.publish("image.new", Json{{"slot", slot}, {"images", count}, {"new", count - before}});
        if (options_.auto_pull) {
            try {
                Claim held = claim({slot}, "auto-pull");
                download(slot, {before + 1, count}, "", cameras().size() > 1, options_.save,
                         nullptr);
            } catch (const ApiFailure& f) {
                if (f.kind() == "busy") {
                    // Leaving here skips the update of seen_ at the end, so the same images count
                    // as new next time and image.new is published again. After another kind of
                    // failure the count does move on, and the watcher does not ask for those
                    // images again.
                    return;  // the next look tries again
                }
                bus_.publish("auto_pull.failed",
                             Json{{"slot", slot}, {"kind", f.kind()}, {"reason", f.what()}});
            }
        }
    } else if (before >= 0 && count < before) {
        bus_.publish("camera.images", Json{{"slot", slot}, {"images", count}});
    }
    std::lock_guard<std::mutex> hold(mu_);
    seen_[slot].count = count;
}

}  // namespace usbcam::serve
