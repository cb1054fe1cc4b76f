// The cameras as the server runs them: which are there, which are busy with a job (a second job
// on a busy camera is refused, not queued), the trigger, downloads into the served root, jobs
// that run in the background (pulls, pushes) with their progress as events, uploaded firmware
// files, and the watcher that notices new images taken with a camera's own button.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "events.h"
#include "rules.h"

namespace usbcam::serve {

// A request that cannot be served: the HTTP status, a kind a program can test, the reason.
class ApiFailure : public std::runtime_error {
  public:
    ApiFailure(int status, std::string kind, const std::string& reason, int library_code = 0)
        : std::runtime_error(reason),
          status_(status),
          kind_(std::move(kind)),
          library_code_(library_code) {}
    int status() const { return status_; }
    const std::string& kind() const { return kind_; }
    // The library's kind of failure (a USB_CAM_E_* code, usb_cam_last_error_code), 0 for none.
    int library_code() const { return library_code_; }
    // Its name: "transfer", "refused", ...; "" for none.
    std::string library_kind() const;
    // The error body: {"error": {"status", "kind", "reason"[, "library_kind", "library_code"]}}.
    Json body() const;

  private:
    int status_;
    std::string kind_;
    int library_code_;
};

// A failed library call as an ApiFailure (502: the camera failed), with the library's reason.
// Call it straight after the call.
[[noreturn]] void camera_failed(int slot, const std::string& what, Api api, int result);

struct RigOptions {
    std::string root;           // absolute; created if missing
    SaveOptions save;           // the naming and the hook for every download
    double watch_interval = 1;  // seconds between image-count queries
    bool auto_pull = false;
};

class Rig {
  public:
    Rig(const RigOptions& options, EventBus& bus, std::vector<int> cameras);
    ~Rig();

    const RigOptions& options() const { return options_; }
    EventBus& bus() { return bus_; }

    std::vector<int> cameras() const;
    void need_camera(int slot) const;  // throws 404 when the last scan found none in slot
    // Scans again; publishes camera.found and camera.lost for the differences.
    std::vector<int> rescan();

    Json summary(int slot);  // slot, model, version, images, free_pictures, state
    Json info(int slot);     // the summary and every other value the camera reports

    // A camera held for one job. claim() throws 409 when any of them is busy.
    class Claim {
      public:
        Claim(Rig& rig, std::vector<int> slots) : rig_(&rig), slots_(std::move(slots)) {}
        Claim(Claim&& o) noexcept : rig_(o.rig_), slots_(std::move(o.slots_)) { o.rig_ = nullptr; }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim();

      private:
        Rig* rig_;
        std::vector<int> slots_;
    };
    Claim claim(const std::vector<int>& slots, const std::string& what);
    bool busy(int slot) const;
    std::string state(int slot) const;  // "idle", or what it is busy with

    // Fires every camera named as close together as the library allows; each camera's result
    // and its offset from the first. Publishes capture.done.
    Json capture(const std::vector<int>& slots);

    // Downloads images first..last (1-based, in the camera's order) of one camera into
    // root/subdir; publishes image.saved for each and progress through `progress`. Returns the
    // files written. The camera must be claimed.
    struct PullRange {
        int first = 1;
        int last = 0;
    };
    Json download(int slot, PullRange range, const std::string& subdir, bool per_camera,
                  const SaveOptions& save, const std::function<bool(int, int)>& progress);

    // Background jobs.
    struct Job {
        uint64_t id = 0;
        std::string type;  // "pull", "push"
        std::vector<int> slots;
        std::atomic<bool> cancel{false};
        mutable std::mutex mu;
        std::string state = "running";   // running, done, failed, cancelled
        Json progress = Json::object();  // per slot
        Json result = Json::object();
        std::thread thread;
        Json describe() const;
    };
    // Runs work(job) on a thread of its own, the cameras claimed for it until it ends.
    std::shared_ptr<Job> start(const std::string& type, std::vector<int> slots, Claim claim,
                               std::function<void(Job&)> work);
    std::shared_ptr<Job> job(uint64_t id) const;
    Json jobs() const;

    // Uploaded firmware files, kept in a private folder until the server stops.
    struct Firmware {
        uint64_t id;
        std::string name;  // the name the camera is to know it by
        std::string dir;
        uint64_t size;
        std::string model, version;
        int func_num;
        std::string sha256;
    };
    Firmware add_firmware(const std::string& name, const std::string& bytes);
    std::optional<Firmware> firmware(uint64_t id) const;
    Json firmware_list() const;

    // The watcher: starts its thread; stop() ends it and every job (cancelled, then joined).
    void watch();
    void cancel_jobs();  // asks every job to stop before its next image or chunk
    void stop();

  private:
    void watch_loop();
    void notice(int slot);

    RigOptions options_;
    EventBus& bus_;
    mutable std::mutex mu_;
    std::vector<int> cameras_;
    std::map<int, std::string> busy_;  // slot: what it does
    std::map<int, int> next_;          // slot: 0-based place of the image it sends next
    struct Seen {
        int count = -1;  // the image count last read
        int misses = 0;  // queries in a row that failed
        bool lost = false;
    };
    std::map<int, Seen> seen_;
    std::map<uint64_t, std::shared_ptr<Job>> jobs_;
    uint64_t next_job_ = 1;
    std::map<uint64_t, Firmware> firmware_;
    uint64_t next_firmware_ = 1;
    std::string firmware_dir_;
    std::atomic<bool> stopping_{false};
    std::thread watcher_;
    std::mutex watch_mu_;
    std::condition_variable watch_cv_;
};

// SHA-256 of bytes, as 64 hexadecimal digits.
std::string sha256_hex(const unsigned char* data, size_t size);

// Why the start of a file is no firmware file ("" when its header looks right).
std::string why_not_firmware(const std::string& bytes);

}  // namespace usbcam::serve
