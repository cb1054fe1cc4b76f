// The transport seam: what the library needs from a USB stack, and nothing more. The libusb
// backend (src/backend/libusb/) is the one implementation that talks to real devices; every layer
// above it (exchange, session, scan, downloads, live view, file push) sees only these types.
//
// Result codes are libusb's numbers (0 success, LIBUSB_ERROR_* negative), because the library's
// log prints them as the camera's callers have always seen them; a backend of another kind
// answers with the same numbers.
#pragma once

#include <chrono>
#include <cstdint>

namespace usb_cam {

// A device found by enumeration, and an open one. Each backend defines them; the layers above
// only pass the pointers back to the backend that made them.
struct BackendDevice;
struct BackendHandle;

// Result codes a backend answers with (libusb's values).
constexpr int XFER_ERROR_TIMEOUT = -7;

// What enumeration tells about a device.
struct DeviceIdentity {
    uint16_t vendor = 0;
    uint16_t product = 0;
    int address = 0;
    int configurations = 0;
};

// Where a device sits on the system's buses and how fast it runs, for diagnostics.
struct DeviceLocation {
    int bus = 0;         // 0: the stack does not say
    int ports[8] = {};   // the port numbers from the root hub down
    int port_count = 0;  // 0: the stack does not say
    int speed_kbps = 0;  // 1500, 12000, 480000, 5000000, 10000000, ...; 0: unknown
};

// One alternate setting of one interface, as a configuration descriptor lists it.
struct InterfaceAlt {
    int interface_index;
    int alt_index;
    int number;  // bInterfaceNumber
};

// One bulk transfer of a batch (Backend::bulk_batch): what to move, and how it ended.
struct BulkJob {
    BackendHandle* handle = nullptr;
    unsigned char endpoint = 0;
    unsigned char* data = nullptr;
    int length = 0;
    unsigned timeout_ms = 0;
    int rc = 0;               // 0 or a negative code, as bulk() answers
    int moved = 0;            // the bytes moved either way
    int64_t done_us = 0;      // steady-clock microseconds when the transfer completed
    void* context = nullptr;  // the backend's, while the batch runs
};

// Microseconds on the steady clock, the time base of BulkJob::done_us.
inline int64_t steady_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Backend {
  public:
    virtual ~Backend() = default;

    // Starts the USB stack; 0 or a negative code. Called again only after exit().
    virtual int init() = 0;
    virtual void exit() = 0;
    virtual bool running() const = 0;
    // Why the last init failed, in words, when the backend knows more than its result code
    // (where it looked for a USB stack it could not find); null otherwise.
    virtual const char* init_failure() const { return nullptr; }
    // The name of a result code, for the host's error text ("LIBUSB_ERROR_TIMEOUT").
    virtual const char* error_name(int code) const = 0;

    // Enumerates the bus: the devices (each referenced until free_devices) and their count, or a
    // negative count when enumeration failed (*list is then null).
    virtual long get_devices(BackendDevice*** list) = 0;
    virtual void free_devices(BackendDevice** list) = 0;
    // 0 and *out filled, or a negative code.
    virtual int identity(BackendDevice* device, DeviceIdentity* out) = 0;
    // Calls visit(context, alt) for every alternate setting of configuration `index`; false when
    // the configuration descriptor could not be read.
    virtual bool walk_configuration(BackendDevice* device, int index,
                                    void (*visit)(void* context, const InterfaceAlt& alt),
                                    void* context) = 0;

    // Fills *out as far as the stack can tell; false when it tells nothing.
    virtual bool locate(BackendDevice*, DeviceLocation*) { return false; }
    // The USB stack's own version ("libusb 1.0.26.11724"), "" when it has none to tell.
    virtual const char* stack_version() const { return ""; }

    // Opens the device; 0 and *handle, or a negative code.
    virtual int open(BackendDevice* device, BackendHandle** handle) = 0;
    virtual void close(BackendHandle* handle) = 0;
    virtual int get_configuration(BackendHandle* handle, int* configuration) = 0;
    virtual int set_configuration(BackendHandle* handle, int configuration) = 0;
    // 1 when a kernel driver holds the interface, 0 when none does, or a negative code.
    virtual int kernel_driver_active(BackendHandle* handle, int interface_number) = 0;
    virtual int detach_kernel_driver(BackendHandle* handle, int interface_number) = 0;
    virtual int claim_interface(BackendHandle* handle, int interface_number) = 0;
    virtual int release_interface(BackendHandle* handle, int interface_number) = 0;
    // One bulk transfer on `endpoint` (bit 7 set: device to host); 0 or a negative code, and the
    // bytes moved in *moved either way.
    virtual int bulk(BackendHandle* handle, unsigned char endpoint, unsigned char* data, int length,
                     int* moved, unsigned timeout_ms) = 0;
    // Submits every job before awaiting any, then waits for all of them, so transfers to several
    // devices are in flight at once (each job on its own device). A backend with no asynchronous
    // transfers runs them one after another through bulk(), which still puts every job on the
    // wire before the next batch's. Safe from several threads on disjoint devices.
    virtual void bulk_batch(BulkJob* jobs, int count) {
        for (int i = 0; i < count; ++i) {
            BulkJob& j = jobs[i];
            j.moved = 0;
            j.rc = bulk(j.handle, j.endpoint, j.data, j.length, &j.moved, j.timeout_ms);
            j.done_us = steady_now_us();
        }
    }
};

// An open camera as the layers above use it: the backend that opened it and its handle. A plain
// value (two pointers): opening one allocates nothing of the library's own.
class Link {
  public:
    Link() = default;
    Link(Backend* backend, BackendHandle* handle) : backend_(backend), handle_(handle) {}
    explicit operator bool() const { return handle_ != nullptr; }

    int get_configuration(int* configuration) const {
        return backend_->get_configuration(handle_, configuration);
    }
    int set_configuration(int configuration) const {
        return backend_->set_configuration(handle_, configuration);
    }
    int kernel_driver_active(int interface_number) const {
        return backend_->kernel_driver_active(handle_, interface_number);
    }
    int detach_kernel_driver(int interface_number) const {
        return backend_->detach_kernel_driver(handle_, interface_number);
    }
    int claim(int interface_number) const {
        return backend_->claim_interface(handle_, interface_number);
    }
    int release(int interface_number) const {
        return backend_->release_interface(handle_, interface_number);
    }
    int bulk(unsigned char endpoint, unsigned char* data, int length, int* moved,
             unsigned timeout_ms) const {
        return backend_->bulk(handle_, endpoint, data, length, moved, timeout_ms);
    }
    const char* error_name(int code) const { return backend_->error_name(code); }
    Backend* backend() const { return backend_; }
    BackendHandle* handle() const { return handle_; }
    // Closes the handle; the link is empty afterwards.
    void close() {
        if (handle_ != nullptr) {
            backend_->close(handle_);
            handle_ = nullptr;
        }
    }

  private:
    Backend* backend_ = nullptr;
    BackendHandle* handle_ = nullptr;
};

}  // namespace usb_cam
