// The host side of a USB stack for an emulated device: what libusb answers when a host program
// talks to a virtual device (a sim::UsbPeer) — its result codes for the device's errno values
// and transfer outcomes, the walk of its configuration descriptors, the interfaces a handle has
// claimed (released when it closes, as the kernel does), and a device that is gone. The library's
// virtual backend, the stand-in libusb of the Windows suites and the benchmarks' peer backend are
// thin shells over it, so the three answer alike.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "virtual/usb_codes.h"
#include "virtual/usb_peer.h"

namespace usb_cam {

// The full configuration descriptors after the device descriptor, as [offset, length): those a
// USB stack accepts, up to the first that is malformed.
std::vector<std::pair<size_t, size_t>> configuration_spans(const std::vector<uint8_t>& descriptors);

// One alternate setting as a configuration descriptor lists it: the index of its interface (in
// order of appearance), its index among that interface's settings, and bInterfaceNumber.
struct EmulatedAlt {
    int interface_index;
    int alt_index;
    int number;
};

// The device's errno for a configuration switch as libusb reports it: EINVAL (no such
// configuration) NOT_FOUND, EBUSY BUSY, ENODEV NO_DEVICE, anything else OTHER.
int configuration_code(int err);
// The same for a claim: ENOENT (no such interface) NOT_FOUND, EBUSY, ENODEV, OTHER.
int claim_code(int err);
// A transfer's outcome: Stall PIPE, IoError IO, NoDevice NO_DEVICE, Pending TIMEOUT.
int transfer_code(sim::XferStatus status);

class EmulatedDevice {
  public:
    // `pending_wait_ms`: how long a transfer the device leaves pending keeps the host waiting
    // before it times out (a real stack waits for the transfer's timeout; a shell picks what
    // its hosts need: 0 answers at once).
    explicit EmulatedDevice(sim::UsbPeer& peer, unsigned pending_wait_ms = 0);
    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;

    sim::UsbPeer& peer() const { return peer_; }
    // Pulled out: every call fails as for a device that is gone. Also gone when its Tap says
    // it was unplugged.
    void unplug() { unplugged_ = true; }
    bool unplugged() const { return unplugged_; }
    bool gone() const;

    // bNumConfigurations of the device descriptor.
    int configurations() const;
    // Calls visit for every alternate setting of configuration `index`; false when the device
    // has no such (well-formed) configuration.
    bool walk_configuration(int index, void (*visit)(void* context, const EmulatedAlt& alt),
                            void* context) const;

    // libusb's answers, each 0 or a negative code.
    int open();
    void close();  // releases every interface still claimed
    int get_configuration(int* configuration) const;
    int set_configuration(int configuration);
    int kernel_driver_active(int interface_number) const;  // 1, 0 or a code
    int detach_kernel_driver(int interface_number);
    int claim_interface(int interface_number);
    int release_interface(int interface_number);  // NOT_FOUND for one not claimed
    bool claimed(int interface_number) const;
    // One bulk transfer; the bytes moved in *moved either way.
    int bulk(unsigned char endpoint, unsigned char* data, int length, int* moved);

  private:
    sim::UsbPeer& peer_;
    const unsigned pending_wait_ms_;
    std::atomic<bool> unplugged_{false};
    uint32_t claimed_ = 0;  // interfaces 0..31 claimed through the open handle
};

}  // namespace usb_cam
