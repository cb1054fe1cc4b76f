// Device sessions: open and prepare one camera, and the locked one-command frame around it.
#include "core/session.h"

#include "core/cmd_block.h"
#include "core/exchange.h"
#include "core/library.h"
#include "core/log.h"
#include "core/log_texts.h"

namespace usb_cam {

Link usb_dev_open(Backend& backend, BackendDevice* device) {
    if (device == nullptr) {
        return Link();
    }
    BackendHandle* handle = nullptr;
    const int rc = backend.open(device, &handle);
    if (rc != 0) {
        USB_CAM_LOG(LOG_ERROR, TXT_OPEN_FAILED, rc);
        set_last_error(ErrorKind::NoCamera, "the camera could not be opened (%s)",
                       backend.error_name(rc));
        return Link();
    }
    Link link(&backend, handle);
    if (!link) {
        return link;
    }
    int configuration = 0;
    link.get_configuration(&configuration);  // a failed read leaves 0, which switches
    USB_CAM_LOG(LOG_DETAIL, TXT_GET_CONFIGURATION, configuration);
    if (configuration != CAM_CONFIGURATION) {
        const int set = link.set_configuration(CAM_CONFIGURATION);
        if (set != 0) {
            USB_CAM_LOG(LOG_ERROR, TXT_SET_CONFIGURATION_FAILED, CAM_CONFIGURATION, set);
            set_last_error(ErrorKind::NoCamera, "configuration %d could not be selected (%s)",
                           CAM_CONFIGURATION, backend.error_name(set));
            link.close();
            return link;
        }
    }
    int detach = 0;
    if (link.kernel_driver_active(CAM_INTERFACE) == 1) {
        detach = link.detach_kernel_driver(CAM_INTERFACE);
    }
    const int claim = link.claim(CAM_INTERFACE);
    if (claim != 0) {
        USB_CAM_LOG(LOG_ERROR, TXT_CLAIM_FAILED, CAM_INTERFACE, claim);
        if (detach != 0) {
            set_last_error(
                ErrorKind::NoCamera,
                "interface %d could not be claimed (%s): a kernel driver holds it and could not "
                "be detached (%s)",
                CAM_INTERFACE, backend.error_name(claim), backend.error_name(detach));
        } else {
            set_last_error(ErrorKind::NoCamera, "interface %d could not be claimed (%s)",
                           CAM_INTERFACE, backend.error_name(claim));
        }
        link.close();
        return link;
    }
    return link;
}

OpenDevice::~OpenDevice() {
    if (link_) {
        link_.release(CAM_INTERFACE);
        link_.close();
    }
}

// The slot's device, or null with the reason why there is none.
BackendDevice* Session::lookup(Library& library, int slot) {
    if (!slot_in_range(slot)) {
        set_last_error(ErrorKind::NoCamera, "no such slot (slots are 1 to %d)", SLOT_COUNT);
        return nullptr;
    }
    if (!library.backend().running()) {
        set_last_error(ErrorKind::NoCamera, "no camera (the library is not initialised)");
        return nullptr;
    }
    BackendDevice* device = library.slot_device(slot);
    if (device == nullptr) {
        set_last_error(ErrorKind::NoCamera,
                       library.devices().slot_used[slot] != 0
                           ? "no camera (it could not be opened since the last scan)"
                           : "no camera (not found by the last scan)");
    }
    return device;
}

Session::Session(Library& library, int slot, OnOpenFailure policy)
    : error_slot_(slot),
      lock_(library, slot),
      library_(library),
      slot_(slot),
      device_id_(lookup(library, slot)),
      device_(library.backend(), device_id_) {
    if (!device_ && policy == OnOpenFailure::ClearSlot && slot_in_range(slot)) {
        // later calls on this slot fail at once, until the next scan
        library.devices().slot_dev[slot] = nullptr;
    }
}

Session::Session(int slot, OnOpenFailure policy) : Session(lib(), slot, policy) {}

Status cam_cmd_set(int slot, int command, int value, const unsigned char* payload) {
    Session s(slot, OnOpenFailure::ClearSlot);
    if (!s) {
        return Status::NoCamera;
    }
    return usb_cmd_set(s.link(), command, value, payload);
}

Status cam_cmd_get(int slot, int command, int* value, unsigned char* answer, int* reply_len,
                   const BackendDevice** device) {
    Session s(slot, OnOpenFailure::ClearSlot);
    if (device != nullptr && s) {
        const BackendDevice* now = s.device();
        if (*device == nullptr) {
            *device = now;
        } else if (*device != now) {
            set_last_error(ErrorKind::NoCamera, "another camera took the slot during the call");
            return Status::NoCamera;
        }
    }
    if (!s) {
        return Status::NoCamera;
    }
    return usb_cmd_get(s.link(), command, value, answer, reply_len);
}

}  // namespace usb_cam
