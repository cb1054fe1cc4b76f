// The library object: everything the process shares between calls. The locks (one that
// serialises every conversation with a camera in serial mode, a shared/exclusive lock over the
// slot table and one session lock per slot), the USB backend, the working buffers (shared in
// serial mode, each slot's own in per-camera mode), the devices of the last scan and the slot
// table that names them, the image-name counter, the log level and the log sink. The C exports
// reach the process's one object through lib() (api/instance.h) and pass it down: every layer
// below src/api/ takes it as a Library&; nothing in the library is global.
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
#include "core/locks.h"
#include "usb_cam.h"

namespace usb_cam {

constexpr int SLOT_COUNT = 5;  // slots 1..5; entry 0 of the tables is never used
constexpr size_t BGR_BUF_SIZE = 921600;
constexpr size_t BMP_HEADER_SIZE = 54;
constexpr size_t BMP_BUF_SIZE = BMP_HEADER_SIZE + BGR_BUF_SIZE;
constexpr int VIRTUAL_LINK_MBPS_MAX = 100000;  // the fastest virtual link, 10^6 bytes a second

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

// The devices of the last scan and the slots that name them. Written with the slot table held
// exclusively (scan, init, exit) or, for one slot's entry, by that slot's session; read by
// sessions, which hold the table shared.
struct DeviceTable {
    BackendDevice** dev_list = nullptr;  // the scan's enumeration, referenced until dropped
    BackendDevice* slot_dev[SLOT_COUNT + 1] = {};
    int slot_used[SLOT_COUNT + 1] = {};
    int dev_count = 0;
    // Per slot, advanced whenever the slot stops naming the device it named (a rescan that gives
    // it to another camera or empties it, a session that clears it, exit). A call pinned to a
    // slot (PinnedCamera) tells by it whether the slot still holds its camera; a device's address
    // cannot tell, as a freed device's may be handed to the next camera. Kept across exit.
    // Written for a slot only with that slot's session lock (or the slot table exclusively).
    unsigned slot_generation[SLOT_COUNT + 1] = {};
    // Empties the slot, advancing its generation when it named a device.
    void clear_slot(int slot) {
        if (slot_dev[slot] != nullptr) {
            slot_dev[slot] = nullptr;
            ++slot_generation[slot];
        }
    }
};

class Library;

// Everything held exclusively: no session runs while it lives. Scan, init, exit and the choices
// made before init take it. Throws std::system_error when the lock fails, ReentrantCall inside a
// callback.
class TableLock {
  public:
    explicit TableLock(Library& library);
    ~TableLock();
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

  private:
    Library& library_;
};

// What a session on one slot holds: in serial mode the one lock that serialises every camera
// conversation first; then the slot table shared and the slot's own session lock (the slot
// table alone for a number that names no slot). Throws as TableLock does.
class SlotLock {
  public:
    SlotLock(Library& library, int slot);
    ~SlotLock();
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;

  private:
    Library& library_;
    int slot_;  // 0 for a number out of range
    bool serial_;
};

// Several slots at once (usb_cam_capture_slots): as SlotLock, each slot's lock taken in slot
// order, so two calls that name the same cameras never wait for each other in a circle.
class SlotsLock {
  public:
    SlotsLock(Library& library, const int* slots, int count);
    ~SlotsLock();
    SlotsLock(const SlotsLock&) = delete;
    SlotsLock& operator=(const SlotsLock&) = delete;

  private:
    Library& library_;
    bool held_[SLOT_COUNT + 1] = {};
    bool serial_;
};

class Library {
  public:
    Library();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // usb_cam_func_init and usb_cam_func_exit. Both hold the slot table exclusively, so exit
    // never frees a buffer that a call on another thread is using: it waits for that call to end.
    int init();
    void exit();

    // usb_cam_set_concurrency: USB_CAM_SERIAL or USB_CAM_PER_CAMERA for the next init (the
    // caller checked the value). USB_CAM_E_BUSY while initialised. The mode stays across exit.
    int choose_concurrency(int mode);
    bool per_camera() const { return per_camera_.load(std::memory_order_acquire); }

    // Takes everything exclusively (see TableLock).
    TableLock take_lock() { return TableLock(*this); }

    Backend& backend() { return *backend_; }

    // usb_cam_use_virtual_cameras: the choice for the next init (the caller checked it).
    // USB_CAM_E_BUSY while initialised.
    int choose_virtual_cameras(int count, const char* dir);

    // usb_cam_set_virtual_link_rate: each virtual camera's link rate for the next init, in
    // 10^6 bytes a second each way (0 unlimited). USB_CAM_E_BUSY while initialised.
    int choose_virtual_link_rate(int mbps);

    // Whether the backend is the virtual cameras'.
    bool serves_virtual_cameras() const;
    // usb_cam_virtual_fault on the virtual camera in `slot` (virtual cameras serving): USB_CAM_OK,
    // USB_CAM_E_NO_CAMERA or USB_CAM_E_ARGUMENT.
    int virtual_fault(int slot, int fault, int after);

    // The working buffers a call on `slot` uses, its slot lock held: the shared ones in serial
    // mode (made by init), the slot's own in per-camera mode, made on the slot's first use of
    // each; null before init, after exit, or when the allocation failed (the next call tries
    // again). DATA_CAPACITY, BGR_BUF_SIZE and BMP_BUF_SIZE bytes. The BGR buffer is never
    // written: it stays for the live view's "buffer missing" result (src/liveview/liveview.cpp).
    unsigned char* data_buf(int slot);
    unsigned char* bgr_buf(int slot);
    unsigned char* bmp_buf(int slot);

    // The image-name counter, taken for the one step that reads and advances it.
    template <typename F>
    void with_img_seq(F&& step) EXCLUDES(seq_lock_) {
        MutexHold hold(seq_lock_);
        step(img_seq_);
    }

    // Slot table held (shared by sessions, exclusively by scan, init and exit).
    DeviceTable& devices() { return devices_; }
    BackendDevice* slot_device(int slot) const {
        return slot_in_range(slot) ? devices_.slot_dev[slot] : nullptr;
    }
    // Frees the device list of the last scan (unreferencing its devices) and clears the slot
    // entries that point into it.
    void drop_device_list();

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
    // A working buffer from pages_alloc (pages: its size), or from a test's allocation hook
    // (pages 0: the heap's).
    struct FreeBuffer {
        size_t pages;
        void operator()(unsigned char* p) const;
    };
    using Buffer = std::unique_ptr<unsigned char, FreeBuffer>;
    Buffer alloc_zeroed(size_t size);
    // The slot's buffer, made on first use (null when that fails).
    unsigned char* slot_buffer(Buffer& buffer, size_t size);
    void enter_check();  // throws for a call inside a callback, or a lock made to fail
    friend class LibraryTestAccess;
    friend class TableLock;
    friend class SlotLock;
    friend class SlotsLock;

    // One slot's session lock and, in per-camera mode, its own working buffers.
    struct Slot {
        Mutex lock;
        Buffer data GUARDED_BY(lock);
        Buffer bgr GUARDED_BY(lock);
        Buffer bmp GUARDED_BY(lock);
    };

    Mutex lock_;         // serial mode: held by every session, and by scan, init and exit
    SharedMutex table_;  // the slot table: shared by sessions, exclusive for scan, init, exit
    Slot slots_[SLOT_COUNT + 1];
    std::atomic<bool> per_camera_{false};
    Backend* backend_;
    Buffer data_buf_ GUARDED_BY(lock_);
    Buffer bgr_buf_ GUARDED_BY(lock_);
    Buffer bmp_buf_ GUARDED_BY(lock_);
    DeviceTable devices_;
    Mutex seq_lock_;
    int img_seq_ GUARDED_BY(seq_lock_) = 0;
    std::atomic<int> log_level_{0};
    Mutex sink_lock_;  // guards the pair below, never held while the callback runs
    usb_cam_log_fn log_fn_ GUARDED_BY(sink_lock_) = nullptr;
    void* log_user_ GUARDED_BY(sink_lock_) = nullptr;
    TestHooks hooks_;
    int backend_starts_ = 0;       // successful backend starts, for the tests
    bool backend_pinned_ = false;  // a test chose the backend: init keeps it
    // The host's choice of virtual cameras for the next init: -1 none made (the environment
    // decides), 0 real cameras, 1 to 5 virtual ones.
    int virtual_count_ = -1;
    std::string virtual_dir_;
    int virtual_mbps_ = -1;
    bool test_no_data_ = false;  // a test made every data buffer missing  // -1: none chosen
                                 // (USB_CAM_VIRTUAL_LINK_MBPS decides)
};

// True for a folder that exists and can be listed.
bool usable_folder(const char* path);

}  // namespace usb_cam
