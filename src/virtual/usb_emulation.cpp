// The host side of a USB stack for an emulated device.
#include "virtual/usb_emulation.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "virtual/tap.h"

namespace usb_cam {
namespace {

// Descriptor type bytes of the USB standard, and the length of a configuration descriptor's own
// header, the least its total length can be.
constexpr uint8_t kConfigDescriptor = 0x02;
constexpr uint8_t kInterfaceDescriptor = 0x04;
constexpr size_t kConfigDescriptorSize = 9;

// Little-endian, as USB descriptors are: bytes 0x09 0x02 give 0x0209, or 521.
size_t le16(const uint8_t* p) {
    return static_cast<size_t>(p[0] | p[1] << 8);
}

// The errno of a switch or a claim as libusb's Linux backend reports it: `not_found` (the errno
// that says there is no such configuration or interface) NOT_FOUND, busy, gone, OTHER for the
// rest.
int errno_code(int err, int not_found) {
    if (err == 0) {
        return USB_SUCCESS;
    }
    // Tested ahead of the switch because the errno differs by caller: EINVAL when switching
    // configuration, ENOENT when claiming. The other caller's errno ends up as OTHER.
    if (err == not_found) {
        return USB_ERROR_NOT_FOUND;
    }
    switch (err) {
        case EBUSY:
            return USB_ERROR_BUSY;
        case ENODEV:
            return USB_ERROR_NO_DEVICE;
        default:
            return USB_ERROR_OTHER;
    }
}

}  // namespace

// Finds each configuration as an offset and a total length. With an 18-byte device descriptor and
// a first configuration of 32 bytes, the spans begin with {18, 32} and the next is looked for at
// 50.
std::vector<std::pair<size_t, size_t>> configuration_spans(const std::vector<uint8_t>& d) {
    std::vector<std::pair<size_t, size_t>> spans;
    // The first byte is the device descriptor's own length; with fewer than 18 bytes the walk
    // starts at the end and finds nothing.
    size_t off = d.size() >= 18 ? d[0] : d.size();
    while (off + 4 <= d.size() && d[off] >= 2) {
        const size_t total = le16(&d[off + 2]);
        // A wrong type, or a total that is too small or runs past the data, ends the walk but
        // keeps the spans already found. The minimum total also guarantees that the offset
        // advances.
        if (d[off + 1] != kConfigDescriptor || total < kConfigDescriptorSize ||
            off + total > d.size()) {
            break;
        }
        spans.emplace_back(off, total);
        off += total;
    }
    return spans;
}

int configuration_code(int err) {
    return errno_code(err, EINVAL);
}

int claim_code(int err) {
    return errno_code(err, ENOENT);
}

int transfer_code(sim::XferStatus status) {
    switch (status) {
        case sim::XferStatus::Ok:
            return USB_SUCCESS;
        case sim::XferStatus::Stall:
            return USB_ERROR_PIPE;
        case sim::XferStatus::IoError:
            return USB_ERROR_IO;
        case sim::XferStatus::NoDevice:
            return USB_ERROR_NO_DEVICE;
        case sim::XferStatus::Pending:
            return USB_ERROR_TIMEOUT;
    }
    // Reached only by a value outside the listed statuses.
    return USB_ERROR_OTHER;
}

EmulatedDevice::EmulatedDevice(sim::UsbPeer& peer, unsigned pending_wait_ms)
    : peer_(peer), pending_wait_ms_(pending_wait_ms) {}

// Once `unplugged_` is set the Tap is no longer asked. Until then each call counts as an event for
// an armed Unplugged fault, so an operation should call this just once.
bool EmulatedDevice::gone() const {
    return unplugged_ || peer_.tap().unplugged();
}

int EmulatedDevice::configurations() const {
    const std::vector<uint8_t> d = peer_.identity().descriptors;
    // Byte 17, the last of the device descriptor, is the announced number of configurations; it
    // isn't checked against the spans really present.
    return d.size() > 17 ? d[17] : 0;
}

// `index` is a position among the spans, not a configuration value; out of range, it returns false
// without a visit. Alternates are numbered by appearance: interface numbers 0, 0, 1 are visited as
// (0, 0, 0), (0, 1, 0) and (1, 0, 1).
bool EmulatedDevice::walk_configuration(int index,
                                        void (*visit)(void* context, const EmulatedAlt& alt),
                                        void* context) const {
    const std::vector<uint8_t> d = peer_.identity().descriptors;
    const auto spans = configuration_spans(d);
    if (index < 0 || static_cast<size_t>(index) >= spans.size()) {
        return false;
    }
    const size_t at = spans[static_cast<size_t>(index)].first;
    const size_t end = at + spans[static_cast<size_t>(index)].second;
    std::vector<int> numbers;  // interface numbers in order of appearance
    std::vector<int> alts;
    // Starts past the configuration header and steps by each descriptor's length; a zero length
    // ends the walk, which would otherwise never advance.
    for (size_t p = at + d[at]; p + 2 <= end && d[p] > 0; p += d[p]) {
        if (d[p + 1] != kInterfaceDescriptor || p + 3 >= end) {
            continue;  // not an interface descriptor
        }
        const int number = d[p + 2];
        size_t i = 0;
        while (i < numbers.size() && numbers[i] != number) {
            ++i;
        }
        if (i == numbers.size()) {
            numbers.push_back(number);
            alts.push_back(0);
        }
        visit(context, EmulatedAlt{static_cast<int>(i), alts[i]++, number});
    }
    return true;
}

int EmulatedDevice::open() {
    if (gone()) {
        return USB_ERROR_NO_DEVICE;
    }
    peer_.tap().opened();
    return USB_SUCCESS;
}

void EmulatedDevice::close() {
    // Releases what the host left claimed. It ends when the mask is empty, and as
    // claim_interface() admits only 0 to 31, the shift stays in range.
    for (int i = 0; claimed_ != 0; ++i) {
        if ((claimed_ & 1u << i) != 0) {
            claimed_ &= ~(1u << i);
            peer_.release_interface(i);
        }
    }
    peer_.tap().closed();
}

int EmulatedDevice::get_configuration(int* configuration) const {
    if (gone()) {
        return USB_ERROR_NO_DEVICE;
    }
    *configuration = peer_.active_configuration();
    return USB_SUCCESS;
}

int EmulatedDevice::set_configuration(int configuration) {
    return gone() ? USB_ERROR_NO_DEVICE
                  : configuration_code(peer_.set_configuration(configuration));
}

int EmulatedDevice::kernel_driver_active(int interface_number) const {
    if (gone()) {
        return USB_ERROR_NO_DEVICE;
    }
    // Three outcomes: 1, 0 or a negative code, so a caller must not take any nonzero result as a
    // bound driver.
    return peer_.kernel_driver_bound(interface_number) ? 1 : 0;
}

int EmulatedDevice::detach_kernel_driver(int interface_number) {
    if (gone()) {
        return USB_ERROR_NO_DEVICE;
    }
    peer_.detach_kernel_driver(interface_number);
    return USB_SUCCESS;
}

int EmulatedDevice::claim_interface(int interface_number) {
    if (gone()) {
        return USB_ERROR_NO_DEVICE;
    }
    // Claims are bits of a 32-bit mask, so a higher number has no bit to stand for it.
    if (interface_number < 0 || interface_number >= 32) {
        return USB_ERROR_INVALID_PARAM;
    }
    const int rc = claim_code(peer_.claim_interface(interface_number));
    if (rc == USB_SUCCESS) {
        claimed_ |= 1u << interface_number;
    }
    return rc;
}

// Doesn't call gone(), so it advances no fault count. On an unplugged device the claim is still
// dropped and the peer told before the error is returned.
int EmulatedDevice::release_interface(int interface_number) {
    if (!claimed(interface_number)) {
        return USB_ERROR_NOT_FOUND;
    }
    claimed_ &= ~(1u << interface_number);
    peer_.release_interface(interface_number);
    return unplugged_ ? USB_ERROR_NO_DEVICE : USB_SUCCESS;
}

bool EmulatedDevice::claimed(int interface_number) const {
    return interface_number >= 0 && interface_number < 32 &&
           (claimed_ & 1u << interface_number) != 0;
}

int EmulatedDevice::bulk(unsigned char endpoint, unsigned char* data, int length, int* moved) {
    *moved = 0;
    // Only the flag is tested, as the Tap checks the Unplugged fault within the transfer. Calling
    // gone() here would count two events, and a fault armed at 2 would fire on the first transfer.
    if (unplugged_) {
        return USB_ERROR_NO_DEVICE;
    }
    // A negative length becomes 0 instead of wrapping to a huge size.
    const size_t len = length < 0 ? 0 : static_cast<size_t>(length);
    const sim::XferResult r = (endpoint & 0x80) != 0 ? peer_.tap().bulk_in(endpoint, data, len)
                                                     : peer_.tap().bulk_out(endpoint, data, len);
    *moved = static_cast<int>(r.moved < len ? r.moved : len);
    // A pending transfer is reported as a timeout, so the calling thread first waits as a real one
    // would; a wait of 0 returns at once.
    if (r.status == sim::XferStatus::Pending && pending_wait_ms_ > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pending_wait_ms_));
    }
    return transfer_code(r.status);
}

}  // namespace usb_cam
