// The test suites' narrow view into the library object: what a test reads to check a contract
// that no export reports (which slots name a device, the buffers init made, the image counter),
// and the hooks through which a test makes the library fail where nothing else can (allocation,
// the lock, the clock). Not part of the C interface; the shared library does not export it.
#pragma once

#include <array>
#include <mutex>
#include <vector>

#include "backend/virtual/virtual_backend.h"
#include "api/instance.h"
#include "core/library.h"

namespace usb_cam {

class LibraryTestAccess {
  public:
    static TestHooks& hooks() { return lib().hooks_; }

    // The slot table: whether a slot names a device, and an identity to compare across calls.
    static bool slot_known(int slot) { return lib().slot_device(slot) != nullptr; }
    static const void* slot_identity(int slot) { return lib().slot_device(slot); }
    using SlotTable = std::array<const void*, SLOT_COUNT + 1>;
    static SlotTable slot_table() {
        SlotTable t{};
        for (int i = 1; i <= SLOT_COUNT; ++i) {
            t[i] = lib().slot_device(i);
        }
        return t;
    }

    // The buffers init made (the shared ones), and a slot's own in per-camera mode (null until
    // the slot's first use). Read while no call runs.
    static const unsigned char* data_buf() NO_THREAD_SAFETY_ANALYSIS {
        return lib().data_buf_.get();
    }
    static const unsigned char* bgr_buf() NO_THREAD_SAFETY_ANALYSIS { return lib().bgr_buf_.get(); }
    static const unsigned char* bmp_buf() NO_THREAD_SAFETY_ANALYSIS { return lib().bmp_buf_.get(); }
    static const unsigned char* slot_data_buf(int slot) NO_THREAD_SAFETY_ANALYSIS {
        return lib().slots_[slot].data.get();
    }
    // The transfer buffer calls on `slot` use: the shared one in serial mode, the slot's own in
    // per-camera mode (null before the slot's first use).
    static const unsigned char* data_buf_of(int slot) {
        return lib().per_camera() ? slot_data_buf(slot) : data_buf();
    }
    // Fills the start of the transfer buffer every call uses (the shared one and, in per-camera
    // mode, every slot's own), so a test can tell stale bytes from fresh ones.
    static void fill_data_buf(unsigned char byte, size_t n);

    static int img_seq() {
        MutexHold hold(lib().seq_lock_);
        return lib().img_seq_;
    }
    static void set_img_seq(int n) {
        MutexHold hold(lib().seq_lock_);
        lib().img_seq_ = n;
    }

    static int log_level() { return lib().log_level(); }
    // How often the USB backend was started: a second init must not start another.
    static int backend_starts() { return lib().backend_starts_; }

    // Forgets the host's choice of virtual cameras (usb_cam_use_virtual_cameras), as in a fresh
    // process: the next init follows the environment again. Only while not initialised.
    static void forget_virtual_choice() {
        lib().virtual_count_ = -1;
        lib().virtual_dir_.clear();
    }

    // True when no call holds the lock (it is taken and given back at once).
    static bool lock_free();

    // While alive, the library talks to `backend` instead of its own; the library must not be
    // initialised when the scope begins or ends.
    class UseBackend {
      public:
        explicit UseBackend(Backend& backend) : saved_(lib().backend_) {
            lib().backend_ = &backend;
            lib().backend_pinned_ = true;
        }
        ~UseBackend() {
            lib().backend_ = saved_;
            lib().backend_pinned_ = false;
        }
        UseBackend(const UseBackend&) = delete;
        UseBackend& operator=(const UseBackend&) = delete;

      private:
        Backend* saved_;
    };

    // While alive, the library runs over its virtual backend, which serves the test rig's own
    // devices (plugged in and out here) instead of lifelike cameras: the rig's tests over the
    // virtual transport. Like UseBackend, the library must not be initialised when the scope
    // begins or ends; the devices must outlive the scope.
    class ServeRigDevices {
      public:
        ServeRigDevices() : use_(as_backend(virtual_backend())) {
            virtual_serve_rig(virtual_backend(), true);
        }
        ~ServeRigDevices() { virtual_serve_rig(virtual_backend(), false); }
        ServeRigDevices(const ServeRigDevices&) = delete;
        ServeRigDevices& operator=(const ServeRigDevices&) = delete;

        void plug(sim::UsbPeer& peer) { virtual_plug(virtual_backend(), peer); }
        void unplug(const sim::UsbPeer& peer) { virtual_unplug(virtual_backend(), peer); }
        int address_of(const sim::UsbPeer& peer) const {
            return virtual_address_of(virtual_backend(), peer);
        }
        std::vector<sim::UsbPeer*> listed() const { return virtual_listed(virtual_backend()); }

      private:
        UseBackend use_;
    };

    // While alive, the transfer buffer is missing as if its allocation had failed; it comes back
    // (with its contents) when the scope ends.
    class WithoutDataBuffer {
      public:
        WithoutDataBuffer() NO_THREAD_SAFETY_ANALYSIS : saved_(lib().data_buf_.release()) {
            for (auto& s : lib().slots_) {
                s.data.reset();
            }
            lib().test_no_data_ = true;
        }
        ~WithoutDataBuffer() NO_THREAD_SAFETY_ANALYSIS {
            lib().test_no_data_ = false;
            lib().data_buf_.reset(saved_);
        }
        WithoutDataBuffer(const WithoutDataBuffer&) = delete;
        WithoutDataBuffer& operator=(const WithoutDataBuffer&) = delete;

      private:
        unsigned char* saved_;
    };
};

inline void LibraryTestAccess::fill_data_buf(unsigned char byte, size_t n) {
    {
        MutexHold hold(lib().lock_);
        unsigned char* buf = lib().data_buf_.get();
        for (size_t i = 0; buf != nullptr && i < n; ++i) {
            buf[i] = byte;
        }
    }
    for (int slot = 1; slot <= SLOT_COUNT && lib().per_camera(); ++slot) {
        const SlotLock hold(lib(), slot);
        unsigned char* buf = lib().data_buf(slot);  // made now, as the slot's first use would
        for (size_t i = 0; buf != nullptr && i < n; ++i) {
            buf[i] = byte;
        }
    }
}

// The serial lock, the slot table and every slot's lock.
inline bool LibraryTestAccess::lock_free() NO_THREAD_SAFETY_ANALYSIS {
    Library& l = lib();
    if (!l.lock_.try_lock()) {
        return false;
    }
    const bool table = l.table_.try_lock();
    if (table) {
        l.table_.unlock();
    }
    bool slots = true;
    for (auto& s : l.slots_) {
        if (s.lock.try_lock()) {
            s.lock.unlock();
        } else {
            slots = false;
        }
    }
    l.lock_.unlock();
    return table && slots;
}

}  // namespace usb_cam
