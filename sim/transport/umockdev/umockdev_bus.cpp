// The umockdev side of sim::Bus: the device records, the usbfs ioctl answers and the URB queues.
//
// How a libusb call reaches a peer: the preload library turns every ioctl on an emulated node
// into a message on a socket; umockdev's worker thread reads it and emits "handle-ioctl" on the
// node's handler, which lands in on_ioctl() below. The calling thread stays blocked in ioctl()
// until the answer is completed, so nothing here may block or call libusb. Client memory (the
// URB, its buffer) is reached only through umockdev's IoctlData copies, which it writes back when
// the ioctl completes; that keeps the transport correct for a client in another process (a
// forked death test) as well.
#include "sim/transport/umockdev/umockdev_bus.h"

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <libusb.h>
#include <umockdev.h>

#include "virtual/tap.h"

namespace sim {

void preload_turns_link();  // preload_turns.cpp: one thread at a time through umockdev

namespace {

constexpr int kBusNumber = 1;
constexpr int kFirstAddress = 2;  // address 1 belongs to the root hub on a real bus
constexpr int kLastAddress = 127;
// sun_path holds 108 bytes including the terminator; umockdev's socket for a node lives at
// <root>/ioctl/<node>, and a path too long makes its ioctls go silently unanswered.
constexpr size_t kSocketPathMax = 107;
// Without bulk continuation and with no packet-size limit, libusb submits every bulk transfer,
// whatever its length, as one URB: a reply of any size is one peer call.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
// What GETDRIVER names for an interface the peer reports bound; "usbfs" would mean "claimed
// through usbfs", which libusb does not count as a kernel driver.
constexpr char kKernelDriver[] = "usbcam-sim";
constexpr size_t kInitialScratch = 16384;

std::atomic<bool> g_bus_exists{false};

struct Urb {
    enum class Stage {
        Ask,     // an IN the peer has not been asked for yet
        Parked,  // the peer gave no answer: waits for DISCARDURB
        Done,    // to be handed back at the next reap
    };
    UMockdevIoctlData* data;  // owned reference: umockdev's copy of the client's usbdevfs_urb
    bool in;
    Stage stage;
    int status;
    int actual;
};

struct Device {
    UsbPeer* peer = nullptr;
    int address = 0;
    std::string node;     // /dev/bus/usb/001/NNN
    std::string syspath;  // /sys/devices/...
    UMockdevIoctlBase* handler = nullptr;
    gulong handler_id = 0;
    bool unplugged = false;
    unsigned opens = 0;  // opened() and closed() delivered to the peer
    unsigned closes = 0;
};

// One open file descriptor of a node, i.e. one libusb device handle.
struct Connection {
    Device* device = nullptr;
    bool opened = false;
    uint32_t claimed = 0;  // interfaces claimed through this handle, one bit each
    std::deque<Urb> urbs;  // in submission order
};

}  // namespace

struct Bus::State {
    std::mutex mutex;  // guards everything below; held by the worker while it serves one ioctl
    bool closing = false;
    UMockdevTestbed* testbed = nullptr;
    std::string root;       // the testbed's directory, as given by umockdev
    std::string real_root;  // the same with symlinks resolved, as /proc/self/fd shows it
    std::vector<std::unique_ptr<Device>> devices;  // never shrinks: callbacks hold Device*
    std::map<UMockdevIoctlClient*, Connection> connections;  // weakly referenced keys
    std::vector<uint8_t> scratch;                            // IN data on its way to a URB
    int next_address = kFirstAddress;
};

namespace {

using State = Bus::State;

// Signal user data: keeps the state alive as long as umockdev may still call us.
struct DeviceRef {
    std::shared_ptr<State> state;
    Device* device;
};
struct StateRef {
    std::shared_ptr<State> state;
};

void destroy_device_ref(gpointer data, GClosure*) {
    delete static_cast<DeviceRef*>(data);
}

struct Answer {
    long result;
    int error;
};
constexpr Answer kOk{0, 0};
Answer failure(int error) {
    return Answer{-1, error};
}

std::string format(const char* fmt, int a, int b) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// umockdev's copy of the len bytes at the client pointer stored at offset inside data; null
// for a null pointer or len 0 (neither is resolved) or when the client could not be read.
UMockdevIoctlData* resolve(UMockdevIoctlData* data, size_t offset, size_t len) {
    GError* error = nullptr;
    UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data, offset, len, &error);
    if (error != nullptr) {
        g_error_free(error);
        return nullptr;
    }
    return child;
}

template <typename T>
T read_value(const UMockdevIoctlData* data) {
    T value{};
    std::memcpy(&value, data->data, sizeof value);
    return value;
}

usbdevfs_urb* urb_of(const Urb& u) {
    return reinterpret_cast<usbdevfs_urb*>(u.data->data);
}

void settle_urb(Urb& u, const XferResult& r, size_t asked) {
    u.stage = Urb::Stage::Done;
    u.actual = 0;
    switch (r.status) {
        case XferStatus::Ok:
            u.status = 0;
            u.actual = static_cast<int>(std::min(r.moved, asked));
            break;
        case XferStatus::Stall:
            u.status = -EPIPE;
            break;
        case XferStatus::IoError:
            u.status = -EPROTO;
            break;
        case XferStatus::NoDevice:
            u.status = -ENODEV;
            break;
        case XferStatus::Pending:
            u.stage = Urb::Stage::Parked;
            break;
    }
}

std::string sysfs_config_value(int configuration) {
    // The kernel shows an unconfigured device as an empty attribute.
    return configuration > 0 ? std::to_string(configuration) + "\n" : std::string("\n");
}

void write_config_attribute(State& s, const Device& d) {
    umockdev_testbed_set_attribute(s.testbed, d.syspath.c_str(), "bConfigurationValue",
                                   sysfs_config_value(d.peer->active_configuration()).c_str());
}

bool claimed_elsewhere(const State& s, const Device& d, const Connection& self, unsigned intf) {
    for (const auto& entry : s.connections) {
        const Connection& c = entry.second;
        if (&c != &self && c.device == &d && (c.claimed & (1u << intf)) != 0) {
            return true;
        }
    }
    return false;
}

// Standard requests on endpoint 0, answered from the descriptors; anything else stalls, as
// the camera has no vendor requests.
XferResult control_request(const Device& d, uint8_t* buf, size_t len) {
    const uint8_t request_type = buf[0];
    const uint8_t request = buf[1];
    const unsigned value = buf[2] | (buf[3] << 8);
    const size_t room = std::min<size_t>(buf[6] | (buf[7] << 8), len - 8);
    std::vector<uint8_t> reply;
    if (request_type == 0x80 && request == LIBUSB_REQUEST_GET_DESCRIPTOR) {
        const std::vector<uint8_t> desc = d.peer->identity().descriptors;
        const unsigned type = value >> 8;
        const unsigned index = value & 0xff;
        if (type == LIBUSB_DT_DEVICE) {
            reply.assign(desc.begin(), desc.begin() + std::min<size_t>(18, desc.size()));
        } else if (type == LIBUSB_DT_CONFIG) {
            size_t off = 18;
            unsigned n = 0;
            while (off + 4 <= desc.size() && desc[off] != 0) {
                if (desc[off + 1] != LIBUSB_DT_CONFIG) {
                    off += desc[off];
                    continue;
                }
                const size_t total = desc[off + 2] | (desc[off + 3] << 8);
                if (n++ == index) {
                    reply.assign(desc.begin() + off,
                                 desc.begin() + std::min(desc.size(), off + total));
                    break;
                }
                off += std::max<size_t>(total, 1);
            }
            if (reply.empty()) {
                return {XferStatus::Stall, 0};
            }
        } else if (type == LIBUSB_DT_STRING && index == 0) {
            reply = {4, LIBUSB_DT_STRING, 0x09, 0x04};  // one language: US English
        } else {
            return {XferStatus::Stall, 0};
        }
    } else if (request_type == 0x80 && request == LIBUSB_REQUEST_GET_STATUS) {
        reply = {0, 0};
    } else {
        return {XferStatus::Stall, 0};
    }
    const size_t n = std::min(room, reply.size());
    std::memcpy(buf + 8, reply.data(), n);
    return {XferStatus::Ok, n};
}

Answer submit(Device& d, Connection& c, UMockdevIoctlData* arg,
              std::vector<UMockdevIoctlData*>& drop) {
    UMockdevIoctlData* data = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (data == nullptr) {
        return failure(EFAULT);
    }
    const auto* urb = reinterpret_cast<const usbdevfs_urb*>(data->data);
    const bool in = (urb->endpoint & LIBUSB_ENDPOINT_IN) != 0;
    const int length = urb->buffer_length;
    const unsigned char type = urb->type;
    const unsigned char endpoint = urb->endpoint;
    if (length < 0 ||
        (type != USBDEVFS_URB_TYPE_BULK && type != USBDEVFS_URB_TYPE_INTERRUPT &&
         type != USBDEVFS_URB_TYPE_CONTROL) ||
        (type == USBDEVFS_URB_TYPE_CONTROL && length < 8)) {
        drop.push_back(data);
        return failure(EINVAL);
    }
    Urb u{data, in, Urb::Stage::Ask, 0, 0};
    if (type == USBDEVFS_URB_TYPE_CONTROL) {
        UMockdevIoctlData* buf = resolve(data, offsetof(usbdevfs_urb, buffer), length);
        if (buf == nullptr) {
            drop.push_back(data);
            return failure(EFAULT);
        }
        const XferResult r = control_request(d, buf->data, length);
        drop.push_back(buf);
        settle_urb(u, r, length - 8);
        u.in = false;  // the reply is already in the buffer copy
    } else if (!in) {
        // The OUT is taken now, so the peer can prepare the reply the next IN will ask for.
        const uint8_t* bytes = nullptr;
        if (length > 0) {
            UMockdevIoctlData* buf = resolve(data, offsetof(usbdevfs_urb, buffer), length);
            if (buf == nullptr) {
                drop.push_back(data);
                return failure(EFAULT);
            }
            drop.push_back(buf);
            bytes = buf->data;
        }
        settle_urb(u, d.peer->tap().bulk_out(endpoint, bytes, length), length);
    }
    c.urbs.push_back(u);
    return kOk;
}

// Asks the peer for the bytes of an IN URB and puts them into umockdev's copy of its buffer.
void ask_in(State& s, Device& d, Urb& u) {
    const usbdevfs_urb* urb = urb_of(u);
    const size_t asked = static_cast<size_t>(urb->buffer_length);
    if (s.scratch.size() < asked) {
        s.scratch.resize(asked);
    }
    settle_urb(u, d.peer->tap().bulk_in(urb->endpoint, s.scratch.data(), asked), asked);
    if (u.stage != Urb::Stage::Done || u.actual == 0) {
        return;
    }
    // Only the bytes moved are copied: a 100-byte answer to a 28 MiB request stays cheap.
    UMockdevIoctlData* buf = resolve(u.data, offsetof(usbdevfs_urb, buffer), u.actual);
    if (buf == nullptr) {
        u.status = -EPROTO;
        u.actual = 0;
        return;
    }
    std::memcpy(buf->data, s.scratch.data(), u.actual);
    g_object_unref(buf);  // the URB copy keeps it until the reap is written back
}

Answer reap(State& s, Device& d, Connection& c, UMockdevIoctlData* arg,
            std::vector<UMockdevIoctlData*>& drop) {
    for (auto it = c.urbs.begin(); it != c.urbs.end(); ++it) {
        if (it->stage == Urb::Stage::Ask && !d.unplugged) {
            ask_in(s, d, *it);
        }
        if (it->stage != Urb::Stage::Done) {
            continue;
        }
        const Urb u = *it;
        c.urbs.erase(it);
        drop.push_back(u.data);
        usbdevfs_urb* urb = urb_of(u);
        urb->status = u.status;
        urb->actual_length = u.actual;
        // The argument points to the client's URB pointer: make it name the reaped URB, whose
        // copy (status, length, IN bytes) is then written back along with it.
        UMockdevIoctlData* slot = resolve(arg, 0, sizeof(void*));
        if (slot == nullptr) {
            return failure(EFAULT);
        }
        umockdev_ioctl_data_set_ptr(slot, 0, u.data);
        drop.push_back(slot);
        return kOk;
    }
    return failure(d.unplugged ? ENODEV : EAGAIN);
}

Answer discard(Connection& c, const UMockdevIoctlData* arg) {
    // DISCARDURB's argument is the URB's address itself, as it was at submit.
    const auto address = read_value<gulong>(arg);
    for (Urb& u : c.urbs) {
        if (u.data->client_addr == address) {
            if (u.stage == Urb::Stage::Done) {
                break;  // already complete: the kernel says EINVAL, libusb reaps it anyway
            }
            u.stage = Urb::Stage::Done;
            u.status = -ENOENT;
            u.actual = 0;
            return kOk;
        }
    }
    return failure(EINVAL);
}

void on_client_gone(gpointer user, GObject* where_the_client_was);

Connection& track(const std::shared_ptr<State>& sp, Device& d, UMockdevIoctlClient* client) {
    auto it = sp->connections.find(client);
    if (it != sp->connections.end()) {
        return it->second;
    }
    Connection& c = sp->connections[client];
    c.device = &d;
    // umockdev drops its client object once the descriptor's socket has closed; a weak
    // reference is the one signal of that (IoctlClient's "connected" is never notified).
    g_object_weak_ref(G_OBJECT(client), on_client_gone, new StateRef{sp});
    return c;
}

Answer dispatch(const std::shared_ptr<State>& sp, Device& d, UMockdevIoctlClient* client,
                std::vector<UMockdevIoctlData*>& drop) {
    State& s = *sp;
    Connection& c = track(sp, d, client);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);

    if (d.unplugged) {
        // After a disconnect the kernel refuses everything but reaping what is left.
        if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
            return reap(s, d, c, arg, drop);
        }
        return failure(ENODEV);
    }

    // Fixed-size arguments are copied in first; drop releases the copy after the answer.
    auto fetch = [&](size_t size) {
        UMockdevIoctlData* data = resolve(arg, 0, size);
        if (data != nullptr) {
            drop.push_back(data);
        }
        return data;
    };

    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            // libusb asks this once per libusb_open, on the new descriptor.
            UMockdevIoctlData* data = fetch(sizeof(uint32_t));
            if (data == nullptr) {
                return failure(EFAULT);
            }
            std::memcpy(data->data, &kCapabilities, sizeof kCapabilities);
            if (!c.opened) {
                c.opened = true;
                ++d.opens;
                d.peer->tap().opened();
            }
            return kOk;
        }
        case USBDEVFS_SETCONFIGURATION: {
            UMockdevIoctlData* data = fetch(sizeof(unsigned));
            if (data == nullptr) {
                return failure(EFAULT);
            }
            const int err = d.peer->set_configuration(read_value<int>(data));
            if (err != 0) {
                return failure(err);
            }
            // libusb_get_configuration reads sysfs, not the device.
            write_config_attribute(s, d);
            return kOk;
        }
        case USBDEVFS_GETDRIVER: {
            UMockdevIoctlData* data = fetch(sizeof(usbdevfs_getdriver));
            if (data == nullptr) {
                return failure(EFAULT);
            }
            auto* gd = reinterpret_cast<usbdevfs_getdriver*>(data->data);
            const unsigned intf = gd->interface;
            const char* name = nullptr;
            if (intf < 32 && (c.claimed & (1u << intf)) != 0) {
                name = "usbfs";
            } else if (intf < 32 && claimed_elsewhere(s, d, c, intf)) {
                name = "usbfs";
            } else if (d.peer->kernel_driver_bound(static_cast<int>(intf))) {
                name = kKernelDriver;
            } else {
                return failure(ENODATA);
            }
            std::snprintf(gd->driver, sizeof gd->driver, "%s", name);
            return kOk;
        }
        case USBDEVFS_IOCTL: {
            UMockdevIoctlData* data = fetch(sizeof(usbdevfs_ioctl));
            if (data == nullptr) {
                return failure(EFAULT);
            }
            const auto* io = reinterpret_cast<const usbdevfs_ioctl*>(data->data);
            if (io->ioctl_code != static_cast<int>(USBDEVFS_DISCONNECT)) {
                return failure(ENOTTY);  // reattaching a driver is not emulated
            }
            if (!d.peer->kernel_driver_bound(io->ifno)) {
                return failure(ENODATA);
            }
            d.peer->detach_kernel_driver(io->ifno);
            return kOk;
        }
        case USBDEVFS_CLAIMINTERFACE: {
            UMockdevIoctlData* data = fetch(sizeof(unsigned));
            if (data == nullptr) {
                return failure(EFAULT);
            }
            const unsigned intf = read_value<unsigned>(data);
            if (intf >= 32) {
                return failure(EINVAL);
            }
            if ((c.claimed & (1u << intf)) != 0) {
                return kOk;
            }
            // The kernel lets one descriptor at a time hold an interface.
            if (claimed_elsewhere(s, d, c, intf)) {
                return failure(EBUSY);
            }
            const int err = d.peer->claim_interface(static_cast<int>(intf));
            if (err != 0) {
                return failure(err);
            }
            c.claimed |= 1u << intf;
            return kOk;
        }
        case USBDEVFS_RELEASEINTERFACE: {
            UMockdevIoctlData* data = fetch(sizeof(unsigned));
            if (data == nullptr) {
                return failure(EFAULT);
            }
            const unsigned intf = read_value<unsigned>(data);
            if (intf >= 32 || (c.claimed & (1u << intf)) == 0) {
                return failure(EINVAL);
            }
            c.claimed &= ~(1u << intf);
            d.peer->release_interface(static_cast<int>(intf));
            return kOk;
        }
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
            return kOk;
        case USBDEVFS_SUBMITURB:
            return submit(d, c, arg, drop);
        case USBDEVFS_DISCARDURB:
            return discard(c, arg);
        case USBDEVFS_REAPURB:  // never blocks here: the worker serves every device
        case USBDEVFS_REAPURBNDELAY:
            return reap(s, d, c, arg, drop);
        default:
            return failure(ENOTTY);
    }
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* ref = static_cast<DeviceRef*>(user);
    std::vector<UMockdevIoctlData*> drop;
    Answer answer = failure(ENODEV);
    {
        std::lock_guard<std::mutex> lock(ref->state->mutex);
        if (!ref->state->closing) {
            answer = dispatch(ref->state, *ref->device, client, drop);
        }
    }
    // Completing writes the copies back to the client and releases it; outside the lock, as
    // umockdev may run its own callbacks from here.
    umockdev_ioctl_client_complete(client, answer.result, answer.error);
    for (UMockdevIoctlData* data : drop) {
        g_object_unref(data);
    }
    return TRUE;
}

// The client's descriptor is closed: what the kernel does at close (drop the URBs, release the
// claimed interfaces), then closed() for a handle that was opened.
void on_client_gone(gpointer user, GObject* where_the_client_was) {
    auto* ref = static_cast<StateRef*>(user);
    State& s = *ref->state;
    Connection gone;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.connections.find(reinterpret_cast<UMockdevIoctlClient*>(where_the_client_was));
        if (it != s.connections.end()) {
            gone = std::move(it->second);
            s.connections.erase(it);
            Device& d = *gone.device;
            for (int intf = 0; intf < 32 && !s.closing; ++intf) {
                if ((gone.claimed & (1u << intf)) != 0) {
                    d.peer->release_interface(intf);
                }
            }
            if (gone.opened && !s.closing) {
                ++d.closes;
                d.peer->tap().closed();
            }
        }
    }
    for (const Urb& u : gone.urbs) {
        g_object_unref(u.data);
    }
    delete ref;
}

bool preload_active() {
    // Linked in (never dlopen'ed late): it must come before libc to catch open() and ioctl().
    void* handle = dlopen("libumockdev-preload.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    static const char digits[] = "0123456789abcdef";
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string device_record(const Device& d, const DeviceIdentity& id, int configuration) {
    char ids[64];
    std::snprintf(ids, sizeof ids, "%04x/%04x/%x", id.vendor_id, id.product_id,
                  id.descriptors[12] | (id.descriptors[13] << 8));
    char vid[8];
    char pid[8];
    std::snprintf(vid, sizeof vid, "%04x", id.vendor_id);
    std::snprintf(pid, sizeof pid, "%04x", id.product_id);
    // Attribute values are written with escapes ("\\n" is a newline in the attribute).
    std::string r;
    r += "P: " + d.syspath.substr(4) + "\n";
    r += "N: " + d.node.substr(5) + "\n";
    r += "E: SUBSYSTEM=usb\n";
    r += "E: DEVTYPE=usb_device\n";
    r += "E: DRIVER=usb\n";
    r += "E: DEVNAME=" + d.node + "\n";
    r += format("E: BUSNUM=%03d\nE: DEVNUM=%03d\n", kBusNumber, d.address);
    r += std::string("E: PRODUCT=") + ids + "\n";
    r += format("A: busnum=%d\\n\nA: devnum=%d\\n\n", kBusNumber, d.address);
    std::string config = sysfs_config_value(configuration);
    config.pop_back();
    r += "A: bConfigurationValue=" + config + "\\n\n";
    r += std::string("A: idVendor=") + vid + "\\n\n";
    r += std::string("A: idProduct=") + pid + "\\n\n";
    r += "A: speed=480\\n\n";
    r += "H: descriptors=" + hex(id.descriptors) + "\n";
    return r;
}

Device* find_present(State& s, const UsbPeer& peer) {
    for (auto& d : s.devices) {
        if (d->peer == &peer && !d->unplugged) {
            return d.get();
        }
    }
    return nullptr;
}

size_t open_descriptors(const std::string& path) {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    const std::string deleted = path + " (deleted)";
    while (const dirent* e = readdir(dir)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len <= 0) {
            continue;
        }
        target[len] = '\0';
        if (path == target || deleted == target) {
            ++n;
        }
    }
    closedir(dir);
    return n;
}

}  // namespace

Bus::Bus() : state_(std::make_shared<State>()) {
    preload_turns_link();
    bool expected = false;
    if (!g_bus_exists.compare_exchange_strong(expected, true)) {
        throw std::logic_error("sim::Bus: only one bus may exist at a time");
    }
    if (!preload_active()) {
        g_bus_exists = false;
        throw std::runtime_error(
            "sim::Bus: libumockdev-preload is not loaded; link the executable with "
            "-Wl,--no-as-needed -lumockdev-preload");
    }
    State& s = *state_;
    s.testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(s.testbed);
    s.root = root;
    g_free(root);
    char resolved[PATH_MAX];
    s.real_root = realpath(s.root.c_str(), resolved) != nullptr ? resolved : s.root;
    const size_t longest = s.root.size() + std::strlen("/ioctl/dev/bus/usb/001/127");
    if (longest > kSocketPathMax) {
        g_object_unref(s.testbed);
        g_bus_exists = false;
        throw std::runtime_error("sim::Bus: the testbed directory " + s.root +
                                 " is too long for umockdev's sockets; set TMPDIR=/tmp");
    }
    s.scratch.resize(kInitialScratch);
    // Every node has its own handler; the default socket would only collect the leaked
    // connections of failed opens (see unplug()).
    unlink((s.root + "/ioctl/_default").c_str());
}

Bus::~Bus() {
    State& s = *state_;
    settle(1000);
    std::map<UMockdevIoctlClient*, Connection> connections;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.closing = true;  // from here on no callback touches a peer
        connections.swap(s.connections);
    }
    // The clients themselves are umockdev's; their weak references find the state closing.
    for (auto& entry : connections) {
        for (const Urb& u : entry.second.urbs) {
            g_object_unref(u.data);
        }
    }
    for (auto& d : s.devices) {
        if (d->handler == nullptr) {
            continue;
        }
        // Disconnect before the handler goes, or a late ioctl would run freed code paths.
        g_signal_handler_disconnect(d->handler, d->handler_id);
        umockdev_testbed_detach_ioctl(s.testbed, d->node.c_str(), nullptr);
        g_object_unref(d->handler);
        d->handler = nullptr;
    }
    g_object_unref(s.testbed);
    s.testbed = nullptr;
    g_bus_exists = false;
}

void Bus::add(UsbPeer& peer) {
    State& s = *state_;
    DeviceIdentity id = peer.identity();
    if (id.descriptors.size() < 18) {
        throw std::invalid_argument("sim::Bus::add: the device descriptor needs 18 bytes");
    }
    // libusb takes vid/pid from the descriptor; the identity's values win over its bytes.
    id.descriptors[8] = id.vendor_id & 0xff;
    id.descriptors[9] = id.vendor_id >> 8;
    id.descriptors[10] = id.product_id & 0xff;
    id.descriptors[11] = id.product_id >> 8;
    const int configuration = peer.active_configuration();

    Device* d = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (find_present(s, peer) != nullptr) {
            throw std::logic_error("sim::Bus::add: the peer is already on the bus");
        }
        if (s.next_address > kLastAddress) {
            throw std::length_error("sim::Bus::add: no free bus address");
        }
        auto dev = std::make_unique<Device>();
        dev->peer = &peer;
        dev->address = s.next_address++;
        dev->node = format("/dev/bus/usb/%03d/%03d", kBusNumber, dev->address);
        dev->syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" +
                       std::to_string(dev->address - kFirstAddress + 1);
        d = dev.get();
        s.devices.push_back(std::move(dev));
    }

    d->handler = umockdev_ioctl_base_new();
    d->handler_id =
        g_signal_connect_data(d->handler, "handle-ioctl", G_CALLBACK(on_ioctl),
                              new DeviceRef{state_, d}, destroy_device_ref, GConnectFlags(0));
    // The handler is attached first, so the node answers as soon as it exists.
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(s.testbed, d->node.c_str(), d->handler, &error) ||
        !umockdev_testbed_add_from_string(s.testbed, device_record(*d, id, configuration).c_str(),
                                          &error)) {
        const std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) {
            g_error_free(error);
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        d->unplugged = true;
        throw std::runtime_error("sim::Bus::add: umockdev refused the device: " + message);
    }
}

void Bus::unplug(UsbPeer& peer) {
    State& s = *state_;
    std::string syspath;
    std::string node;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        Device* d = find_present(s, peer);
        if (d == nullptr) {
            throw std::out_of_range("sim::Bus::unplug: the peer is not on the bus");
        }
        d->unplugged = true;
        for (auto& entry : s.connections) {
            if (entry.second.device != d) {
                continue;
            }
            for (Urb& u : entry.second.urbs) {
                if (u.stage != Urb::Stage::Done) {
                    u.stage = Urb::Stage::Done;
                    u.status = -ENODEV;
                    u.actual = 0;
                }
            }
        }
        syspath = d->syspath;
        node = d->node;
    }
    // Outside the lock: no worker callback writes this device's sysfs once it is unplugged.
    // umockdev removes the sysfs entry (and announces it) but leaves the node behind.
    umockdev_testbed_remove_device(s.testbed, syspath.c_str());
    unlink((s.root + node).c_str());
    // The preload library connects even a failed open() of a /dev path to the node's ioctl
    // socket, or else to the default one, and never lets go of that connection: with both
    // sockets gone (see Bus()) the failed opens of an unplugged device cost nothing. Handles
    // opened before keep their connections and get ENODEV.
    umockdev_testbed_detach_ioctl(s.testbed, node.c_str(), nullptr);
    unlink((s.root + "/ioctl" + node).c_str());
}

std::string Bus::node_of(const UsbPeer& peer) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& d : state_->devices) {
        if (d->peer == &peer && !d->unplugged) {
            return d->node;
        }
    }
    throw std::out_of_range("sim::Bus::node_of: the peer is not on the bus");
}

void Bus::set_node_access(const UsbPeer& peer, bool allowed) {
    const std::string path = state_->root + node_of(peer);
    if (chmod(path.c_str(), allowed ? 0644 : 0) != 0) {
        throw std::runtime_error("sim::Bus::set_node_access: chmod " + path + ": " +
                                 std::strerror(errno));
    }
}

namespace {
constexpr uint32_t kFileOverrideCaps =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);  // both in the first word
}

FilePermissionsApply::FilePermissionsApply() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return;
    }
    saved_[0] = data[0].effective;
    saved_[1] = data[1].effective;
    data[0].effective &= ~kFileOverrideCaps;
    dropped_ = syscall(SYS_capset, &header, data) == 0;
}

FilePermissionsApply::~FilePermissionsApply() {
    if (!dropped_) {
        return;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) == 0) {
        data[0].effective = saved_[0];
        data[1].effective = saved_[1];
        syscall(SYS_capset, &header, data);
    }
}

int Bus::address_of(const UsbPeer& peer) const {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    // The latest device of the peer: an unplugged and re-added peer has a new address.
    for (auto it = s.devices.rbegin(); it != s.devices.rend(); ++it) {
        if ((*it)->peer == &peer) {
            return (*it)->address;
        }
    }
    throw std::out_of_range("sim::Bus::address_of: the peer was never added");
}

std::vector<UsbPeer*> Bus::libusb_order() const {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) {
        throw std::runtime_error("sim::Bus::libusb_order: libusb_init failed");
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    std::vector<UsbPeer*> order;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (ssize_t i = 0; i < count; ++i) {
            if (libusb_get_bus_number(list[i]) != kBusNumber) {
                continue;
            }
            const int address = libusb_get_device_address(list[i]);
            for (const auto& d : state_->devices) {
                if (d->address == address && !d->unplugged) {
                    order.push_back(d->peer);
                }
            }
        }
    }
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    libusb_exit(ctx);
    return order;
}

bool Bus::settle(int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        struct Pending {
            std::string path;
            unsigned open;
        };
        std::vector<Pending> pending;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            for (const auto& d : state_->devices) {
                if (d->opens > d->closes) {
                    pending.push_back({state_->real_root + d->node, d->opens - d->closes});
                }
            }
        }
        // Done when every handle still counted as open has a descriptor open on its node.
        bool settled = true;
        for (const Pending& p : pending) {
            if (p.open > open_descriptors(p.path)) {
                settled = false;
            }
        }
        if (settled) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::string Bus::root_dir() const {
    return state_->root;
}

}  // namespace sim
