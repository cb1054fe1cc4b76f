// Device sessions: the frame lock -> lookup -> open -> configure -> claim ... release -> close ->
// unlock that every export talking to a camera runs in, owned by one type.
#pragma once

#include "backend/backend.h"
#include "core/last_error.h"
#include "core/library.h"
#include "core/status.h"

namespace usb_cam {

// Opens a device in configuration 3 with interface 0 claimed; an empty link (after closing
// whatever it opened) when that fails or device is null.
Link usb_dev_open(Backend& backend, BackendDevice* device);

// An open, claimed link; releases interface 0 and closes on destruction. Holds no lock.
class OpenDevice {
  public:
    OpenDevice(Backend& backend, BackendDevice* device) : link_(usb_dev_open(backend, device)) {}
    ~OpenDevice();
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;
    const Link& link() const { return link_; }
    explicit operator bool() const { return static_cast<bool>(link_); }

  private:
    Link link_;
};

// What a session does to the slot table when its camera cannot be opened.
enum class OnOpenFailure { ClearSlot, KeepSlot };

// Lock (the slot's: see SlotLock), slot lookup and open; on destruction release, close, unlock
// (in that order).
// The constructor throws std::system_error when the lock fails; exports catch it at the boundary.
class Session {
  public:
    Session(Library& library, int slot, OnOpenFailure policy);
    Session(int slot, OnOpenFailure policy);  // on the process's library object
    const Link& link() const { return device_.link(); }
    explicit operator bool() const { return static_cast<bool>(device_); }
    // The device the slot named when the session began.
    const BackendDevice* device() const { return device_id_; }
    // The working buffers of this session's calls (Library::data_buf and the others).
    unsigned char* data_buf() { return library_.data_buf(slot_); }
    unsigned char* bgr_buf() { return library_.bgr_buf(slot_); }
    unsigned char* bmp_buf() { return library_.bmp_buf(slot_); }

    // The slot's device, or null with the reason why there is none. The slot's lock held.
    static BackendDevice* lookup(Library& library, int slot);

  private:
    ErrorSlot error_slot_;  // failures below are the slot's
    SlotLock lock_;         // taken first, dropped last
    Library& library_;
    int slot_;
    BackendDevice* device_id_;
    OpenDevice device_;
};

// One session around usb_cmd_set / usb_cmd_get; NoCamera when the slot's camera cannot be
// opened (the slot is then cleared).
Status cam_cmd_set(int slot, int command, int value, const unsigned char* payload);
// With `device`, the exchanges of one call that runs several sessions stay with one camera: the
// first records the device its slot names, a later one whose slot names another (a rescan in
// between gave the slot to another camera) sends nothing and gives NoCamera.
Status cam_cmd_get(int slot, int command, int* value, unsigned char* answer,
                   int* reply_len = nullptr, const BackendDevice** device = nullptr);

}  // namespace usb_cam
