#include "backend/virtual/virtual_backend.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/error_names.h"
#include "backend/virtual/lifelike_camera.h"
#include "core/cmd_block.h"
#include "sim/faults/tap.h"
#include "usb_cam.h"

namespace usb_cam {
namespace {

constexpr int kIoError = -1;
constexpr int kNoDevice = -4;
constexpr int kNotFound = -5;
constexpr int kBusy = -6;
constexpr int kTimeout = -7;
constexpr int kPipe = -9;
constexpr int kOther = -99;

// One device on the virtual bus: a lifelike camera of the library's own, or a device the test
// rig owns and plugged in.
struct Device {
    std::unique_ptr<LifelikeCamera> own;
    sim::UsbPeer* peer = nullptr;
    sim::VirtualCamera* cam = nullptr;  // null for a device that is not a camera
    int address = 0;
    int configurations = 0;
    // Pulled out: listed no more, and every call on it fails as for a device that is gone.
    std::atomic<bool> gone{false};
    unsigned claimed = 0;  // interfaces claimed through the open handle, released at close
    // A fault to arm once `countdown` more command blocks have gone out (-1: none waiting).
    int pending_fault = 0;
    int countdown = -1;
    unsigned slow_ms = 0;  // every answer waits this long
    // The camera's own link: when each direction is free again (steady-clock microseconds).
    int64_t link_free_us[2] = {};

    bool absent() const { return gone || peer->tap().unplugged(); }
};

Device& dev(BackendDevice* d) {
    return *reinterpret_cast<Device*>(d);
}
Device& dev(BackendHandle* h) {
    return *reinterpret_cast<Device*>(h);
}

std::unique_ptr<Device> plugged(sim::UsbPeer& peer, sim::VirtualCamera* cam, int address) {
    auto d = std::make_unique<Device>();
    d->peer = &peer;
    d->cam = cam;
    d->address = address;
    const sim::DeviceIdentity id = peer.identity();
    d->configurations = id.descriptors.size() > 17 ? id.descriptors[17] : 0;
    return d;
}

// A device's errno as libusb reports it for a configuration switch or a claim: the errno that
// means "no such configuration or interface" (EINVAL for the one, ENOENT for the other), busy,
// gone, and LIBUSB_ERROR_OTHER for the rest.
int from_errno(int err, int not_found) {
    if (err == 0) {
        return 0;
    }
    if (err == not_found) {
        return kNotFound;
    }
    switch (err) {
        case EBUSY:
            return kBusy;
        case ENODEV:
            return kNoDevice;
        default:
            return kOther;
    }
}

int from_status(const sim::XferResult& r, int* moved) {
    *moved = static_cast<int>(r.moved);
    switch (r.status) {
        case sim::XferStatus::Ok:
            return 0;
        case sim::XferStatus::Stall:
            return kPipe;
        case sim::XferStatus::IoError:
            return kIoError;
        case sim::XferStatus::NoDevice:
            return kNoDevice;
        case sim::XferStatus::Pending:
            std::this_thread::sleep_for(std::chrono::milliseconds(VIRTUAL_TIMEOUT_MS));
            return kTimeout;
    }
    return kIoError;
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
        out->configurations = dev(device).configurations;
        return 0;
    }

    // Walks the configuration descriptors the device presents, as a USB stack parses them.
    bool walk_configuration(BackendDevice* device, int index,
                            void (*visit)(void*, const InterfaceAlt&), void* context) override {
        const std::vector<uint8_t> d = dev(device).peer->identity().descriptors;
        size_t at = d.size() > 0 ? d[0] : 0;  // past the device descriptor
        for (int c = 0; at + 4 <= d.size(); ++c) {
            const size_t total = d[at + 2] | static_cast<size_t>(d[at + 3]) << 8;
            if (total < 9 || at + total > d.size()) {
                return false;
            }
            if (c == index) {
                std::vector<int> numbers;  // interface numbers in order of appearance
                std::vector<int> alts;
                for (size_t p = at + d[at]; p + 2 <= at + total && d[p] > 0; p += d[p]) {
                    if (d[p + 1] != 4 || p + 3 >= at + total) {
                        continue;  // not an interface descriptor
                    }
                    const int number = d[p + 2];
                    size_t i = 0;
                    while (i < numbers.size() && numbers[i] != number) {
                        ++i;
                    }
                    if (i == numbers.size()) {
                        numbers.push_back(number);
                        alts.push_back(0);
                    }
                    visit(context, InterfaceAlt{static_cast<int>(i), alts[i]++, number});
                }
                return true;
            }
            at += total;
        }
        return false;
    }

    int open(BackendDevice* device, BackendHandle** handle) override {
        Device& d = dev(device);
        if (d.absent()) {
            return kNoDevice;
        }
        d.peer->tap().opened();
        *handle = reinterpret_cast<BackendHandle*>(device);
        return 0;
    }
    // Closing a handle releases what it claimed, as the kernel does.
    void close(BackendHandle* handle) override {
        Device& d = dev(handle);
        for (int i = 0; d.claimed != 0; ++i) {
            if ((d.claimed & 1u << i) != 0) {
                d.claimed &= ~(1u << i);
                d.peer->release_interface(i);
            }
        }
        d.peer->tap().closed();
    }

    int get_configuration(BackendHandle* h, int* configuration) override {
        if (dev(h).absent()) {
            return kNoDevice;
        }
        *configuration = dev(h).peer->active_configuration();
        return 0;
    }
    int set_configuration(BackendHandle* h, int configuration) override {
        return dev(h).absent() ? kNoDevice
                               : from_errno(dev(h).peer->set_configuration(configuration), EINVAL);
    }
    int kernel_driver_active(BackendHandle* h, int interface_number) override {
        if (dev(h).absent()) {
            return kNoDevice;
        }
        return dev(h).peer->kernel_driver_bound(interface_number) ? 1 : 0;
    }
    int detach_kernel_driver(BackendHandle* h, int interface_number) override {
        if (dev(h).absent()) {
            return kNoDevice;
        }
        dev(h).peer->detach_kernel_driver(interface_number);
        return 0;
    }
    int claim_interface(BackendHandle* h, int interface_number) override {
        Device& d = dev(h);
        if (d.absent()) {
            return kNoDevice;
        }
        const int rc = from_errno(d.peer->claim_interface(interface_number), ENOENT);
        if (rc == 0 && interface_number >= 0 && interface_number < 32) {
            d.claimed |= 1u << interface_number;
        }
        return rc;
    }
    int release_interface(BackendHandle* h, int interface_number) override {
        Device& d = dev(h);
        if (interface_number >= 0 && interface_number < 32) {
            d.claimed &= ~(1u << interface_number);
        }
        d.peer->release_interface(interface_number);
        return d.gone ? kNoDevice : 0;
    }

    int bulk(BackendHandle* h, unsigned char endpoint, unsigned char* data, int length, int* moved,
             unsigned) override {
        Device& d = dev(h);
        const size_t len = length < 0 ? 0 : static_cast<size_t>(length);
        if (d.gone) {
            *moved = 0;
            return kNoDevice;
        }
        if ((endpoint & 0x80) == 0) {
            if (d.countdown >= 0 && len == static_cast<size_t>(CMD_BLOCK_SIZE) &&
                d.countdown-- == 0) {
                arm(d, d.pending_fault, 0);
            }
            const int rc = from_status(d.peer->tap().bulk_out(endpoint, data, len), moved);
            pace(d, 0, *moved);
            return rc;
        }
        if (d.slow_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(d.slow_ms));
        }
        const int rc = from_status(d.peer->tap().bulk_in(endpoint, data, len), moved);
        pace(d, 1, *moved);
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
            if (each->cam != nullptr && !each->gone && each->cam->slot_number() == slot) {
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
            d->gone = true;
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
            if (!d->gone) {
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
            if (d->peer == &peer && !d->gone) {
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
