// Device sessions: the frame lock -> lookup -> open -> configure -> claim ... release -> close ->
// unlock that every export talking to a camera runs in, owned by one type.
#pragma once

#include "backend/backend.h"
#include "core/last_error.h"
#include "core/library.h"
#include "core/status.h"

namespace usb_cam {

// Opens a device on the library's backend in configuration 3 with interface 0 claimed; an empty
// link (after closing whatever it opened) when that fails or device is null.
Link usb_dev_open(Library& library, BackendDevice* device);

// An open, claimed link; releases interface 0 and closes on destruction. Holds no lock.
class OpenDevice {
  public:
    OpenDevice(Library& library, BackendDevice* device) : link_(usb_dev_open(library, device)) {}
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

// The camera of one call that runs several sessions, each taking the slot's lock on its own: its
// slot and, once the first session reached a camera there, the slot's generation then. A later
// session whose slot has another generation (a rescan gave the slot to another camera, or
// emptied it) sends nothing and gives NoCamera. A plain value: nothing in it points at a device
// that a rescan may free and the allocator hand to another camera.
class PinnedCamera {
  public:
    explicit PinnedCamera(int slot) : slot_(slot) {}
    int slot() const { return slot_; }

  private:
    friend class Session;
    int slot_;
    bool pinned_ = false;
    unsigned generation_ = 0;
};

// Lock (the slot's: see SlotLock), slot lookup and open; on destruction release, close, unlock
// (in that order).
// The constructor throws std::system_error when the lock fails; exports catch it at the boundary.
class Session {
  public:
    Session(Library& library, int slot, OnOpenFailure policy);
    // A session of a pinned call: no camera when the slot no longer holds the pinned one; the
    // first session that reaches a camera pins it.
    Session(Library& library, PinnedCamera& camera, OnOpenFailure policy);
    const Link& link() const { return device_.link(); }
    explicit operator bool() const { return static_cast<bool>(device_); }
    // The working buffers of this session's calls (Library::data_buf and the others).
    unsigned char* data_buf() { return library_.data_buf(slot_); }
    unsigned char* bgr_buf() { return library_.bgr_buf(slot_); }
    unsigned char* bmp_buf() { return library_.bmp_buf(slot_); }

    // The slot's device, or null with the reason why there is none (the pinned camera's slot
    // holding another one included). The slot's lock held.
    static BackendDevice* lookup(Library& library, int slot, const PinnedCamera* camera = nullptr);

  private:
    ErrorSlot error_slot_;  // failures below are the slot's
    SlotLock lock_;         // taken first, dropped last
    Library& library_;
    int slot_;
    OpenDevice device_;
};

// One session around usb_cmd_set / usb_cmd_get; NoCamera when the slot's camera cannot be
// opened (the slot is then cleared) or, pinned, when the slot holds another camera now.
Status cam_cmd_set(Library& library, int slot, int command, int value,
                   const unsigned char* payload);
Status cam_cmd_set(Library& library, PinnedCamera& camera, int command, int value,
                   const unsigned char* payload);
Status cam_cmd_get(Library& library, int slot, int command, int* value, unsigned char* answer,
                   int* reply_len = nullptr);
Status cam_cmd_get(Library& library, PinnedCamera& camera, int command, int* value,
                   unsigned char* answer, int* reply_len = nullptr);

}  // namespace usb_cam
