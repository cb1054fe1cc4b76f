// A USB device that is not a camera (by default a keyboard, 046D:C31C), for scans that must pass
// it over. It has one HID interface bound to its kernel driver and answers no bulk traffic; it
// counts the handle and claim calls so a test can see that the library left it alone.
#pragma once

#include <cstdint>
#include <mutex>

#include "virtual/usb_peer.h"

namespace sim {

struct ForeignCounters {
    int opens = 0;
    int closes = 0;
    int claims = 0;  // claim attempts
    int bulk_transfers = 0;
};

class ForeignDevice : public UsbPeer {
  public:
    explicit ForeignDevice(uint16_t vendor_id = 0x046D, uint16_t product_id = 0xC31C);

    DeviceIdentity identity() const override;
    XferResult bulk_out(uint8_t endpoint, const uint8_t* data, size_t len) override;
    XferResult bulk_in(uint8_t endpoint, uint8_t* buf, size_t len) override;
    int active_configuration() const override;
    int set_configuration(int configuration) override;
    bool kernel_driver_bound(int interface) const override;
    void detach_kernel_driver(int interface) override;
    int claim_interface(int interface) override;
    void release_interface(int interface) override;
    void opened() override;
    void closed() override;

    ForeignCounters counters() const;

  private:
    const uint16_t vendor_id_;
    const uint16_t product_id_;
    mutable std::mutex mu_;
    int configuration_ = 1;
    bool driver_bound_ = true;
    ForeignCounters counters_;
};

}  // namespace sim
