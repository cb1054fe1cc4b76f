// A transport for benchmarks that measure the library's own work: one virtual camera plugged
// straight into the library's Backend seam, in process, with no USB stack in between: a thin
// shell over the host side every emulation shares (src/virtual/usb_emulation.h). Every
// transfer goes through the camera's Tap as on any transport; the time spent inside the
// transfers (the camera's work and the copy of its bytes) is added up, so a benchmark can take
// it off the export's time and keep what the library itself does.
#pragma once

#include <chrono>
#include <cstring>

#include "backend/backend.h"
#include "protocol/cmd_block.h"
#include "virtual/camera.h"
#include "virtual/tap.h"
#include "virtual/usb_emulation.h"

class PeerBackend : public usb_cam::Backend {
  public:
    // `allocations`, when given, counts the heap allocations of the calling thread: those made
    // inside transfers (the camera's) are added up apart, so that a benchmark can tell the
    // library's own from the camera's.
    explicit PeerBackend(sim::VirtualCamera& cam, const long* allocations = nullptr)
        : cam_(cam), allocations_(allocations) {}

    // Heap allocations made inside transfers since the last call.
    long take_transfer_allocations() {
        const long n = transfer_allocations_;
        transfer_allocations_ = 0;
        return n;
    }

    // Time spent inside bulk transfers since the last call, in seconds.
    double take_transfer_seconds() {
        const double s = std::chrono::duration<double>(in_transfers_).count();
        in_transfers_ = {};
        return s;
    }

    int init() override {
        running_ = true;
        return 0;
    }
    void exit() override { running_ = false; }
    bool running() const override { return running_; }
    const char* error_name(int code) const override { return code == 0 ? "OK" : "ERROR"; }

    long get_devices(usb_cam::BackendDevice*** list) override {
        list_[0] = device();
        *list = list_;
        return 1;
    }
    void free_devices(usb_cam::BackendDevice**) override {}
    int identity(usb_cam::BackendDevice*, usb_cam::DeviceIdentity* out) override {
        out->vendor = usb_cam::CAM_VID;
        out->product = usb_cam::CAM_PID;
        out->address = 1;
        out->configurations = host_.configurations();
        return 0;
    }
    bool walk_configuration(usb_cam::BackendDevice*, int index,
                            void (*visit)(void*, const usb_cam::InterfaceAlt&),
                            void* context) override {
        struct Walk {
            void (*visit)(void*, const usb_cam::InterfaceAlt&);
            void* context;
        } walk{visit, context};
        return host_.walk_configuration(
            index,
            [](void* w, const usb_cam::EmulatedAlt& alt) {
                const Walk& on = *static_cast<Walk*>(w);
                on.visit(on.context,
                         usb_cam::InterfaceAlt{alt.interface_index, alt.alt_index, alt.number});
            },
            &walk);
    }
    int open(usb_cam::BackendDevice*, usb_cam::BackendHandle** handle) override {
        const int rc = host_.open();
        *handle = reinterpret_cast<usb_cam::BackendHandle*>(&cam_);
        return rc;
    }
    void close(usb_cam::BackendHandle*) override { host_.close(); }
    int get_configuration(usb_cam::BackendHandle*, int* configuration) override {
        return host_.get_configuration(configuration);
    }
    int set_configuration(usb_cam::BackendHandle*, int configuration) override {
        return host_.set_configuration(configuration);
    }
    int kernel_driver_active(usb_cam::BackendHandle*, int n) override {
        return host_.kernel_driver_active(n);
    }
    int detach_kernel_driver(usb_cam::BackendHandle*, int n) override {
        return host_.detach_kernel_driver(n);
    }
    int claim_interface(usb_cam::BackendHandle*, int n) override {
        return host_.claim_interface(n);
    }
    int release_interface(usb_cam::BackendHandle*, int n) override {
        return host_.release_interface(n);
    }
    int bulk(usb_cam::BackendHandle*, unsigned char endpoint, unsigned char* data, int length,
             int* moved, unsigned) override {
        const long allocated = allocations_ != nullptr ? *allocations_ : 0;
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = host_.bulk(endpoint, data, length, moved);
        in_transfers_ += std::chrono::steady_clock::now() - t0;
        if (allocations_ != nullptr) {
            transfer_allocations_ += *allocations_ - allocated;
        }
        return rc;
    }

  private:
    usb_cam::BackendDevice* device() { return reinterpret_cast<usb_cam::BackendDevice*>(&cam_); }

    sim::VirtualCamera& cam_;
    usb_cam::EmulatedDevice host_{cam_};
    bool running_ = false;
    usb_cam::BackendDevice* list_[1] = {};
    std::chrono::steady_clock::duration in_transfers_{};
    const long* allocations_;
    long transfer_allocations_ = 0;
};
