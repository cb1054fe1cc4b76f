#include "backend/virtual/virtual_backend.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "virtual/usb_codes.h"
#include "virtual/usb_emulation.h"
#include "virtual/lifelike_camera.h"
#include "protocol/cmd_block.h"
#include "virtual/tap.h"
#include "usb_cam.h"

namespace usb_cam {
namespace {

// One device on the virtual bus: a lifelike camera of the library's own, or a device the test
// rig owns and plugged in, and the host's side of it.
struct Device {
    Device(sim::UsbPeer& p, sim::VirtualCamera* c, int a)
        : peer(&p), cam(c), address(a), host(p, VIRTUAL_TIMEOUT_MS) {}
    std::unique_ptr<LifelikeCamera> own;
    sim::UsbPeer* peer;
    sim::VirtualCamera* cam;  // null for a device that is not a camera
    int address;
    EmulatedDevice host;  // pulled out (unplug): listed no more, every call fails as gone
    // A fault to arm once `countdown` more command blocks have gone out (-1: none waiting).
    int pending_fault = 0;
    int countdown = -1;
    unsigned slow_ms = 0;  // every answer waits this long
    // The camera's own link: when each direction is free again (steady-clock microseconds).
    int64_t link_free_us[2] = {};

    bool absent() const { return host.gone(); }
};

Device& dev(BackendDevice* d) {
    return *reinterpret_cast<Device*>(d);
}
Device& dev(BackendHandle* h) {
    return *reinterpret_cast<Device*>(h);
}

std::unique_ptr<Device> plugged(sim::UsbPeer& peer, sim::VirtualCamera* cam, int address) {
    return std::make_unique<Device>(peer, cam, address);
}

void arm(Device& d, int fault, int after) {
    switch (fault) {
        case USB_CAM_VIRTUAL_UNPLUG:
            d.cam->inject(sim::Fault::unplugged());
            break;
        case USB_CAM_VIRTUAL_SILENT:
            d.cam->inject(sim::Fault::silent());
            break;
        case USB_CAM_VIRTUAL_REFUSE_PUSH:
            d.cam->inject(sim::Fault::ack_count(0, after < 1 ? 1 : after));
            break;
        case USB_CAM_VIRTUAL_SLOW:
            d.slow_ms = after < 0 ? 0u : static_cast<unsigned>(after);
            break;
        case USB_CAM_VIRTUAL_BUTTON:
            if (d.own != nullptr) {
                d.own->press_button();
            }
            break;
        default:
            break;
    }
}

}  // namespace

// Below this much time owed, a transfer does not sleep: the debt stays on the link and the next
// transfer pays it, so small command blocks keep their speed and the rate still holds over time.
constexpr int64_t kPaceSlackUs = 200;
// A sleep that overran is made up by the transfers that follow within this long, so the link
// carries its rate over a stream of small reads instead of losing each wake-up's lateness.
constexpr int64_t kPaceCreditUs = 2000;

class VirtualBackend final : public Backend {
  public:
    int count = 0;
    std::string folder;
    int link_mbps = 0;  // each camera's link, in each direction (10^6 bytes a second); 0 unlimited

    int init() override {
        std::lock_guard<std::mutex> hold(mu_);
        if (!serving_rig_) {
            devices_.clear();
            for (int n = 1; n <= count; ++n) {
                const std::string own = folder.empty() ? "" : folder + "/" + std::to_string(n);
                auto cam = std::make_unique<LifelikeCamera>(n, own);
                std::unique_ptr<Device> d = plugged(*cam, cam.get(), n + 1);
                d->own = std::move(cam);
                devices_.push_back(std::move(d));
            }
        }
        running_ = true;
        return 0;
    }

    // The rig's devices stay plugged in across an exit, as on a bus.
    void exit() override {
        std::lock_guard<std::mutex> hold(mu_);
        if (!serving_rig_) {
            devices_.clear();
        }
        running_ = false;
    }

    bool running() const override { return running_; }
    const char* error_name(int code) const override { return usb_error_name(code); }
    // A virtual camera sits on bus 0 at the port of its address, at high speed.
    bool locate(BackendDevice* device, DeviceLocation* out) override {
        out->bus = 0;
        out->ports[0] = dev(device).address;
        out->port_count = 1;
        out->speed_kbps = 480000;
        return true;
    }
    const char* stack_version() const override { return "virtual cameras"; }

    // The devices still plugged in, in the order they were.
    long get_devices(BackendDevice*** list) override {
        std::lock_guard<std::mutex> hold(mu_);
        list_.clear();
        for (const auto& d : devices_) {
            if (!d->absent()) {
                list_.push_back(reinterpret_cast<BackendDevice*>(d.get()));
            }
        }
        list_.push_back(nullptr);
        *list = list_.data();
        return static_cast<long>(list_.size()) - 1;
    }
    void free_devices(BackendDevice**) override {}

    int identity(BackendDevice* device, DeviceIdentity* out) override {
        const sim::DeviceIdentity id = dev(device).peer->identity();
        out->vendor = id.vendor_id;
        out->product = id.product_id;
        out->address = dev(device).address;
        out->configurations = dev(device).host.configurations();
        return 0;
    }

    bool walk_configuration(BackendDevice* device, int index,
                            void (*visit)(void*, const InterfaceAlt&), void* context) override {
        struct Walk {
            void (*visit)(void*, const InterfaceAlt&);
            void* context;
        } walk{visit, context};
        return dev(device).host.walk_configuration(
            index,
            [](void* w, const EmulatedAlt& alt) {
                const Walk& on = *static_cast<Walk*>(w);
                on.visit(on.context, InterfaceAlt{alt.interface_index, alt.alt_index, alt.number});
            },
            &walk);
    }

    int open(BackendDevice* device, BackendHandle** handle) override {
        const int rc = dev(device).host.open();
        if (rc == 0) {
            *handle = reinterpret_cast<BackendHandle*>(device);
        }
        return rc;
    }
    void close(BackendHandle* handle) override { dev(handle).host.close(); }
    int get_configuration(BackendHandle* h, int* configuration) override {
        return dev(h).host.get_configuration(configuration);
    }
    int set_configuration(BackendHandle* h, int configuration) override {
        return dev(h).host.set_configuration(configuration);
    }
    int kernel_driver_active(BackendHandle* h, int interface_number) override {
        return dev(h).host.kernel_driver_active(interface_number);
    }
    int detach_kernel_driver(BackendHandle* h, int interface_number) override {
        return dev(h).host.detach_kernel_driver(interface_number);
    }
    int claim_interface(BackendHandle* h, int interface_number) override {
        return dev(h).host.claim_interface(interface_number);
    }
    int release_interface(BackendHandle* h, int interface_number) override {
        return dev(h).host.release_interface(interface_number);
    }

    int bulk(BackendHandle* h, unsigned char endpoint, unsigned char* data, int length, int* moved,
             unsigned) override {
        Device& d = dev(h);
        if (d.host.unplugged()) {
            return d.host.bulk(endpoint, data, length, moved);  // gone: nothing counts
        }
        if ((endpoint & 0x80) == 0) {
            if (d.countdown >= 0 && length == CMD_BLOCK_SIZE && d.countdown-- == 0) {
                arm(d, d.pending_fault, 0);
            }
        } else if (d.slow_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(d.slow_ms));
        }
        const int rc = d.host.bulk(endpoint, data, length, moved);
        pace(d, (endpoint & 0x80) != 0 ? 1 : 0, *moved);
        return rc;
    }

    // Holds the caller until the camera's link in that direction has carried `bytes` at the link
    // rate, after what it carried before. Only the one camera's transfers wait on its link.
    void pace(Device& d, int direction, int bytes) const {
        if (link_mbps <= 0 || bytes <= 0) {
            return;
        }
        const int64_t now = steady_now_us();
        int64_t& free_at = d.link_free_us[direction];
        const int64_t start = free_at > now - kPaceCreditUs ? free_at : now;
        free_at = start + (static_cast<int64_t>(bytes) + link_mbps - 1) / link_mbps;
        if (free_at - now > kPaceSlackUs) {
            std::this_thread::sleep_until(
                std::chrono::steady_clock::time_point(std::chrono::microseconds(free_at)));
        }
    }

    int fault(int slot, int fault, int after) {
        if (!running_ || fault < USB_CAM_VIRTUAL_CLEAR || fault > USB_CAM_VIRTUAL_BUTTON) {
            return USB_CAM_E_ARGUMENT;
        }
        std::lock_guard<std::mutex> hold(mu_);
        Device* d = nullptr;
        for (const auto& each : devices_) {
            if (each->cam != nullptr && !each->host.unplugged() &&
                each->cam->slot_number() == slot) {
                d = each.get();
            }
        }
        if (d == nullptr) {
            return USB_CAM_E_NO_CAMERA;
        }
        if (fault == USB_CAM_VIRTUAL_CLEAR) {
            d->cam->clear_faults();
            d->slow_ms = 0;
            d->countdown = -1;
            return USB_CAM_OK;
        }
        const bool counted = fault == USB_CAM_VIRTUAL_UNPLUG || fault == USB_CAM_VIRTUAL_SILENT ||
                             fault == USB_CAM_VIRTUAL_BUTTON;
        if (counted && after > 0) {
            d->pending_fault = fault;
            d->countdown = after;
        } else {
            arm(*d, fault, after);
        }
        return USB_CAM_OK;
    }

    // --- The test rig's own devices ---
    void serve_rig(bool on) {
        std::lock_guard<std::mutex> hold(mu_);
        serving_rig_ = on;
        devices_.clear();
        next_address_ = 2;
    }
    void plug(sim::UsbPeer& peer) {
        std::lock_guard<std::mutex> hold(mu_);
        devices_.push_back(
            plugged(peer, dynamic_cast<sim::VirtualCamera*>(&peer), next_address_++));
    }
    void unplug(const sim::UsbPeer& peer) {
        std::lock_guard<std::mutex> hold(mu_);
        if (Device* d = present(peer)) {
            d->host.unplug();
        }
    }
    int address_of(const sim::UsbPeer& peer) {
        std::lock_guard<std::mutex> hold(mu_);
        const Device* d = present(peer);
        return d != nullptr ? d->address : -1;
    }
    std::vector<sim::UsbPeer*> listed() {
        std::lock_guard<std::mutex> hold(mu_);
        std::vector<sim::UsbPeer*> r;
        for (const auto& d : devices_) {
            if (!d->host.unplugged()) {
                r.push_back(d->peer);
            }
        }
        return r;
    }

  private:
    // The peer's entry that is plugged in now (an earlier one it had before an unplug stays,
    // gone, for the library's handles on it). Called with mu_ held.
    Device* present(const sim::UsbPeer& peer) {
        for (const auto& d : devices_) {
            if (d->peer == &peer && !d->host.unplugged()) {
                return d.get();
            }
        }
        return nullptr;
    }

    std::atomic<bool> running_{false};
    bool serving_rig_ = false;
    int next_address_ = 2;
    // The device list: entries are only added while running (the library keeps pointers to
    // them), and dropped at exit or when the rig's devices go. Guarded by mu_ against the rig
    // plugging in and out on its own thread.
    std::mutex mu_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<BackendDevice*> list_;
};

VirtualBackend& virtual_backend() {
    static VirtualBackend backend;
    return backend;
}

Backend& as_backend(VirtualBackend& backend) {
    return backend;
}

void virtual_configure(VirtualBackend& backend, int count, const std::string& folder,
                       int link_mbps) {
    backend.count = count;
    backend.folder = folder;
    backend.link_mbps = link_mbps;
}

int virtual_fault(VirtualBackend& backend, int slot, int fault, int after) {
    return backend.fault(slot, fault, after);
}

void virtual_serve_rig(VirtualBackend& backend, bool on) {
    backend.serve_rig(on);
}
void virtual_plug(VirtualBackend& backend, sim::UsbPeer& peer) {
    backend.plug(peer);
}
void virtual_unplug(VirtualBackend& backend, const sim::UsbPeer& peer) {
    backend.unplug(peer);
}
int virtual_address_of(VirtualBackend& backend, const sim::UsbPeer& peer) {
    return backend.address_of(peer);
}
std::vector<sim::UsbPeer*> virtual_listed(VirtualBackend& backend) {
    return backend.listed();
}

}  // namespace usb_cam
