// Device sessions: open and prepare one camera, and the locked one-command frame around it.
#include "core/session.h"

#include "protocol/cmd_block.h"
#include "core/exchange.h"
#include "core/library.h"
#include "core/log.h"
#include "core/log_texts.h"

namespace usb_cam {

Link usb_dev_open(Library& library, BackendDevice* device) {
    if (device == nullptr) {
        return Link();
    }
    Backend& backend = library.backend();
    BackendHandle* handle = nullptr;
    const int rc = backend.open(device, &handle);
    if (rc != 0) {
        USB_CAM_LOG(library, LOG_ERROR, TXT_OPEN_FAILED, rc);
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
    USB_CAM_LOG(library, LOG_DETAIL, TXT_GET_CONFIGURATION, configuration);
    if (configuration != CAM_CONFIGURATION) {
        const int set = link.set_configuration(CAM_CONFIGURATION);
        if (set != 0) {
            USB_CAM_LOG(library, LOG_ERROR, TXT_SET_CONFIGURATION_FAILED, CAM_CONFIGURATION, set);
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
        USB_CAM_LOG(library, LOG_ERROR, TXT_CLAIM_FAILED, CAM_INTERFACE, claim);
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

BackendDevice* Session::lookup(Library& library, int slot, const PinnedCamera* camera) {
    if (!slot_in_range(slot)) {
        set_last_error(ErrorKind::NoCamera, "no such slot (slots are 1 to %d)", SLOT_COUNT);
        return nullptr;
    }
    if (!library.backend().running()) {
        set_last_error(ErrorKind::NoCamera, "no camera (the library is not initialised)");
        return nullptr;
    }
    DeviceTable& t = library.devices();
    if (camera != nullptr && camera->pinned_ && camera->generation_ != t.slot_generation[slot]) {
        set_last_error(ErrorKind::NoCamera, "another camera took the slot during the call");
        return nullptr;
    }
    BackendDevice* device = library.slot_device(slot);
    if (device == nullptr) {
        set_last_error(ErrorKind::NoCamera,
                       t.slot_used[slot] != 0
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
      device_(library, lookup(library, slot)) {
    if (!device_ && policy == OnOpenFailure::ClearSlot && slot_in_range(slot)) {
        // later calls on this slot fail at once, until the next scan
        library.devices().clear_slot(slot);
    }
}

Session::Session(Library& library, PinnedCamera& camera, OnOpenFailure policy)
    : error_slot_(camera.slot()),
      lock_(library, camera.slot()),
      library_(library),
      slot_(camera.slot()),
      device_(library, lookup(library, camera.slot(), &camera)) {
    const int slot = camera.slot();
    if (device_ && !camera.pinned_) {
        camera.pinned_ = true;
        camera.generation_ = library.devices().slot_generation[slot];
    }
    if (!device_ && policy == OnOpenFailure::ClearSlot && slot_in_range(slot) &&
        (!camera.pinned_ || camera.generation_ == library.devices().slot_generation[slot])) {
        library.devices().clear_slot(slot);  // as above; another camera's slot is left alone
    }
}

namespace {

template <typename Where>
Status one_set(Library& library, Where& where, int command, int value,
               const unsigned char* payload) {
    Session s(library, where, OnOpenFailure::ClearSlot);
    if (!s) {
        return Status::NoCamera;
    }
    return usb_cmd_set(library, s.link(), command, value, payload);
}

template <typename Where>
Status one_get(Library& library, Where& where, int command, int* value, unsigned char* answer,
               int* reply_len) {
    Session s(library, where, OnOpenFailure::ClearSlot);
    if (!s) {
        return Status::NoCamera;
    }
    return usb_cmd_get(library, s.link(), command, value, answer, reply_len);
}

}  // namespace

Status cam_cmd_set(Library& library, int slot, int command, int value,
                   const unsigned char* payload) {
    return one_set(library, slot, command, value, payload);
}
Status cam_cmd_set(Library& library, PinnedCamera& camera, int command, int value,
                   const unsigned char* payload) {
    return one_set(library, camera, command, value, payload);
}
Status cam_cmd_get(Library& library, int slot, int command, int* value, unsigned char* answer,
                   int* reply_len) {
    return one_get(library, slot, command, value, answer, reply_len);
}
Status cam_cmd_get(Library& library, PinnedCamera& camera, int command, int* value,
                   unsigned char* answer, int* reply_len) {
    return one_get(library, camera, command, value, answer, reply_len);
}

}  // namespace usb_cam
