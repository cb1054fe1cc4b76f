// The library object: init, exit and the state they own.
#include "core/library.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <system_error>

#include "backend/libusb/libusb_backend.h"
#include "backend/virtual/virtual_backend.h"
#include "protocol/cmd_block.h"
#include "core/last_error.h"
#include "core/log.h"
#include "core/log_texts.h"
#include "core/platform.h"

namespace usb_cam {

Library::Library() : backend_(&backend_over_libusb()) {}

// Nothing to release at unload: the process is ending, and a host that wanted the USB stack
// stopped called exit.
Library::~Library() = default;

void Library::set_log_callback(usb_cam_log_fn fn, void* user) {
    MutexHold hold(sink_lock_);
    log_fn_ = fn;
    log_user_ = user;
}

void Library::log(int level, const char* format, va_list args) {
    usb_cam_log_fn fn = nullptr;
    void* user = nullptr;
    {
        MutexHold hold(sink_lock_);
        fn = log_fn_;
        user = log_user_;
    }
    if (fn == nullptr) {
        // Flushed at once, so a host or a test runner reading a pipe or a file sees each line
        // where it happened among its own output, not when the buffer fills or the process ends.
        std::vprintf(format, args);
        std::fflush(stdout);
        return;
    }
    // A line is a path or a name with a few words around it: it fits. One that does not is
    // formatted again into room of its own rather than cut.
    char line[1024];
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(line, sizeof(line), format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    InCallback inside;
    if (static_cast<size_t>(n) < sizeof(line)) {
        fn(user, level, line);
    } else {
        std::unique_ptr<char[]> big(new char[static_cast<size_t>(n) + 1]);
        std::vsnprintf(big.get(), static_cast<size_t>(n) + 1, format, again);
        fn(user, level, big.get());
    }
    va_end(again);
}

bool usable_folder(const char* path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
        return false;
    }
    std::filesystem::directory_iterator it(path, ec);
    return !ec;
}

namespace {

// Inside a callback, the thread may hold the lock already (the call the callback runs in).
bool refuse_reentry() {
    if (InCallback::active()) {
        set_last_error(ErrorKind::Busy,
                       "called from inside one of the library's callbacks on the same thread");
        return true;
    }
    return false;
}

}  // namespace

void Library::enter_check() {
    if (refuse_reentry()) {
        throw ReentrantCall();
    }
    if (hooks_.lock_fails && hooks_.lock_fails()) {
        set_last_error(ErrorKind::NoCamera, "the library's lock could not be taken");
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
}

TableLock::TableLock(Library& library) : library_(library) {
    library_.enter_check();
    library_.lock_.lock();
    library_.table_.lock();
}

TableLock::~TableLock() {
    library_.table_.unlock();
    library_.lock_.unlock();
}

// The mode is read once, so a session releases what it took even if the mode changed meanwhile
// (it changes only while not initialised, when every session ends at once).
SlotLock::SlotLock(Library& library, int slot)
    : library_(library), slot_(slot_in_range(slot) ? slot : 0), serial_(!library.per_camera()) {
    library_.enter_check();
    if (serial_) {
        library_.lock_.lock();
    }
    library_.table_.lock_shared();
    if (slot_ != 0) {
        library_.slots_[slot_].lock.lock();
    }
}

SlotLock::~SlotLock() {
    if (slot_ != 0) {
        library_.slots_[slot_].lock.unlock();
    }
    library_.table_.unlock_shared();
    if (serial_) {
        library_.lock_.unlock();
    }
}

SlotsLock::SlotsLock(Library& library, const int* slots, int count)
    : library_(library), serial_(!library.per_camera()) {
    library_.enter_check();
    for (int i = 0; i < count; ++i) {
        if (slot_in_range(slots[i])) {
            held_[slots[i]] = true;
        }
    }
    if (serial_) {
        library_.lock_.lock();
    }
    library_.table_.lock_shared();
    for (int s = 1; s <= SLOT_COUNT; ++s) {
        if (held_[s]) {
            library_.slots_[s].lock.lock();
        }
    }
}

SlotsLock::~SlotsLock() {
    for (int s = SLOT_COUNT; s >= 1; --s) {
        if (held_[s]) {
            library_.slots_[s].lock.unlock();
        }
    }
    library_.table_.unlock_shared();
    if (serial_) {
        library_.lock_.unlock();
    }
}

void Library::FreeBuffer::operator()(unsigned char* p) const {
    if (pages != 0) {
        pages_free(p, pages);
    } else {
        std::free(p);
    }
}

// Pages of its own where no test hook stands in: a large buffer stays out of the resident set
// until a transfer writes it, which matters for five slots' buffers.
Library::Buffer Library::alloc_zeroed(size_t size) {
    if (hooks_.alloc) {
        void* p = hooks_.alloc(size);
        if (p != nullptr) {
            std::memset(p, 0, size);
        }
        return Buffer(static_cast<unsigned char*>(p), FreeBuffer{0});
    }
    return Buffer(static_cast<unsigned char*>(pages_alloc(size)), FreeBuffer{size});
}

unsigned char* Library::slot_buffer(Buffer& buffer, size_t size) {
    if (!buffer && backend_->running() && !(test_no_data_ && size == size_t(DATA_CAPACITY))) {
        buffer = alloc_zeroed(size);  // null again when it fails: the next call tries anew
    }
    return buffer.get();
}

// Called with the slot's SlotLock held: the serial lock in serial mode, the slot's own lock in
// per-camera mode (the mode cannot change while a session holds them).
unsigned char* Library::data_buf(int slot) {
    if (!per_camera()) {
        lock_.assert_held();
        return data_buf_.get();
    }
    if (!slot_in_range(slot)) {
        return nullptr;  // a number that names no slot has no buffers of its own
    }
    Slot& s = slots_[slot];
    s.lock.assert_held();
    return slot_buffer(s.data, static_cast<size_t>(DATA_CAPACITY));
}

unsigned char* Library::bgr_buf(int slot) {
    if (!per_camera()) {
        lock_.assert_held();
        return bgr_buf_.get();
    }
    if (!slot_in_range(slot)) {
        return nullptr;  // a number that names no slot has no buffers of its own
    }
    Slot& s = slots_[slot];
    s.lock.assert_held();
    return slot_buffer(s.bgr, BGR_BUF_SIZE);
}

unsigned char* Library::bmp_buf(int slot) {
    if (!per_camera()) {
        lock_.assert_held();
        return bmp_buf_.get();
    }
    if (!slot_in_range(slot)) {
        return nullptr;  // a number that names no slot has no buffers of its own
    }
    Slot& s = slots_[slot];
    s.lock.assert_held();
    return slot_buffer(s.bmp, BMP_BUF_SIZE);
}

std::tm Library::local_now() {
    if (hooks_.local_time) {
        return hooks_.local_time();
    }
    // A 32-bit time_t ends in January 2038; every build uses 64 bits (cmake/windows.cmake asks
    // mingw-w64 for them on 32-bit Windows, where its default is 32).
    static_assert(sizeof(std::time_t) >= 8, "the clock must run past 2038: 64-bit time_t");
    std::time_t now = hooks_.now ? static_cast<std::time_t>(hooks_.now()) : std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    return tm;
}

void Library::drop_device_list() {
    if (devices_.dev_list != nullptr) {
        backend_->free_devices(devices_.dev_list);
        devices_.dev_list = nullptr;
    }
    for (int i = 1; i <= SLOT_COUNT; ++i) {
        devices_.clear_slot(i);
    }
}

int Library::init() {
    if (refuse_reentry()) {
        return -1;
    }
    MutexHold hold(lock_);
    ExclusiveHold table(table_);
    // Already initialised: a second backend and second buffers would only leak the first.
    if (backend_->running() && data_buf_ && bgr_buf_ && bmp_buf_) {
        return 0;
    }
    if (!backend_->running()) {
        if (!select_backend()) {
            return -2;
        }
        const int rc = backend_->init();
        if (rc != 0) {
            if (const char* why = backend_->init_failure()) {
                set_last_error(ErrorKind::NoCamera, "the USB stack could not be started: %s", why);
            } else {
                set_last_error(ErrorKind::NoCamera, "the USB stack could not be started (%s)",
                               backend_->error_name(rc));
            }
            return -2;  // no USB stack: nothing may use one
        }
        ++backend_starts_;
    }
    if (!data_buf_) {
        data_buf_ = alloc_zeroed(static_cast<size_t>(DATA_CAPACITY));
        if (!data_buf_) {
            USB_CAM_LOG(*this, LOG_ERROR, TXT_INIT_NO_BUFFER);
            set_last_error(ErrorKind::NoCamera, "the transfer buffer could not be allocated");
            return -1;
        }
    }
    if (!bgr_buf_) {
        bgr_buf_ = alloc_zeroed(BGR_BUF_SIZE);
        if (!bgr_buf_) {
            data_buf_.reset();
            USB_CAM_LOG(*this, LOG_ERROR, TXT_INIT_NO_PRV_BUFFER);
            set_last_error(ErrorKind::NoCamera,
                           "the live-view colour buffer could not be allocated");
            return -3;
        }
    }
    if (!bmp_buf_) {
        bmp_buf_ = alloc_zeroed(BMP_BUF_SIZE);
        if (!bmp_buf_) {
            data_buf_.reset();
            bgr_buf_.reset();
            USB_CAM_LOG(*this, LOG_ERROR, TXT_INIT_NO_PRV_BUFFER2);
            set_last_error(ErrorKind::NoCamera, "the live-view BMP buffer could not be allocated");
            return -4;
        }
    }
    USB_CAM_LOG(*this, LOG_INFO, TXT_INIT_OK);
    return 0;
}

int Library::choose_concurrency(int mode) {
    if (refuse_reentry()) {
        return USB_CAM_E_BUSY;
    }
    MutexHold hold(lock_);
    ExclusiveHold table(table_);
    if (backend_->running()) {
        set_last_error(ErrorKind::Busy, "the concurrency is chosen before init, or after exit");
        return USB_CAM_E_BUSY;
    }
    per_camera_.store(mode == USB_CAM_PER_CAMERA, std::memory_order_release);
    return USB_CAM_OK;
}

int Library::choose_virtual_link_rate(int mbps) {
    if (refuse_reentry()) {
        return USB_CAM_E_BUSY;
    }
    MutexHold hold(lock_);
    ExclusiveHold table(table_);
    if (backend_->running()) {
        set_last_error(ErrorKind::Busy,
                       "the virtual link rate is chosen before init, or after exit");
        return USB_CAM_E_BUSY;
    }
    virtual_mbps_ = mbps;
    return USB_CAM_OK;
}

bool Library::serves_virtual_cameras() const {
    return backend_ == &as_backend(virtual_backend());
}

int Library::virtual_fault(int slot, int fault, int after) {
    return usb_cam::virtual_fault(virtual_backend(), slot, fault, after);
}

int Library::choose_virtual_cameras(int count, const char* dir) {
    if (refuse_reentry()) {
        return USB_CAM_E_BUSY;
    }
    MutexHold hold(lock_);
    ExclusiveHold table(table_);
    if (backend_->running()) {
        set_last_error(ErrorKind::Busy, "virtual cameras are chosen before init, or after exit");
        return USB_CAM_E_BUSY;
    }
    virtual_count_ = count;
    virtual_dir_ = dir != nullptr ? dir : "";
    return USB_CAM_OK;
}

namespace {

// The environment variable's whole number of 0 to `most` in *out (0 when unset or empty); false,
// with the reason, for anything else.
bool env_number(const char* name, int most, const char* what, int* out) {
    const char* env = std::getenv(name);
    *out = 0;
    if (env == nullptr || *env == '\0') {
        return true;
    }
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (*end != '\0' || n < 0 || n > most) {
        set_last_error(ErrorKind::Argument, "%s=%s: not %s of 0 to %d", name, env, what, most);
        return false;
    }
    *out = static_cast<int>(n);
    return true;
}

}  // namespace

bool Library::select_backend() {
    if (backend_pinned_) {
        return true;
    }
    int count = virtual_count_;
    std::string dir = virtual_dir_;
    if (count < 0) {
        if (!env_number("USB_CAM_VIRTUAL_CAMERAS", SLOT_COUNT, "a count", &count)) {
            return false;
        }
        const char* env_dir = std::getenv("USB_CAM_VIRTUAL_DIR");
        dir = env_dir != nullptr ? env_dir : "";
        if (count > 0 && !dir.empty() && !usable_folder(dir.c_str())) {
            set_last_error(ErrorKind::Argument, "USB_CAM_VIRTUAL_DIR=%s: not a readable folder",
                           dir.c_str());
            return false;
        }
    }
    int mbps = virtual_mbps_;
    if (mbps < 0 &&
        !env_number("USB_CAM_VIRTUAL_LINK_MBPS", VIRTUAL_LINK_MBPS_MAX, "a rate", &mbps)) {
        return false;
    }
    if (count > 0) {
        virtual_configure(virtual_backend(), count, dir, mbps);
        backend_ = &as_backend(virtual_backend());
    } else {
        backend_ = &backend_over_libusb();
    }
    return true;
}

void Library::exit() {
    if (refuse_reentry()) {
        return;
    }
    MutexHold hold(lock_);
    ExclusiveHold table(table_);
    data_buf_.reset();
    bgr_buf_.reset();
    bmp_buf_.reset();
    for (Slot& s : slots_) {
        MutexHold slot(s.lock);  // free: no session runs while the table is held
        s.data.reset();
        s.bgr.reset();
        s.bmp.reset();
    }
    drop_device_list();
    DeviceTable emptied;
    std::memcpy(emptied.slot_generation, devices_.slot_generation, sizeof emptied.slot_generation);
    devices_ = emptied;
    backend_->exit();
    USB_CAM_LOG(*this, LOG_INFO, TXT_EXIT_OK);
}

}  // namespace usb_cam
