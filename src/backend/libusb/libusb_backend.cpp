// The backend over libusb 1.0, called through the table of libusb_api.h. Its types are libusb's
// own, cast at this one boundary: a BackendDevice is a libusb_device, a BackendHandle a
// libusb_device_handle.
#include "backend/libusb/libusb_backend.h"

#include <cstdio>
#include <string>

#include "backend/libusb/libusb_api.h"

namespace usb_cam {
namespace {

libusb_device* dev(BackendDevice* d) {
    return reinterpret_cast<libusb_device*>(d);
}
libusb_device_handle* hnd(BackendHandle* h) {
    return reinterpret_cast<libusb_device_handle*>(h);
}

class LibusbBackend final : public Backend {
  public:
    int init() override {
        failure_.clear();
        if (!load_libusb(&lib_, &failure_)) {
            return LIBUSB_ERROR_NOT_FOUND;  // no libusb: the USB stack cannot start
        }
        libusb_context* ctx = nullptr;
        const int rc = lib_.libusb_init(&ctx);
        if (rc != 0) {
            unload_libusb(&lib_);
            return rc;  // no context: nothing may use one
        }
        ctx_ = ctx;
        lib_.libusb_set_option(ctx_, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING);
        return 0;
    }

    void exit() override {
        if (ctx_ != nullptr) {
            lib_.libusb_exit(ctx_);
            ctx_ = nullptr;
            unload_libusb(&lib_);
        }
    }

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
        const int n = lib_.libusb_get_port_numbers(dev(device), ports, sizeof ports);
        out->port_count = n < 0 ? 0 : n;
        for (int i = 0; i < out->port_count; ++i) {
            out->ports[i] = ports[i];
        }
        // By libusb_speed: unknown, low, full, high, super, super plus.
        static const int kbps[] = {0, 1500, 12000, 480000, 5000000, 10000000};
        const int speed = lib_.libusb_get_device_speed(dev(device));
        out->speed_kbps = speed >= 0 && speed < 6 ? kbps[speed] : 0;
        return true;
    }

    // The version of the libusb loaded now (on Windows, the libusb-1.0.dll init found). Asked
    // under the library's lock, while running.
    const char* stack_version() const override {
        if (lib_.libusb_get_version == nullptr) {
            return "";
        }
        const libusb_version* v = lib_.libusb_get_version();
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
                visit(context, InterfaceAlt{i, a, intf.altsetting[a].bInterfaceNumber});
            }
        }
        lib_.libusb_free_config_descriptor(config);
        return true;
    }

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
        return lib_.libusb_bulk_transfer(hnd(handle), endpoint, data, length, moved, timeout_ms);
    }

  private:
    LibusbApi lib_;
    std::string failure_;  // why the last init found no usable libusb
    libusb_context* ctx_ = nullptr;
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
