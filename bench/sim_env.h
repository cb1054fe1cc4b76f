// What the benchmarks against a virtual camera share: the camera plugged in, the library started
// on it, and a raw libusb context of the benchmark's own on the same camera for the comparison.
#pragma once

#include <libusb.h>

#include <cstdlib>
#include <memory>

#include "protocol/cmd_block.h"
#include "virtual/camera.h"
#include "sim/transport/umockdev/umockdev_bus.h"
#include "usb_cam.h"

// A session of our own on the camera, straight on libusb as the library opens one: open, read
// the configuration (select 3 if another is active), detach a kernel driver, claim interface 0.
// The handle, or null when a step failed (nothing is left open then).
inline libusb_device_handle* raw_session_open(libusb_device* dev) {
    libusb_device_handle* h = nullptr;
    if (libusb_open(dev, &h) != 0) {
        return nullptr;
    }
    int config = 0;
    libusb_get_configuration(h, &config);
    if (config != usb_cam::CAM_CONFIGURATION &&
        libusb_set_configuration(h, usb_cam::CAM_CONFIGURATION) != 0) {
        libusb_close(h);
        return nullptr;
    }
    if (libusb_kernel_driver_active(h, usb_cam::CAM_INTERFACE) == 1) {
        libusb_detach_kernel_driver(h, usb_cam::CAM_INTERFACE);
    }
    if (libusb_claim_interface(h, usb_cam::CAM_INTERFACE) != 0) {
        libusb_close(h);
        return nullptr;
    }
    return h;
}

// Release, close.
inline void raw_session_close(libusb_device_handle* h) {
    libusb_release_interface(h, usb_cam::CAM_INTERFACE);
    libusb_close(h);
}

struct SimEnv {
    std::unique_ptr<sim::Bus> bus;
    libusb_context* ctx = nullptr;
    libusb_device* dev = nullptr;

    // Plugs `cam` in, starts the library with a scan that must find it, and finds it again
    // through a context of our own.
    bool start(sim::VirtualCamera& cam) {
        setenv("TMPDIR", "/tmp", 0);  // umockdev's socket paths must stay short
        bus = std::make_unique<sim::Bus>();
        bus->add(cam);
        if (usb_cam_func_init() != 0 || usb_cam_scan_devices(nullptr) != 1) {
            return false;
        }
        if (libusb_init(&ctx) != 0) {
            ctx = nullptr;
            return false;
        }
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d;
            if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == usb_cam::CAM_VID &&
                d.idProduct == usb_cam::CAM_PID) {
                dev = libusb_ref_device(list[i]);
            }
        }
        if (n >= 0) {
            libusb_free_device_list(list, 1);
        }
        return dev != nullptr;
    }

    // Both libusb contexts end before the bus goes.
    void stop() {
        if (dev != nullptr) {
            libusb_unref_device(dev);
            dev = nullptr;
        }
        if (ctx != nullptr) {
            libusb_exit(ctx);
            ctx = nullptr;
        }
        usb_cam_func_exit();
        bus.reset();
    }
};
