// Diagnosis of the camera's vendor's devices: the steps of a session (open, configuration,
// kernel driver, claim) one by one, then the two questions every camera answers (its number and
// its firmware version). Nothing is set on the camera and the slot table is only read, so a
// probe between two calls changes neither.
#include "discovery/probe.h"

#include <cstdio>
#include <cstring>

#include "protocol/cmd_block.h"
#include "core/exchange.h"
#include "core/last_error.h"
#include "core/library.h"

namespace usb_cam {
namespace {

// Lists the vendor's devices under the library's lock and fills one report for each that fits.
// probe prepares a report, describe_place adds the device's position on the bus, and try_session
// then opens a camera and goes as far as it can, storing each step's result. All of them write
// into the same report, where fail keeps one reason text. The report must be zeroed before any of
// them runs.
void copy_text(char* dst, size_t size, const char* src) {
    std::snprintf(dst, size, "%s", src);
}

// The first failure is the reason; later steps are not tried after it.
void fail(usb_cam_device_report& r, const char* what) {
    // Relies on probe having zeroed the report: an empty reason means nothing has failed yet.
    if (r.reason[0] == '\0') {
        copy_text(r.reason, sizeof r.reason, what);
    }
}

// An answer that arrived but was bad counts as refused; every other failure counts as a transfer
// error.
int query_result(Status s) {
    switch (s) {
        case Status::Ok:
            return USB_CAM_OK;
        case Status::BadReply:
        case Status::BadData:
            return USB_CAM_E_REFUSED;
        default:
            return USB_CAM_E_TRANSFER;
    }
}

void describe_place(Backend& backend, BackendDevice* dev, usb_cam_device_report& r) {
    DeviceLocation where;
    // Without a location the fields stay zero and the path empty, as probe left them.
    if (!backend.locate(dev, &where)) {
        return;
    }
    r.bus = where.bus;
    r.speed_kbps = where.speed_kbps;
    if (where.port_count > 0) {
        int n = std::snprintf(r.port_path, sizeof r.port_path, "%d", where.bus);
        // snprintf returns the length it wanted to write, so n can pass the limit when text is
        // cut; the test on n then ends the loop. Bus 1 with ports 2 and 4 gives "1-2.4".
        for (int i = 0; i < where.port_count && n > 0 && n < USB_CAM_NAME_SIZE; ++i) {
            n += std::snprintf(r.port_path + n, sizeof r.port_path - static_cast<size_t>(n),
                               i == 0 ? "-%d" : ".%d", where.ports[i]);
        }
    }
}

// The session's steps, each result kept, then the two queries.
void try_session(Library& library, BackendDevice* dev, unsigned timeout, usb_cam_device_report& r) {
    Backend& backend = library.backend();
    BackendHandle* handle = nullptr;
    r.open_result = backend.open(dev, &handle);
    // A zero result with no handle also counts as a failed open, since the link needs the handle.
    if (r.open_result != 0 || handle == nullptr) {
        char why[USB_CAM_PROBE_REASON_SIZE];
        std::snprintf(why, sizeof why, "the device could not be opened (%s)",
                      backend.error_name(r.open_result));
        fail(r, why);
        return;
    }
    Link link(&backend, handle);
    int configuration = 0;
    link.get_configuration(&configuration);
    if (configuration != CAM_CONFIGURATION) {
        const int set = link.set_configuration(CAM_CONFIGURATION);
        if (set == 0) {
            // Read again, so that the report shows what the device now answers rather than what
            // was asked for.
            link.get_configuration(&configuration);
        } else {
            char why[USB_CAM_PROBE_REASON_SIZE];
            std::snprintf(why, sizeof why, "configuration %d could not be selected (%s)",
                          CAM_CONFIGURATION, backend.error_name(set));
            // The session still goes on to the claim. If that fails too, this earlier reason is
            // the one kept.
            fail(r, why);
        }
    }
    r.configuration = configuration;
    r.kernel_driver = link.kernel_driver_active(CAM_INTERFACE);
    // Zero replaces the not-tried mark even when no driver has to be detached.
    r.detach_result = 0;
    if (r.kernel_driver == 1) {
        r.detach_result = link.detach_kernel_driver(CAM_INTERFACE);
    }
    // Tried even after a failed detach: the claim alone decides whether the queries follow.
    r.claim_result = link.claim(CAM_INTERFACE);
    if (r.claim_result != 0) {
        char why[USB_CAM_PROBE_REASON_SIZE];
        if (r.detach_result != 0) {
            std::snprintf(why, sizeof why,
                          "interface %d could not be claimed (%s): a kernel driver holds it and "
                          "could not be detached (%s)",
                          CAM_INTERFACE, backend.error_name(r.claim_result),
                          backend.error_name(r.detach_result));
        } else {
            std::snprintf(why, sizeof why, "interface %d could not be claimed (%s)", CAM_INTERFACE,
                          backend.error_name(r.claim_result));
        }
        fail(r, why);
        link.close();
        return;
    }

    int sn = SN_QUERY_VALUE;
    const Status sn_status = usb_cmd_get(library, link, CMD_GET_SN, &sn, nullptr, nullptr, timeout);
    r.sn_result = query_result(sn_status);
    // The version is asked for only once the number was answered; otherwise version_result keeps
    // its not-tried mark.
    if (sn_status == Status::Ok) {
        r.sn = sn;
        unsigned char answer[CMD_PAYLOAD_SIZE] = {};
        int value = 0;
        const Status ver =
            usb_cmd_get(library, link, CMD_GET_DEV_VER, &value, answer, nullptr, timeout);
        r.version_result = query_result(ver);
        if (ver == Status::Ok) {
            // The length is capped one below the name size, leaving room for the terminator
            // written below.
            const size_t n = strnlen(reinterpret_cast<const char*>(answer), USB_CAM_NAME_SIZE - 1);
            std::memcpy(r.version, answer, n);
            r.version[n] = '\0';
        } else {
            // Copied into the report now, because probe clears the thread's error text before it
            // returns.
            fail(r, last_error_text());
        }
    } else {
        fail(r, last_error_text());
    }
    link.release(CAM_INTERFACE);
    link.close();
}

}  // namespace

int probe(Library& library, char* stack, usb_cam_device_report* reports, int capacity,
          int timeout_ms) {
    // Emptied before any check, so an early error return leaves the caller a valid empty string.
    if (stack != nullptr) {
        stack[0] = '\0';
    }
    // Null reports with capacity 0 are accepted: the call then only counts the devices.
    if (capacity < 0 || (reports == nullptr && capacity > 0)) {
        set_last_error(ErrorKind::Argument, "no room for the reports (capacity %d)", capacity);
        return USB_CAM_E_ARGUMENT;
    }
    // Held until the return, so the slot table cannot change under the sessions by way of a scan,
    // which takes the same lock.
    auto lock = library.take_lock();
    Backend& backend = library.backend();
    if (!backend.running()) {
        set_last_error(ErrorKind::NoCamera, "no camera (the library is not initialised)");
        return USB_CAM_E_NO_CAMERA;
    }
    if (stack != nullptr) {
        copy_text(stack, USB_CAM_NAME_SIZE, backend.stack_version());
    }
    const unsigned timeout = timeout_ms > 0 ? static_cast<unsigned>(timeout_ms) : REPLY_TIMEOUT_MS;

    BackendDevice** list = nullptr;
    const long count = backend.get_devices(&list);
    if (count < 0) {
        set_last_error(ErrorKind::Transfer, "the USB devices could not be listed (%s)",
                       backend.error_name(static_cast<int>(count)));
        return USB_CAM_E_TRANSFER;
    }
    int found = 0;
    for (long d = 0; d < count; ++d) {
        BackendDevice* dev = list[d];
        DeviceIdentity id;
        // A device whose identity cannot be read is passed over and not counted.
        if (backend.identity(dev, &id) != 0 || id.vendor != CAM_VID) {
            continue;
        }
        ++found;
        // Counting goes on past the capacity, but those devices are not opened. With capacity 2
        // and three devices, two reports are filled and 3 is returned, so the caller must not read
        // found reports blindly.
        if (found > capacity) {
            continue;
        }
        usb_cam_device_report& r = reports[found - 1];
        std::memset(&r, 0, sizeof r);
        r.vendor = id.vendor;
        r.product = id.product;
        r.address = id.address;
        // Must follow the memset: a zero here would read as success for a step that never ran.
        r.open_result = r.kernel_driver = r.detach_result = r.claim_result = r.sn_result =
            r.version_result = USB_CAM_PROBE_NOT_TRIED;
        for (int s = 1; s <= SLOT_COUNT; ++s) {
            // Compares device pointers, not numbers; a device in no slot keeps slot 0.
            if (library.slot_device(s) == dev) {
                r.slot = s;
            }
        }
        describe_place(backend, dev, r);
        if (id.product == CAM_PID) {
            try_session(library, dev, timeout, r);
        } else {
            fail(r, "not a camera (another product of the vendor): the scan leaves it alone");
        }
    }
    // Freed only after the last session, as each dev comes from this list; the reports keep no
    // pointer to it.
    backend.free_devices(list);
    clear_last_error();  // each report carries its own reason
    return found;
}

}  // namespace usb_cam
