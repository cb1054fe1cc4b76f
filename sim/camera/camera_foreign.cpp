#include "sim/camera/foreign_device.h"

#include <cerrno>

#include "virtual/camera_builders.h"

namespace sim {

ForeignDevice::ForeignDevice(uint16_t vendor_id, uint16_t product_id)
    : vendor_id_(vendor_id), product_id_(product_id) {}

DeviceIdentity ForeignDevice::identity() const {
    DeviceIdentity id;
    id.vendor_id = vendor_id_;
    id.product_id = product_id_;
    id.descriptors = build_device_descriptor(vendor_id_, product_id_, 0x4910);
    const uint8_t config[] = {
        // Configuration 1: total length 34, one interface, bus powered, 100 mA.
        9, 2, 34, 0, 1, 1, 0, 0xA0, 50,  //
        // Interface 0: HID boot keyboard (3/1/1), one endpoint.
        9, 4, 0, 0, 1, 3, 1, 1, 0,  //
        // HID descriptor: HID 1.11, one report descriptor of 65 bytes.
        9, 0x21, 0x11, 0x01, 0, 1, 0x22, 65, 0,  //
        // Interrupt IN 0x81, 8-byte packets, every 10 ms.
        7, 5, 0x81, 0x03, 8, 0, 10,  //
    };
    id.descriptors.insert(id.descriptors.end(), std::begin(config), std::end(config));
    return id;
}

XferResult ForeignDevice::bulk_out(uint8_t, const uint8_t*, size_t) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.bulk_transfers;
    return {XferStatus::Stall, 0};
}

XferResult ForeignDevice::bulk_in(uint8_t, uint8_t*, size_t) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.bulk_transfers;
    return {XferStatus::Stall, 0};
}

int ForeignDevice::active_configuration() const {
    std::lock_guard<std::mutex> lock(mu_);
    return configuration_;
}

int ForeignDevice::set_configuration(int configuration) {
    std::lock_guard<std::mutex> lock(mu_);
    if (configuration != 1) {
        return EINVAL;
    }
    configuration_ = configuration;
    return 0;
}

bool ForeignDevice::kernel_driver_bound(int interface) const {
    std::lock_guard<std::mutex> lock(mu_);
    return interface == 0 && driver_bound_;
}

void ForeignDevice::detach_kernel_driver(int interface) {
    std::lock_guard<std::mutex> lock(mu_);
    if (interface == 0) {
        driver_bound_ = false;
    }
}

int ForeignDevice::claim_interface(int interface) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.claims;
    if (interface != 0) {
        return ENOENT;
    }
    return driver_bound_ ? EBUSY : 0;
}

void ForeignDevice::release_interface(int) {}

void ForeignDevice::opened() {
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.opens;
}

void ForeignDevice::closed() {
    std::lock_guard<std::mutex> lock(mu_);
    ++counters_.closes;
}

ForeignCounters ForeignDevice::counters() const {
    std::lock_guard<std::mutex> lock(mu_);
    return counters_;
}

}  // namespace sim
