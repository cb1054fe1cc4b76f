// The umockdev transport: makes UsbPeers appear to this process's real libusb as devices on
// USB bus 1. Each peer gets a sysfs entry (descriptors, bus address, active configuration) and a
// device node whose usbfs ioctls are answered by the peer, so libusb enumerates, opens,
// configures, claims and moves bulk data exactly as it would with hardware.
//
// Linking usb_cam_sim puts umockdev's preload library into the executable, which redirects
// /sys, /dev and the device nodes' ioctls of the whole process into the testbed. The ioctls
// are served on umockdev's own worker thread; peers are called from there only, one call at a
// time, and must not call back into the Bus. Bulk transfers, opens and closes reach the peer
// through its Tap (virtual/tap.h), which applies the faults armed on it and records them.
//
// Kernel behaviour the transport supplies itself: an interface claimed through one handle is
// busy (EBUSY) for every other handle and reported as driver "usbfs"; closing a handle
// releases what it claimed (release_interface, then closed()).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "virtual/usb_peer.h"

namespace sim {

class Bus {
  public:
    // Creates the testbed. Only one Bus may exist at a time (umockdev's testbed is
    // process-wide): a second one throws std::logic_error. Throws std::runtime_error when the
    // preload library is not active or the temporary directory's path is too long for
    // umockdev's sockets (keep TMPDIR short, e.g. /tmp).
    Bus();
    // libusb_exit of every context must come first. Waits briefly for the closes libusb made
    // to be delivered, then detaches every device. Every peer must outlive the Bus.
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Plugs the peer in: bus 1, the next free address (2, 3, ...), node /dev/bus/usb/001/NNN,
    // descriptors from peer.identity() (its vendor_id/product_id overwrite bytes 8-11 of the
    // device descriptor), bConfigurationValue from peer.active_configuration(). A peer that was
    // unplugged may be added again and gets a new address. Add devices before libusb_init: a
    // context that already exists only learns of the device through its hotplug thread, some time
    // later.
    void add(UsbPeer& peer);
    // Pulls the peer out: its sysfs entry and node disappear (a later libusb_open gives
    // LIBUSB_ERROR_NO_DEVICE, a new device list omits it), transfers in flight end with
    // -ENODEV and every further ioctl on handles still open fails with ENODEV, as the kernel
    // does after a disconnect. The peer is called no more, except for the releases and
    // closed() of the handles still open, as they close.
    void unplug(UsbPeer& peer);

    // The device node's permissions: false leaves it readable and writable by nobody (mode
    // 0000), as the kernel leaves a node that no udev rule grants to the user; libusb_open then
    // fails with LIBUSB_ERROR_ACCESS on every thread that cannot override file permissions
    // (see FilePermissionsApply). true gives it back (0644).
    void set_node_access(const UsbPeer& peer, bool allowed);
    // The node's path as this process's libusb names it (/dev/bus/usb/001/NNN).
    std::string node_of(const UsbPeer& peer) const;

    // The bus address (devnum) libusb reports for the peer; throws std::out_of_range for a
    // peer that was never added.
    int address_of(const UsbPeer& peer) const;
    // The devices present, in the order libusb_get_device_list returns them (asked through a
    // temporary libusb context; call it from the test's thread, never from a peer).
    std::vector<UsbPeer*> libusb_order() const;

    // UsbPeer::opened() is called while libusb_open runs, but libusb_close gives umockdev
    // nothing to answer, so closed() follows a moment later, when the worker sees the
    // connection end. settle() waits until every handle this process has closed so far has
    // been reported through closed(); false if that took longer than timeout_ms.
    bool settle(int timeout_ms = 2000) const;

    // The testbed's root directory (for diagnostics).
    std::string root_dir() const;

    struct State;  // shared with umockdev's worker thread; defined in umockdev_bus.cpp

  private:
    std::shared_ptr<State> state_;
};

// While alive, file permissions hold for the calling thread even when it runs as root: the
// thread's effective CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH are dropped (and put back at the
// end), so a node set_node_access closed is closed to it as to an ordinary user. Capabilities are
// per thread: umockdev's worker and every other thread keep theirs.
class FilePermissionsApply {
  public:
    FilePermissionsApply();
    ~FilePermissionsApply();
    FilePermissionsApply(const FilePermissionsApply&) = delete;
    FilePermissionsApply& operator=(const FilePermissionsApply&) = delete;

  private:
    uint32_t saved_[2] = {};
    bool dropped_ = false;
};

}  // namespace sim
