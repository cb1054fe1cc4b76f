// The library object: init, exit and the state they own.
#include "core/library.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <system_error>

#include "backend/libusb/libusb_backend.h"
#include "backend/virtual/virtual_backend.h"
#include "core/cmd_block.h"
#include "core/last_error.h"
#include "core/log.h"
#include "core/log_texts.h"

namespace usb_cam {

Library::Library() : backend_(&backend_over_libusb()) {}

// Nothing to release at unload: the process is ending, and a host that wanted the USB stack
// stopped called exit.
Library::~Library() = default;

Library& lib() {
    static Library library;
    return library;
}

void Library::set_log_callback(usb_cam_log_fn fn, void* user) {
    std::lock_guard<std::mutex> hold(sink_lock_);
    log_fn_ = fn;
    log_user_ = user;
}

void Library::log(int level, const char* format, va_list args) {
    usb_cam_log_fn fn = nullptr;
    void* user = nullptr;
    {
        std::lock_guard<std::mutex> hold(sink_lock_);
        fn = log_fn_;
        user = log_user_;
    }
    if (fn == nullptr) {
        std::vprintf(format, args);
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

std::unique_lock<std::mutex> Library::take_lock() {
    if (refuse_reentry()) {
        throw ReentrantCall();
    }
    if (hooks_.lock_fails && hooks_.lock_fails()) {
        set_last_error(ErrorKind::NoCamera, "the library's lock could not be taken");
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    return std::unique_lock<std::mutex>(lock_);
}

Library::Buffer Library::alloc_zeroed(size_t size) {
    void* p = hooks_.alloc ? hooks_.alloc(size) : std::malloc(size);
    if (p != nullptr) {
        std::memset(p, 0, size);
    }
    return Buffer(static_cast<unsigned char*>(p));
}

std::tm Library::local_now() {
    if (hooks_.local_time) {
        return hooks_.local_time();
    }
    std::time_t now = std::time(nullptr);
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
        devices_.slot_dev[i] = nullptr;
    }
}

int Library::init() {
    if (refuse_reentry()) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(lock_);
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
            set_last_error(ErrorKind::NoCamera, "the USB stack could not be started (%s)",
                           backend_->error_name(rc));
            return -2;  // no USB stack: nothing may use one
        }
        ++backend_starts_;
    }
    if (!data_buf_) {
        data_buf_ = alloc_zeroed(static_cast<size_t>(DATA_CAPACITY));
        if (!data_buf_) {
            USB_CAM_LOG(LOG_ERROR, TXT_INIT_NO_BUFFER);
            set_last_error(ErrorKind::NoCamera, "the transfer buffer could not be allocated");
            return -1;
        }
    }
    if (!bgr_buf_) {
        bgr_buf_ = alloc_zeroed(BGR_BUF_SIZE);
        if (!bgr_buf_) {
            data_buf_.reset();
            USB_CAM_LOG(LOG_ERROR, TXT_INIT_NO_PRV_BUFFER);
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
            USB_CAM_LOG(LOG_ERROR, TXT_INIT_NO_PRV_BUFFER2);
            set_last_error(ErrorKind::NoCamera, "the live-view BMP buffer could not be allocated");
            return -4;
        }
    }
    USB_CAM_LOG(LOG_INFO, TXT_INIT_OK);
    return 0;
}

int Library::choose_virtual_cameras(int count, const char* dir) {
    if (refuse_reentry()) {
        return USB_CAM_E_BUSY;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (backend_->running()) {
        set_last_error(ErrorKind::Busy, "virtual cameras are chosen before init, or after exit");
        return USB_CAM_E_BUSY;
    }
    virtual_count_ = count;
    virtual_dir_ = dir != nullptr ? dir : "";
    return USB_CAM_OK;
}

bool Library::select_backend() {
    if (backend_pinned_) {
        return true;
    }
    int count = virtual_count_;
    std::string dir = virtual_dir_;
    if (count < 0) {
        const char* env = std::getenv("USB_CAM_VIRTUAL_CAMERAS");
        count = 0;
        if (env != nullptr && *env != '\0') {
            char* end = nullptr;
            const long n = std::strtol(env, &end, 10);
            if (*end != '\0' || n < 0 || n > SLOT_COUNT) {
                set_last_error(ErrorKind::Argument,
                               "USB_CAM_VIRTUAL_CAMERAS=%s: not a count of 0 to %d", env,
                               SLOT_COUNT);
                return false;
            }
            count = static_cast<int>(n);
        }
        const char* env_dir = std::getenv("USB_CAM_VIRTUAL_DIR");
        dir = env_dir != nullptr ? env_dir : "";
        if (count > 0 && !dir.empty() && !usable_folder(dir.c_str())) {
            set_last_error(ErrorKind::Argument, "USB_CAM_VIRTUAL_DIR=%s: not a readable folder",
                           dir.c_str());
            return false;
        }
    }
    if (count > 0) {
        virtual_configure(virtual_backend(), count, dir);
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
    std::lock_guard<std::mutex> hold(lock_);
    data_buf_.reset();
    bgr_buf_.reset();
    bmp_buf_.reset();
    drop_device_list();
    devices_ = DeviceTable{};
    backend_->exit();
    USB_CAM_LOG(LOG_INFO, TXT_EXIT_OK);
}

}  // namespace usb_cam
