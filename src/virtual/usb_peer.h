// The device side of one emulated USB device, independent of how it is attached to the host's
// libusb (umockdev on Linux, a stand-in libusb DLL under Wine). A transport calls these from its
// own thread; implementations must not block and must be thread-safe.
//
// Every peer comes with its Tap (virtual/tap.h): the faults armed on the device and the record
// of its traffic. Transports pass the host's bulk transfers, opens and closes through tap(), never
// to the peer's own functions directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

enum class XferStatus {
    Ok,        // `moved` bytes were transferred (0 is a zero-length completion)
    Stall,     // endpoint stall: libusb reports LIBUSB_ERROR_PIPE
    IoError,   // protocol error: libusb reports LIBUSB_ERROR_IO
    NoDevice,  // device gone: libusb reports LIBUSB_ERROR_NO_DEVICE
    Pending,   // no answer: the transfer stays pending until the host's timeout cancels it
};

struct XferResult {
    XferStatus status = XferStatus::Ok;
    size_t moved = 0;
};

struct DeviceIdentity {
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    // The device descriptor (18 bytes) followed by every full configuration descriptor.
    std::vector<uint8_t> descriptors;
};

class Tap;

class UsbPeer {
  public:
    UsbPeer();
    virtual ~UsbPeer();
    UsbPeer(const UsbPeer&) = delete;
    UsbPeer& operator=(const UsbPeer&) = delete;

    Tap& tap() const { return *tap_; }

    virtual DeviceIdentity identity() const = 0;

    // Bulk traffic. bulk_out: the host wrote len bytes to an OUT endpoint. bulk_in: the host asks
    // for up to len bytes from an IN endpoint; the peer fills buf and says how many it gave.
    virtual XferResult bulk_out(uint8_t endpoint, const uint8_t* data, size_t len) = 0;
    virtual XferResult bulk_in(uint8_t endpoint, uint8_t* buf, size_t len) = 0;

    // Device state as the host's USB stack sees it.
    virtual int active_configuration() const = 0;
    // 0 to accept, or an errno value (EBUSY, EIO, ...) the host's call fails with.
    virtual int set_configuration(int configuration) = 0;
    virtual bool kernel_driver_bound(int interface) const = 0;
    virtual void detach_kernel_driver(int interface) = 0;
    virtual int claim_interface(int interface) = 0;  // 0 or an errno value
    virtual void release_interface(int interface) = 0;
    virtual void opened() = 0;  // a handle was opened
    virtual void closed() = 0;  // a handle was closed

  private:
    const std::unique_ptr<Tap> tap_;
};

}  // namespace sim
