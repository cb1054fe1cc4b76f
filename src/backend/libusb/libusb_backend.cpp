// The backend over libusb 1.0, called through the table of libusb_api.h. Its types are libusb's
// own, cast at this one boundary: a BackendDevice is a libusb_device, a BackendHandle a
// libusb_device_handle.
#include "backend/libusb/libusb_backend.h"

#include <cstdio>
#include <string>

#include <mutex>

#include "backend/libusb/libusb_api.h"

namespace usb_cam {
namespace {

// Carries out the transport interface with libusb. A successful init fills the function table and
// then creates the context, which the device list, event handling and running() depend on; exit
// undoes both in reverse. Single transfers block inside libusb, while a batch submits asynchronous
// transfers, and a callback writes each result into its job and counts down to the end of the
// wait. The transfers of a batch are borrowed from a small pool under a mutex and returned
// afterwards. The two casts here convert pointer types only and take no reference.
libusb_device* dev(BackendDevice* d) {
    return reinterpret_cast<libusb_device*>(d);
}
libusb_device_handle* hnd(BackendHandle* h) {
    return reinterpret_cast<libusb_device_handle*>(h);
}

class LibusbBackend final : public Backend {
  public:
    // Loads the table before anything else, since every libusb call goes through it. The failure
    // text is cleared first, so init_failure speaks only of the latest attempt; it stays empty
    // when libusb loads but libusb_init fails.
    int init() override {
        failure_.clear();
        if (!load_libusb(&lib_, &failure_)) {
            return LIBUSB_ERROR_NOT_FOUND;  // no libusb: the USB stack cannot start
        }
        libusb_context* ctx = nullptr;
        const int rc = lib_.libusb_init(&ctx);
        if (rc != 0) {
            // Empties the table again, so that a later init starts from the same state as the
            // first.
            unload_libusb(&lib_);
            return rc;  // no context: nothing may use one
        }
        ctx_ = ctx;
        lib_.libusb_set_option(ctx_, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING);
        return 0;
    }

    // The order matters: the pooled transfers are freed while the table still holds
    // libusb_free_transfer, then the context ends, and the table is emptied last. No batch may be
    // running, because pooled transfers are freed whether lent out or not. A second call finds
    // null pointers and does nothing.
    void exit() override {
        {
            std::lock_guard<std::mutex> hold(pool_lock_);
            for (libusb_transfer*& t : pool_) {
                if (t != nullptr) {
                    lib_.libusb_free_transfer(t);
                    t = nullptr;
                }
            }
            pool_used_ = 0;
        }
        if (ctx_ != nullptr) {
            lib_.libusb_exit(ctx_);
            ctx_ = nullptr;
            unload_libusb(&lib_);
        }
    }

    // The pointer is into failure_, so it holds only until the next init.
    const char* init_failure() const override {
        return failure_.empty() ? nullptr : failure_.c_str();
    }

    bool running() const override { return ctx_ != nullptr; }

    const char* error_name(int code) const override {
        // libusb's own names once it is loaded; before, the one failure init can have.
        if (lib_.libusb_error_name != nullptr) {
            return lib_.libusb_error_name(code);
        }
        return code == LIBUSB_ERROR_NOT_FOUND ? "LIBUSB_ERROR_NOT_FOUND" : "LIBUSB_ERROR_OTHER";
    }

    long get_devices(BackendDevice*** list) override {
        libusb_device** devices = nullptr;
        const ssize_t n = lib_.libusb_get_device_list(ctx_, &devices);
        *list = n < 0 ? nullptr : reinterpret_cast<BackendDevice**>(devices);
        return static_cast<long>(n);
    }

    void free_devices(BackendDevice** list) override {
        // The 1 makes libusb drop its reference on each device as well as free the array. An open
        // handle keeps its own reference, so a camera already opened outlives the list.
        lib_.libusb_free_device_list(reinterpret_cast<libusb_device**>(list), 1);
    }

    int identity(BackendDevice* device, DeviceIdentity* out) override {
        libusb_device_descriptor desc{};
        const int rc = lib_.libusb_get_device_descriptor(dev(device), &desc);
        if (rc != 0) {
            return rc;
        }
        out->vendor = desc.idVendor;
        out->product = desc.idProduct;
        out->address = lib_.libusb_get_device_address(dev(device));
        out->configurations = desc.bNumConfigurations;
        return 0;
    }

    bool locate(BackendDevice* device, DeviceLocation* out) override {
        out->bus = lib_.libusb_get_bus_number(dev(device));
        uint8_t ports[8] = {};
        // A negative code becomes a port count of 0, which DeviceLocation reads as not known. The
        // local array has as many entries as out->ports, so the copy below stays in bounds.
        const int n = lib_.libusb_get_port_numbers(dev(device), ports, sizeof ports);
        out->port_count = n < 0 ? 0 : n;
        for (int i = 0; i < out->port_count; ++i) {
            out->ports[i] = ports[i];
        }
        // By libusb_speed: unknown, low, full, high, super, super plus.
        static const int kbps[] = {0, 1500, 12000, 480000, 5000000, 10000000};
        const int speed = lib_.libusb_get_device_speed(dev(device));
        // The speed is used as an index: high speed is 3 and gives 480000. A negative value, or
        // one past the table's six entries, gives 0 for unknown; the bound must grow with the
        // table.
        out->speed_kbps = speed >= 0 && speed < 6 ? kbps[speed] : 0;
        return true;
    }

    // The version of the libusb loaded now (on Windows, the libusb-1.0.dll init found). Asked
    // under the library's lock, while running.
    const char* stack_version() const override {
        // The table is empty before init has loaded libusb and after exit, so the pointer is
        // tested before the call.
        if (lib_.libusb_get_version == nullptr) {
            return "";
        }
        const libusb_version* v = lib_.libusb_get_version();
        // Written into a member buffer, so the returned text stays valid after the call but is
        // overwritten by the next one; a longer text is cut to fit.
        std::snprintf(version_, sizeof version_, "libusb %u.%u.%u.%u%s", v->major, v->minor,
                      v->micro, v->nano, v->rc != nullptr ? v->rc : "");
        return version_;
    }

    bool walk_configuration(BackendDevice* device, int index,
                            void (*visit)(void*, const InterfaceAlt&), void* context) override {
        libusb_config_descriptor* config = nullptr;
        if (lib_.libusb_get_config_descriptor(dev(device), static_cast<uint8_t>(index), &config) !=
                0 ||
            config == nullptr) {
            return false;
        }
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& intf = config->interface[i];
            for (int a = 0; a < intf.num_altsetting; ++a) {
                // Passes both the position in the descriptor and bInterfaceNumber, since the two
                // need not agree and claiming goes by the number. The InterfaceAlt is a temporary:
                // visit must copy what it wants to keep.
                visit(context, InterfaceAlt{i, a, intf.altsetting[a].bInterfaceNumber});
            }
        }
        lib_.libusb_free_config_descriptor(config);
        return true;
    }

    // On failure *handle becomes null, so a Link built from it tests as empty.
    int open(BackendDevice* device, BackendHandle** handle) override {
        libusb_device_handle* h = nullptr;
        const int rc = lib_.libusb_open(dev(device), &h);
        *handle = rc == 0 ? reinterpret_cast<BackendHandle*>(h) : nullptr;
        return rc;
    }

    void close(BackendHandle* handle) override { lib_.libusb_close(hnd(handle)); }

    int get_configuration(BackendHandle* handle, int* configuration) override {
        return lib_.libusb_get_configuration(hnd(handle), configuration);
    }
    int set_configuration(BackendHandle* handle, int configuration) override {
        return lib_.libusb_set_configuration(hnd(handle), configuration);
    }
    int kernel_driver_active(BackendHandle* handle, int interface_number) override {
        return lib_.libusb_kernel_driver_active(hnd(handle), interface_number);
    }
    int detach_kernel_driver(BackendHandle* handle, int interface_number) override {
        return lib_.libusb_detach_kernel_driver(hnd(handle), interface_number);
    }
    int claim_interface(BackendHandle* handle, int interface_number) override {
        return lib_.libusb_claim_interface(hnd(handle), interface_number);
    }
    int release_interface(BackendHandle* handle, int interface_number) override {
        return lib_.libusb_release_interface(hnd(handle), interface_number);
    }
    int bulk(BackendHandle* handle, unsigned char endpoint, unsigned char* data, int length,
             int* moved, unsigned timeout_ms) override {
        *moved = 0;
        // A transfer that times out may already have moved part of its data, so the count matters
        // even with a negative code. To libusb, a timeout of 0 means no limit.
        return lib_.libusb_bulk_transfer(hnd(handle), endpoint, data, length, moved, timeout_ms);
    }

    // Every job submitted through libusb's asynchronous interface, then events handled until the
    // last one completed. The transfers come from a pool made on first use and kept until exit,
    // so a batch allocates nothing after the first; a batch while the pool is lent out to another
    // thread's batch makes its own.
    void bulk_batch(BulkJob* jobs, int count) override {
        libusb_transfer* xfer[kPoolSize] = {};
        bool pooled[kPoolSize] = {};
        int remaining = 0;
        int all_done = 0;
        Completion done{&remaining, &all_done};
        // Works in rounds of at most kPoolSize: 23 jobs run as 10, 10 and 3. A round is waited for
        // before the next is submitted, so only jobs of the same round are in flight together.
        for (int start = 0; start < count; start += kPoolSize) {
            const int n = count - start < kPoolSize ? count - start : kPoolSize;
            remaining = 0;
            all_done = 0;
            for (int i = 0; i < n; ++i) {
                pooled[i] = false;
                xfer[i] = lend(&pooled[i]);
            }
            for (int i = 0; i < n; ++i) {
                BulkJob& j = jobs[start + i];
                j.moved = 0;
                j.context = &done;
                // A job that gets no transfer ends here with its own error, and the others still
                // go out.
                if (xfer[i] == nullptr) {
                    j.rc = LIBUSB_ERROR_NO_MEM;
                    j.done_us = steady_now_us();
                    continue;
                }
                libusb_fill_bulk_transfer(xfer[i], hnd(j.handle), j.endpoint, j.data, j.length,
                                          &LibusbBackend::completed, &j, j.timeout_ms);
                ++remaining;
                const int rc = lib_.libusb_submit_transfer(xfer[i]);
                if (rc != 0) {
                    // A refused submission never reaches completed, so its count is taken back
                    // here and the job ends with libusb's code.
                    --remaining;
                    j.rc = rc;
                    j.done_us = steady_now_us();
                }
            }
            // With nothing in flight no callback will set all_done, and the loop below would wait
            // for ever.
            if (remaining == 0) {
                all_done = 1;
            }
            while (all_done == 0) {
                timeval tv{1, 0};
                // One second bounds a single call, not the batch: the loop goes round until
                // all_done is set. Passing all_done lets libusb return early when another thread's
                // event handling has already finished the work.
                if (lib_.libusb_handle_events_timeout_completed(ctx_, &tv, &all_done) < 0) {
                    break;  // the transfers still end by their own timeouts
                }
            }
            for (int i = 0; i < n; ++i) {
                give_back(xfer[i], pooled[i]);
            }
        }
    }

  private:
    // Must not exceed the number of bits in pool_used_, which has one per slot.
    static constexpr int kPoolSize = 10;

    // Points at the counters in the running bulk_batch call; all jobs of a round share it through
    // BulkJob::context.
    struct Completion {
        int* remaining;
        int* all_done;
    };

    // Runs inside libusb's event handling. It translates the transfer status into the code bulk()
    // would give, so callers treat both paths alike, and stores the byte count for failed
    // transfers too. The last one to finish ends the wait.
    static void LIBUSB_CALL completed(libusb_transfer* t) {
        BulkJob& j = *static_cast<BulkJob*>(t->user_data);
        j.done_us = steady_now_us();
        j.moved = t->actual_length;
        switch (t->status) {
            case LIBUSB_TRANSFER_COMPLETED:
                j.rc = 0;
                break;
            case LIBUSB_TRANSFER_TIMED_OUT:
                j.rc = LIBUSB_ERROR_TIMEOUT;
                break;
            case LIBUSB_TRANSFER_STALL:
                j.rc = LIBUSB_ERROR_PIPE;
                break;
            case LIBUSB_TRANSFER_NO_DEVICE:
                j.rc = LIBUSB_ERROR_NO_DEVICE;
                break;
            case LIBUSB_TRANSFER_OVERFLOW:
                j.rc = LIBUSB_ERROR_OVERFLOW;
                break;
            default:  // error, cancelled: what libusb_bulk_transfer answers for them
                j.rc = LIBUSB_ERROR_IO;
                break;
        }
        Completion& c = *static_cast<Completion*>(j.context);
        if (--*c.remaining == 0) {
            *c.all_done = 1;
        }
    }

    // Takes the first slot whose bit is clear and allocates its transfer on first use: with
    // pool_used_ at binary 101, slot 1 is lent and the mask becomes 111. When no slot can serve,
    // it allocates a separate transfer and leaves *pooled as the caller set it, false. The result
    // may be null.
    libusb_transfer* lend(bool* pooled) {
        {
            std::lock_guard<std::mutex> hold(pool_lock_);
            for (int i = 0; i < kPoolSize; ++i) {
                if ((pool_used_ & 1u << i) == 0) {
                    if (pool_[i] == nullptr) {
                        // The argument counts isochronous packets, which bulk transfers do not
                        // have.
                        pool_[i] = lib_.libusb_alloc_transfer(0);
                    }
                    if (pool_[i] != nullptr) {
                        pool_used_ |= 1u << i;
                        *pooled = true;
                        return pool_[i];
                    }
                }
            }
        }
        return lib_.libusb_alloc_transfer(0);
    }
    // A pooled transfer only has its bit cleared and stays allocated for the next batch; one made
    // outside the pool is freed. Null, from a failed allocation, is accepted.
    void give_back(libusb_transfer* t, bool pooled) {
        if (t == nullptr) {
            return;
        }
        if (!pooled) {
            lib_.libusb_free_transfer(t);
            return;
        }
        std::lock_guard<std::mutex> hold(pool_lock_);
        for (int i = 0; i < kPoolSize; ++i) {
            if (pool_[i] == t) {
                pool_used_ &= ~(1u << i);
            }
        }
    }

    LibusbApi lib_;
    std::string failure_;  // why the last init found no usable libusb
    libusb_context* ctx_ = nullptr;
    // Guards pool_ and pool_used_, which batches on several threads share.
    std::mutex pool_lock_;
    libusb_transfer* pool_[kPoolSize] = {};
    unsigned pool_used_ = 0;
    // Mutable because stack_version is const yet formats its text here.
    mutable char version_[64] = {};
};

}  // namespace

Backend& backend_over_libusb() {
    // Constant-initialisable and never destroyed before the library's last call: a function-local
    // static, built on first use.
    static LibusbBackend backend;
    return backend;
}

}  // namespace usb_cam
