// Device scan: find the cameras, set their clocks, keep or assign their slot numbers.
#include "discovery/scan.h"

#include <ctime>
#include <cstring>

#include "protocol/cmd_block.h"
#include "core/exchange.h"
#include "core/library.h"
#include "core/log.h"
#include "core/log_texts.h"
#include "core/session.h"
#include "discovery/slot_choice.h"

namespace usb_cam {
namespace {

// The CMD_SET_TIME payload: seconds, minutes, hour, day, month, full year (low, high byte).
void clock_payload(const std::tm& tm, unsigned char out[CMD_PAYLOAD_SIZE]) {
    std::memset(out, 0, CMD_PAYLOAD_SIZE);
    const int year = tm.tm_year + 1900;
    out[0] = static_cast<unsigned char>(tm.tm_sec);
    out[1] = static_cast<unsigned char>(tm.tm_min);
    out[2] = static_cast<unsigned char>(tm.tm_hour);
    out[3] = static_cast<unsigned char>(tm.tm_mday);
    out[4] = static_cast<unsigned char>(tm.tm_mon + 1);
    out[5] = static_cast<unsigned char>(year & 0xFF);
    out[6] = static_cast<unsigned char>((year >> 8) & 0xFF);
}

void log_interface(void* context, const InterfaceAlt& alt) {
    Library& library = *static_cast<Library*>(context);
    USB_CAM_LOG(library, LOG_DETAIL, TXT_INTERFACE_ALT, alt.interface_index, alt.alt_index,
                alt.number);
}

// Prints the configuration walk at detail level. Its results decide nothing.
void walk_descriptors(Library& library, BackendDevice* dev, int configurations) {
    for (int c = 0; c < configurations; ++c) {
        USB_CAM_LOG(library, LOG_DETAIL, TXT_CONFIGURATION, c);
        library.backend().walk_configuration(dev, c, log_interface, &library);
    }
}

// The last scan's devices, referenced until this scan has enumerated its own: a device still on
// the bus keeps its address, and one that is gone cannot lend its address to a new camera before
// the slots are compared. On destruction every slot that names another device than before (or
// none) advances its generation, then the old list is freed.
class PreviousScan {
  public:
    explicit PreviousScan(Library& library) : library_(library) {
        DeviceTable& t = library.devices();
        list_ = t.dev_list;
        t.dev_list = nullptr;
        for (int i = 1; i <= SLOT_COUNT; ++i) {
            slot_dev_[i] = t.slot_dev[i];
            t.slot_dev[i] = nullptr;
        }
    }
    ~PreviousScan() {
        DeviceTable& t = library_.devices();
        for (int i = 1; i <= SLOT_COUNT; ++i) {
            if (t.slot_dev[i] != slot_dev_[i]) {
                ++t.slot_generation[i];
            }
        }
        if (list_ != nullptr) {
            library_.backend().free_devices(list_);
        }
    }
    PreviousScan(const PreviousScan&) = delete;
    PreviousScan& operator=(const PreviousScan&) = delete;

  private:
    Library& library_;
    BackendDevice** list_;
    BackendDevice* slot_dev_[SLOT_COUNT + 1] = {};
};

}  // namespace

int scan(Library& library, int* slots) {
    auto lock = library.take_lock();
    unsigned char clock[CMD_PAYLOAD_SIZE];
    clock_payload(library.local_now(), clock);

    DeviceTable& t = library.devices();
    Backend& backend = library.backend();
    int found[SLOT_COUNT] = {};
    for (int i = 1; i <= SLOT_COUNT; ++i) {
        t.slot_used[i] = 0;
    }
    t.dev_count = 0;
    const PreviousScan previous(library);  // also clears slot_dev
    if (!backend.running()) {
        return 0;  // not initialised: there is no USB stack to enumerate with
    }

    const long count = backend.get_devices(&t.dev_list);
    USB_CAM_LOG(library, LOG_INFO, TXT_DEV_LIST_CNT, static_cast<int>(count));
    if (count < 0) {
        t.dev_list = nullptr;
        return 0;
    }
    if (count == 0) {
        return 0;
    }

    for (long d = 0; d < count; ++d) {
        BackendDevice* dev = t.dev_list[d];
        DeviceIdentity id;
        if (backend.identity(dev, &id) != 0) {
            continue;
        }
        if (id.vendor != CAM_VID || id.product != CAM_PID) {
            continue;
        }
        USB_CAM_LOG(library, LOG_INFO, TXT_DEV_FOUND, id.address, CAM_VID, CAM_PID,
                    id.configurations);
        walk_descriptors(library, dev, id.configurations);

        OpenDevice cam(library, dev);
        if (!cam) {
            continue;
        }
        int sn = SN_QUERY_VALUE;
        usb_cmd_get(library, cam.link(), CMD_GET_SN, &sn, nullptr);
        usb_cmd_set(library, cam.link(), CMD_SET_TIME, command_row(CMD_SET_TIME)->fixed, clock);
        USB_CAM_LOG(library, LOG_INFO, TXT_SN_IS, id.address, sn);

        const SlotChoice choice = choose_slot(sn, t.slot_used);
        if (choice.slot == 0) {
            continue;  // five cameras recorded already; this one gets nothing more
        }
        const int slot = choice.slot;
        if (choice.renumber) {
            USB_CAM_LOG(library, LOG_INFO, TXT_SET_SN, id.address, slot);
            usb_cmd_set(library, cam.link(), CMD_SET_SN, slot, nullptr);
        }
        t.slot_dev[slot] = dev;
        t.slot_used[slot] = 1;
        found[t.dev_count] = slot;
        ++t.dev_count;
    }

    if (t.dev_count == 0) {
        return 0;
    }
    if (slots != nullptr) {
        std::memcpy(slots, found, sizeof(found));
        for (int pass = 0; pass < t.dev_count - 1; ++pass) {
            for (int i = 0; i < t.dev_count - 1 - pass; ++i) {
                if (slots[i] > slots[i + 1]) {
                    const int tmp = slots[i];
                    slots[i] = slots[i + 1];
                    slots[i + 1] = tmp;
                }
            }
        }
    }
    return t.dev_count;
}

}  // namespace usb_cam
