// The library object: everything the process shares between calls. One lock that serialises
// every conversation with a camera, the USB backend, the three working buffers, the devices of
// the last scan and the slot table that names them, the image-name counter, the log level and
// the log sink. The C exports reach it through lib(); nothing else in the library is global.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "backend/backend.h"
#include "usb_cam.h"

namespace usb_cam {

constexpr int SLOT_COUNT = 5;  // slots 1..5; entry 0 of the tables is never used
constexpr size_t BGR_BUF_SIZE = 921600;
constexpr size_t BMP_HEADER_SIZE = 54;
constexpr size_t BMP_BUF_SIZE = BMP_HEADER_SIZE + BGR_BUF_SIZE;

// True for the numbers 1..5, the only ones that name a slot.
inline bool slot_in_range(int slot) {
    return slot >= 1 && slot <= SLOT_COUNT;
}

// Hooks through which the test suites reach what a test cannot otherwise control: allocation
// failures, a lock that fails, and the local time a scan reads. Not part of the C interface;
// the shared library does not export them.
struct TestHooks {
    std::function<void*(size_t)> alloc;   // replaces std::malloc for the working buffers
    std::function<bool()> lock_fails;     // true: taking the lock throws std::system_error
    std::function<std::tm()> local_time;  // the local broken-down time a scan sends
    // The seconds since 1970 (UTC) a scan reads as now, made local time as the real clock is.
    std::function<long long()> now;
};

// Thrown by take_lock on a thread that is inside one of the host's callbacks, which may already
// hold the lock: the call returns at once instead of waiting for itself.
struct ReentrantCall {};

// The devices of the last scan and the slots that name them. Read and written with the lock
// held (or while no other call can run: init and exit hold it too).
struct DeviceTable {
    BackendDevice** dev_list = nullptr;  // the scan's enumeration, referenced until dropped
    BackendDevice* slot_dev[SLOT_COUNT + 1] = {};
    int slot_used[SLOT_COUNT + 1] = {};
    int dev_count = 0;
};

class Library {
  public:
    Library();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // usb_cam_func_init and usb_cam_func_exit. Both hold the lock, so exit never frees a buffer
    // that a call on another thread is using: it waits for that call to end.
    int init();
    void exit();

    // Takes the library-wide lock (or throws std::system_error, as std::mutex::lock may, or
    // ReentrantCall from inside a callback).
    std::unique_lock<std::mutex> take_lock();

    Backend& backend() { return *backend_; }

    // usb_cam_use_virtual_cameras: the choice for the next init (the caller checked it).
    // USB_CAM_E_BUSY while initialised.
    int choose_virtual_cameras(int count, const char* dir);

    // The working buffers; null before init and after exit (or after a failed allocation).
    unsigned char* data_buf() const { return data_buf_.get(); }  // DATA_CAPACITY bytes
    unsigned char* bgr_buf() const { return bgr_buf_.get(); }    // BGR_BUF_SIZE bytes
    unsigned char* bmp_buf() const { return bmp_buf_.get(); }    // BMP_BUF_SIZE bytes

    // Lock held.
    DeviceTable& devices() { return devices_; }
    BackendDevice* slot_device(int slot) const {
        return slot_in_range(slot) ? devices_.slot_dev[slot] : nullptr;
    }
    // Frees the device list of the last scan (unreferencing its devices) and clears the slot
    // entries that point into it.
    void drop_device_list();
    // The image-name counter: the number the next invented name takes.
    int& img_seq() { return img_seq_; }

    // Set at any time by usb_cam_set_debug_level and read without the lock by every log guard,
    // so atomic: a level changed on one thread while another thread logs is no data race.
    int log_level() const { return log_level_.load(std::memory_order_relaxed); }
    void set_log_level(int level) { log_level_.store(level, std::memory_order_relaxed); }
    // Writes one log line of threshold `level`: to the host's callback when one is set (on this
    // thread, the whole line at once), otherwise to standard output, flushed line by line.
    void log(int level, const char* format, va_list args);
    // Safe at any time from any thread; a null fn restores standard output.
    void set_log_callback(usb_cam_log_fn fn, void* user);

    // The local time a scan sends to each camera.
    std::tm local_now();

  private:
    // Picks the backend for an init: virtual cameras when the host asked for them (or the
    // environment does), libusb otherwise. False, with the reason, for an unusable choice.
    bool select_backend();
    struct FreeBuffer {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    using Buffer = std::unique_ptr<unsigned char, FreeBuffer>;
    Buffer alloc_zeroed(size_t size);
    friend class LibraryTestAccess;

    std::mutex lock_;
    Backend* backend_;
    Buffer data_buf_;
    Buffer bgr_buf_;
    Buffer bmp_buf_;
    DeviceTable devices_;
    int img_seq_ = 0;
    std::atomic<int> log_level_{0};
    std::mutex sink_lock_;  // guards the pair below, never held while the callback runs
    usb_cam_log_fn log_fn_ = nullptr;
    void* log_user_ = nullptr;
    TestHooks hooks_;
    int backend_starts_ = 0;       // successful backend starts, for the tests
    bool backend_pinned_ = false;  // a test chose the backend: init keeps it
    // The host's choice of virtual cameras for the next init: -1 none made (the environment
    // decides), 0 real cameras, 1 to 5 virtual ones.
    int virtual_count_ = -1;
    std::string virtual_dir_;
};

// True for a folder that exists and can be listed.
bool usable_folder(const char* path);

// The one library object of the process. Built on first use and alive until the library is
// unloaded, whatever order static objects are built in.
Library& lib();

}  // namespace usb_cam
