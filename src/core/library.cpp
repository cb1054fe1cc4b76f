// The library object: init, exit and the state they own.
#include "core/library.h"

#include <cstdio>
#include <cstring>
#include <system_error>

#include "backend/libusb/libusb_backend.h"
#include "core/cmd_block.h"
#include "core/log.h"
#include "core/log_texts.h"

namespace usb_cam {
namespace {

void print_to_stdout(const char* format, va_list args) {
    std::vprintf(format, args);
}

}  // namespace

Library::Library() : backend_(&backend_over_libusb()), sink_(print_to_stdout) {}

// Nothing to release at unload: the process is ending, and a host that wanted the USB stack
// stopped called exit.
Library::~Library() = default;

Library& lib() {
    static Library library;
    return library;
}

std::unique_lock<std::mutex> Library::take_lock() {
    if (hooks_.lock_fails && hooks_.lock_fails()) {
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
    std::lock_guard<std::mutex> hold(lock_);
    // Already initialised: a second backend and second buffers would only leak the first.
    if (backend_->running() && data_buf_ && bgr_buf_ && bmp_buf_) {
        return 0;
    }
    if (!backend_->running()) {
        if (backend_->init() != 0) {
            return -2;  // no USB stack: nothing may use one
        }
        ++backend_starts_;
    }
    if (!data_buf_) {
        data_buf_ = alloc_zeroed(static_cast<size_t>(DATA_CAPACITY));
        if (!data_buf_) {
            USB_CAM_LOG(LOG_ERROR, TXT_INIT_NO_BUFFER);
            return -1;
        }
    }
    if (!bgr_buf_) {
        bgr_buf_ = alloc_zeroed(BGR_BUF_SIZE);
        if (!bgr_buf_) {
            data_buf_.reset();
            USB_CAM_LOG(LOG_ERROR, TXT_INIT_NO_PRV_BUFFER);
            return -3;
        }
    }
    if (!bmp_buf_) {
        bmp_buf_ = alloc_zeroed(BMP_BUF_SIZE);
        if (!bmp_buf_) {
            data_buf_.reset();
            bgr_buf_.reset();
            USB_CAM_LOG(LOG_ERROR, TXT_INIT_NO_PRV_BUFFER2);
            return -4;
        }
    }
    USB_CAM_LOG(LOG_INFO, TXT_INIT_OK);
    return 0;
}

void Library::exit() {
    std::lock_guard<std::mutex> hold(lock_);
    data_buf_.reset();
    bgr_buf_.reset();
    bmp_buf_.reset();
    drop_device_list();
    backend_->exit();
    USB_CAM_LOG(LOG_INFO, TXT_EXIT_OK);
}

}  // namespace usb_cam
