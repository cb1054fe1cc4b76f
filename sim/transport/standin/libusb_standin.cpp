// The stand-in libusb-1.0.dll: the libusb functions usb_cam.dll imports, served by virtual cameras
// (sim::UsbPeer) on a bus of its own, so the real DLL runs its USB paths under Wine.
//
// It behaves as libusb's Windows backend does where the library can tell: the kernel-driver
// calls are not supported there, a transfer on an interface that is not claimed finds no
// endpoint, and a device that is gone fails opens and transfers with NO_DEVICE. A camera that
// does not answer makes reads time out at once, so no test waits for a real timeout. Every
// pointer the library passes in is checked against what the stand-in handed out; anything else
// (a context after libusb_exit, a freed device or descriptor) counts as misuse, and so does a
// transfer no correct host makes: on an unclaimed interface, on an endpoint the active
// configuration lacks, or with a timeout other than the documented one.
//
// Built natively (not _WIN32), it is the export fuzzer's libusb: the kernel-driver calls then
// ask the peer, as libusb's Linux backend asks the kernel, so the detach path is exercised too.
//
// Transfers, opens and closes reach the peer through its Tap (virtual/tap.h): a camera made to
// fail (usb_standin_set_fault) has the Tap's Silent or Unplugged fault armed, and what a camera
// received and answered is read from the Tap's record.
#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "virtual/usb_codes.h"
#include "virtual/usb_emulation.h"
#include "protocol/cmd_block.h"
#include "virtual/camera.h"
#include "sim/camera/foreign_device.h"
#include "virtual/tap.h"
#include "sim/transport/standin/standin.h"

struct libusb_context {
    int unused = 0;
};

namespace {

using usb_cam::CMD_PAYLOAD_SIZE;

// One camera on the stand-in bus.
struct Plugged {
    std::unique_ptr<sim::UsbPeer> peer;
    // The host's side of the device: its result codes, claims and walk, as every emulation has
    // them (src/virtual/usb_emulation.h); a pending transfer times out at once.
    std::unique_ptr<usb_cam::EmulatedDevice> host;
    uint8_t address = 0;
    sim::Tap& tap() const { return peer->tap(); }
    // The endpoints of each configuration (by bConfigurationValue), read from the peer's
    // descriptors on the first transfer: they never change, and every transfer checks them.
    bool endpoints_known = false;
    std::vector<std::pair<int, std::vector<uint8_t>>> endpoints;
};

}  // namespace

struct libusb_device {
    std::shared_ptr<Plugged> cam;
    int refs = 1;
};

struct libusb_device_handle {
    libusb_device* dev = nullptr;
};

namespace {

// A configuration descriptor as libusb hands it out, with the arrays it points into.
struct ConfigHolder {
    libusb_config_descriptor config{};
    std::vector<libusb_interface> interfaces;
    std::vector<std::vector<libusb_interface_descriptor>> altsettings;  // per interface
    std::vector<std::vector<libusb_endpoint_descriptor>> endpoints;     // per altsetting, in order
};

// The bus lock, taken in the order it was asked for. Every libusb call takes it anew, so a thread
// already waiting for the bus gets its turn between two transfers of another thread's
// conversation: calls the library failed to serialise overlap on the wire. Waiting blocks and
// never spins, so a process sharing its core with others gives none of its time away.
class TurnLock {
  public:
    void lock() {
        std::unique_lock<std::mutex> guard(mu_);
        const uint64_t mine = next_++;
        turn_.wait(guard, [&] { return serving_ == mine; });
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> guard(mu_);
            ++serving_;
        }
        turn_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable turn_;
    uint64_t next_ = 0;     // the ticket the next caller draws
    uint64_t serving_ = 0;  // the ticket that holds the bus
};

struct Bus {
    TurnLock mu;
    std::vector<std::shared_ptr<Plugged>> cams;
    std::set<libusb_context*> contexts;
    std::set<libusb_device*> devices;
    std::set<libusb_device_handle*> handles;
    std::set<libusb_transfer*> transfers;
    std::vector<libusb_transfer*> completions;  // submitted, their callbacks not yet run
    std::map<const libusb_config_descriptor*, std::unique_ptr<ConfigHolder>> configs;
    usb_standin_stats stats{};
    std::string first_misuse;
    int init_error = 0;
    int list_error = 0;
};

// Function-local, so it exists before the first call whatever order DLLs are initialised in.
Bus& bus() {
    static Bus b;
    return b;
}

// Counts the call and takes the bus lock for its duration.
std::unique_lock<TurnLock> enter() {
    Bus& b = bus();
    std::unique_lock<TurnLock> lock(b.mu);
    ++b.stats.calls;
    return lock;
}

// Counts a call that broke a rule of libusb or of the camera's wire, keeping the first one's
// description for the report. Returns what libusb answers such a call with.
int misuse(const char* what, int rc = LIBUSB_ERROR_INVALID_PARAM) {
    Bus& b = bus();
    if (b.stats.misuse++ == 0) {
        b.first_misuse = what;
    }
    return rc;
}

bool alive(libusb_context* ctx) {
    return bus().contexts.count(ctx) != 0;
}
bool alive(libusb_device* dev) {
    return bus().devices.count(dev) != 0;
}
bool alive(libusb_device_handle* h) {
    return bus().handles.count(h) != 0;
}

void unref(libusb_device* dev) {
    if (--dev->refs == 0) {
        bus().devices.erase(dev);
        delete dev;
    }
}

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

std::vector<uint8_t> descriptors_of(const Plugged& cam) {
    return cam.peer->identity().descriptors;
}

std::unique_ptr<ConfigHolder> parse_config(const uint8_t* p, size_t len) {
    auto h = std::make_unique<ConfigHolder>();
    libusb_config_descriptor& c = h->config;
    c.bLength = p[0];
    c.bDescriptorType = p[1];
    c.wTotalLength = le16(p + 2);
    c.bNumInterfaces = p[4];
    c.bConfigurationValue = p[5];
    c.iConfiguration = p[6];
    c.bmAttributes = p[7];
    c.MaxPower = p[8];

    // First pass: every interface descriptor (one per altsetting) and the endpoints after it.
    std::vector<libusb_interface_descriptor> alts;
    for (size_t off = p[0]; off + 2 <= len && p[off] >= 2 && off + p[off] <= len; off += p[off]) {
        const uint8_t* q = p + off;
        if (q[1] == LIBUSB_DT_INTERFACE && q[0] >= LIBUSB_DT_INTERFACE_SIZE) {
            libusb_interface_descriptor a{};
            a.bLength = q[0];
            a.bDescriptorType = q[1];
            a.bInterfaceNumber = q[2];
            a.bAlternateSetting = q[3];
            a.bNumEndpoints = 0;  // counted from the endpoints that follow
            a.bInterfaceClass = q[5];
            a.bInterfaceSubClass = q[6];
            a.bInterfaceProtocol = q[7];
            a.iInterface = q[8];
            alts.push_back(a);
            h->endpoints.emplace_back();
        } else if (q[1] == LIBUSB_DT_ENDPOINT && q[0] >= LIBUSB_DT_ENDPOINT_SIZE && !alts.empty()) {
            libusb_endpoint_descriptor e{};
            e.bLength = q[0];
            e.bDescriptorType = q[1];
            e.bEndpointAddress = q[2];
            e.bmAttributes = q[3];
            e.wMaxPacketSize = le16(q + 4);
            e.bInterval = q[6];
            h->endpoints.back().push_back(e);
            ++alts.back().bNumEndpoints;
        }
    }
    // Second pass: group the altsettings by interface number, in order of appearance. The
    // endpoint arrays are complete now, so pointers into them stay valid.
    std::vector<int> numbers;
    std::vector<std::vector<size_t>> members;  // per interface: indices into alts
    for (size_t i = 0; i < alts.size(); ++i) {
        size_t k = 0;
        while (k < numbers.size() && numbers[k] != alts[i].bInterfaceNumber) {
            ++k;
        }
        if (k == numbers.size()) {
            numbers.push_back(alts[i].bInterfaceNumber);
            members.emplace_back();
        }
        members[k].push_back(i);
    }
    h->altsettings.resize(numbers.size());
    for (size_t k = 0; k < numbers.size(); ++k) {
        for (size_t i : members[k]) {
            libusb_interface_descriptor a = alts[i];
            a.endpoint = h->endpoints[i].empty() ? nullptr : h->endpoints[i].data();
            h->altsettings[k].push_back(a);
        }
    }
    for (auto& group : h->altsettings) {
        libusb_interface intf{};
        intf.altsetting = group.data();
        intf.num_altsetting = static_cast<int>(group.size());
        h->interfaces.push_back(intf);
    }
    c.interface = h->interfaces.empty() ? nullptr : h->interfaces.data();
    return h;
}

// Whether the active configuration has the endpoint.
bool has_endpoint(Plugged& cam, unsigned char endpoint) {
    if (!cam.endpoints_known) {
        const std::vector<uint8_t> d = descriptors_of(cam);
        for (const auto& span : usb_cam::configuration_spans(d)) {
            std::unique_ptr<ConfigHolder> h = parse_config(d.data() + span.first, span.second);
            std::vector<uint8_t> eps;
            for (const libusb_interface& intf : h->interfaces) {
                for (int a = 0; a < intf.num_altsetting; ++a) {
                    const libusb_interface_descriptor& alt = intf.altsetting[a];
                    for (int e = 0; e < alt.bNumEndpoints; ++e) {
                        eps.push_back(alt.endpoint[e].bEndpointAddress);
                    }
                }
            }
            cam.endpoints.emplace_back(h->config.bConfigurationValue, std::move(eps));
        }
        cam.endpoints_known = true;
    }
    const int active = cam.peer->active_configuration();
    for (const auto& config : cam.endpoints) {
        if (config.first == active && std::find(config.second.begin(), config.second.end(),
                                                endpoint) != config.second.end()) {
            return true;
        }
    }
    return false;
}

Plugged* camera(int id) {
    Bus& b = bus();
    if (id < 0 || static_cast<size_t>(id) >= b.cams.size()) {
        return nullptr;
    }
    return b.cams[static_cast<size_t>(id)].get();
}

}  // namespace

// ---- libusb ----

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    auto lock = enter();
    Bus& b = bus();
    if (b.init_error != 0) {
        return b.init_error;
    }
    if (ctx == nullptr) {
        return misuse("libusb_init without a context pointer");  // the library keeps its own
    }
    *ctx = new libusb_context;
    b.contexts.insert(*ctx);
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    auto lock = enter();
    if (!alive(ctx)) {
        misuse("libusb_exit of a dead context");
        return;
    }
    bus().contexts.erase(ctx);
    delete ctx;
}

// The option's value is not needed, so the variable arguments are not read: va_start on an enum
// parameter is undefined behaviour.
int LIBUSB_CALL libusb_set_option(libusb_context* ctx, enum libusb_option /*option*/, ...) {
    auto lock = enter();
    if (ctx != nullptr && !alive(ctx)) {
        return misuse("libusb_set_option on a dead context");
    }
    return LIBUSB_SUCCESS;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    auto lock = enter();
    Bus& b = bus();
    if (!alive(ctx) || list == nullptr) {
        return misuse("libusb_get_device_list on a dead context");
    }
    if (b.list_error != 0) {
        return b.list_error;
    }
    libusb_device** out = new libusb_device*[b.cams.size() + 1];
    size_t n = 0;
    for (const auto& cam : b.cams) {
        if (cam->tap().unplugged()) {
            continue;
        }
        libusb_device* dev = new libusb_device;
        dev->cam = cam;
        b.devices.insert(dev);
        out[n++] = dev;
    }
    out[n] = nullptr;
    *list = out;
    return static_cast<ssize_t>(n);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    auto lock = enter();
    if (list == nullptr) {
        return;
    }
    for (libusb_device** d = list; *d != nullptr; ++d) {
        if (!alive(*d)) {
            misuse("libusb_free_device_list with a dead device");
        } else if (unref_devices != 0) {
            unref(*d);
        }
    }
    delete[] list;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    auto lock = enter();
    if (!alive(dev) || desc == nullptr) {
        return misuse("libusb_get_device_descriptor of a dead device");
    }
    const std::vector<uint8_t> d = descriptors_of(*dev->cam);
    if (d.size() < LIBUSB_DT_DEVICE_SIZE) {
        return LIBUSB_ERROR_IO;
    }
    desc->bLength = d[0];
    desc->bDescriptorType = d[1];
    desc->bcdUSB = le16(&d[2]);
    desc->bDeviceClass = d[4];
    desc->bDeviceSubClass = d[5];
    desc->bDeviceProtocol = d[6];
    desc->bMaxPacketSize0 = d[7];
    desc->idVendor = le16(&d[8]);
    desc->idProduct = le16(&d[10]);
    desc->bcdDevice = le16(&d[12]);
    desc->iManufacturer = d[14];
    desc->iProduct = d[15];
    desc->iSerialNumber = d[16];
    desc->bNumConfigurations = d[17];
    return LIBUSB_SUCCESS;
}

// The names libusb gives its codes, for the codes a host's error text may show.
const char* LIBUSB_CALL libusb_error_name(int code) {
    return usb_cam::usb_error_name(code);
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
    auto lock = enter();
    if (!alive(dev)) {
        misuse("libusb_get_device_address of a dead device");
        return 0;
    }
    return dev->cam->address;
}

// The stand-in's cameras sit on bus 1, each at the root hub's port of its address, at high
// speed.
uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
    auto lock = enter();
    if (!alive(dev)) {
        misuse("libusb_get_bus_number of a dead device");
        return 0;
    }
    return 1;
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers,
                                        int port_numbers_len) {
    auto lock = enter();
    if (!alive(dev) || port_numbers == nullptr) {
        return misuse("libusb_get_port_numbers of a dead device");
    }
    if (port_numbers_len < 1) {
        return LIBUSB_ERROR_OVERFLOW;
    }
    port_numbers[0] = dev->cam->address;
    return 1;
}

int LIBUSB_CALL libusb_get_device_speed(libusb_device* dev) {
    auto lock = enter();
    if (!alive(dev)) {
        return misuse("libusb_get_device_speed of a dead device");
    }
    return LIBUSB_SPEED_HIGH;
}

const libusb_version* LIBUSB_CALL libusb_get_version(void) {
    static const libusb_version v = {1, 0, 26, 0, "", "stand-in"};
    return &v;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                             libusb_config_descriptor** config) {
    auto lock = enter();
    if (!alive(dev) || config == nullptr) {
        return misuse("libusb_get_config_descriptor of a dead device");
    }
    const std::vector<uint8_t> d = descriptors_of(*dev->cam);
    const auto spans = usb_cam::configuration_spans(d);
    if (config_index >= spans.size()) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    const auto& span = spans[config_index];
    std::unique_ptr<ConfigHolder> h = parse_config(d.data() + span.first, span.second);
    *config = &h->config;
    bus().configs.emplace(*config, std::move(h));
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config) {
    auto lock = enter();
    if (config == nullptr) {
        return;
    }
    if (bus().configs.erase(config) == 0) {
        misuse("libusb_free_config_descriptor of a descriptor not handed out");
    }
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    auto lock = enter();
    Bus& b = bus();
    if (!alive(dev) || handle == nullptr) {
        return misuse("libusb_open of a dead device");
    }
    const int rc = dev->cam->host->open();
    if (rc != LIBUSB_SUCCESS) {
        return rc;
    }
    libusb_device_handle* h = new libusb_device_handle;
    h->dev = dev;
    ++dev->refs;  // an open handle keeps its device alive, as in libusb
    b.handles.insert(h);
    b.stats.max_handles = std::max(b.stats.max_handles, static_cast<int>(b.handles.size()));
    *handle = h;
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
    auto lock = enter();
    Bus& b = bus();
    if (!alive(h)) {
        misuse("libusb_close of a dead handle");
        return;
    }
    h->dev->cam->host->close();  // releases what it claimed, as the system does
    b.handles.erase(h);
    unref(h->dev);
    delete h;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* h, int* config) {
    auto lock = enter();
    if (!alive(h) || config == nullptr) {
        return misuse("libusb_get_configuration of a dead handle");
    }
    return h->dev->cam->host->get_configuration(config);
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* h, int configuration) {
    auto lock = enter();
    if (!alive(h)) {
        return misuse("libusb_set_configuration of a dead handle");
    }
    if (h->dev->cam->tap().unplugged()) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    return h->dev->cam->host->set_configuration(configuration);
}

// libusb's Windows backend has no kernel drivers to ask about or detach; elsewhere the device
// says whether one is bound, as the kernel does.
#ifdef _WIN32
constexpr bool kKernelDrivers = false;
#else
constexpr bool kKernelDrivers = true;
#endif

// Both kernel-driver calls: the handle checked, then the device's answer where there are kernel
// drivers.
template <typename Call>
int kernel_driver_call(libusb_device_handle* h, const char* dead, Call call) {
    auto lock = enter();
    if (!alive(h)) {
        return misuse(dead);
    }
    return kKernelDrivers ? call(*h->dev->cam->host) : LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* h, int interface_number) {
    return kernel_driver_call(
        h, "libusb_kernel_driver_active of a dead handle",
        [&](usb_cam::EmulatedDevice& d) { return d.kernel_driver_active(interface_number); });
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h, int interface_number) {
    return kernel_driver_call(
        h, "libusb_detach_kernel_driver of a dead handle",
        [&](usb_cam::EmulatedDevice& d) { return d.detach_kernel_driver(interface_number); });
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int interface_number) {
    auto lock = enter();
    if (!alive(h)) {
        return misuse("libusb_claim_interface of a dead handle");
    }
    if (h->dev->cam->tap().unplugged()) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (interface_number != 0) {
        return LIBUSB_ERROR_NOT_FOUND;  // the camera has interface 0 only
    }
    return h->dev->cam->host->claim_interface(interface_number);
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int interface_number) {
    auto lock = enter();
    if (!alive(h)) {
        return misuse("libusb_release_interface of a dead handle");
    }
    return h->dev->cam->host->release_interface(interface_number);
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint,
                                     unsigned char* data, int length, int* transferred,
                                     unsigned int timeout) {
    auto lock = enter();  // a thread waiting for the bus goes first (TurnLock)
    if (!alive(h) || length < 0 || (data == nullptr && length > 0)) {
        return misuse("libusb_bulk_transfer on a dead handle or with a bad buffer");
    }
    if (transferred != nullptr) {
        *transferred = 0;
    }
    Plugged& cam = *h->dev->cam;
    if (cam.tap().unplugged()) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // libusb finds no claimed interface with the endpoint, and answers NOT_FOUND.
    if (!cam.host->claimed(0)) {
        return misuse("bulk transfer on an interface that is not claimed", LIBUSB_ERROR_NOT_FOUND);
    }
    if (!has_endpoint(cam, endpoint)) {
        return misuse("bulk transfer on an endpoint the camera does not have",
                      LIBUSB_ERROR_NOT_FOUND);
    }
    const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    if (timeout != (in ? usb_cam::REPLY_TIMEOUT_MS : usb_cam::REQUEST_TIMEOUT_MS)) {
        misuse("bulk transfer with a timeout other than the documented one", 0);
    }
    int moved = 0;
    const int rc = cam.host->bulk(endpoint, data, length, &moved);
    if (transferred != nullptr) {
        *transferred = moved;
    }
    return rc;
}

// The asynchronous interface: a submitted transfer moves at once, as libusb_bulk_transfer would
// move it, and its callback runs at the next event handling (on whichever thread handles events,
// as in libusb).
libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    auto* t = new libusb_transfer();
    auto lock = enter();
    if (iso_packets != 0) {
        misuse("libusb_alloc_transfer with isochronous packets", 0);
    }
    bus().transfers.insert(t);
    return t;
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* t) {
    if (t == nullptr) {
        return;
    }
    {
        auto lock = enter();
        if (bus().transfers.erase(t) == 0) {
            misuse("libusb_free_transfer of a transfer the stand-in did not make");
            return;
        }
    }
    delete t;
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* t) {
    {
        auto lock = enter();
        if (bus().transfers.count(t) == 0 || t->type != LIBUSB_TRANSFER_TYPE_BULK) {
            return misuse("libusb_submit_transfer of an unknown or non-bulk transfer");
        }
    }
    int moved = 0;
    const int rc =
        libusb_bulk_transfer(t->dev_handle, t->endpoint, t->buffer, t->length, &moved, t->timeout);
    if (rc == LIBUSB_ERROR_INVALID_PARAM || rc == LIBUSB_ERROR_NOT_FOUND) {
        return rc;  // refused at submission, as libusb refuses a transfer it cannot queue
    }
    t->actual_length = moved;
    switch (rc) {
        case LIBUSB_SUCCESS:
            t->status = LIBUSB_TRANSFER_COMPLETED;
            break;
        case LIBUSB_ERROR_TIMEOUT:
            t->status = LIBUSB_TRANSFER_TIMED_OUT;
            break;
        case LIBUSB_ERROR_PIPE:
            t->status = LIBUSB_TRANSFER_STALL;
            break;
        case LIBUSB_ERROR_NO_DEVICE:
            t->status = LIBUSB_TRANSFER_NO_DEVICE;
            break;
        default:
            t->status = LIBUSB_TRANSFER_ERROR;
            break;
    }
    auto lock = enter();
    bus().completions.push_back(t);
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval*,
                                                       int* completed) {
    std::vector<libusb_transfer*> ready;
    {
        auto lock = enter();
        if (!alive(ctx)) {
            return misuse("libusb_handle_events_timeout_completed on a dead context");
        }
        ready.swap(bus().completions);
    }
    for (libusb_transfer* t : ready) {
        t->callback(t);
    }
    (void)completed;  // every completion is handed back at once: nothing is left to wait for
    return LIBUSB_SUCCESS;
}

// ---- the test programs' side ----

void usb_standin_reset(void) {
    Bus& b = bus();
    std::lock_guard<TurnLock> lock(b.mu);
    b.cams.clear();
    b.stats = usb_standin_stats{};
    b.first_misuse.clear();
    b.init_error = 0;
    b.list_error = 0;
}

namespace {

int plug(std::unique_ptr<sim::UsbPeer> peer) {
    if (peer == nullptr) {
        return -1;
    }
    Bus& b = bus();
    std::lock_guard<TurnLock> lock(b.mu);
    auto cam = std::make_shared<Plugged>();
    cam->peer = std::move(peer);
    cam->host = std::make_unique<usb_cam::EmulatedDevice>(*cam->peer);
    cam->address = static_cast<uint8_t>(b.cams.size() + 2);  // address 1 is the root hub's
    b.cams.push_back(cam);
    return static_cast<int>(b.cams.size() - 1);
}

}  // namespace

int usb_standin_plug(std::unique_ptr<sim::UsbPeer> peer) {
    return plug(std::move(peer));
}

std::string usb_standin_first_misuse() {
    Bus& b = bus();
    std::lock_guard<TurnLock> lock(b.mu);
    return b.first_misuse;
}

int usb_standin_add_camera(int sn) {
    auto cam = std::make_unique<sim::VirtualCamera>();
    cam->set_slot_number(sn);
    return plug(std::move(cam));
}

int usb_standin_add_foreign(void) {
    return plug(std::make_unique<sim::ForeignDevice>());
}

int usb_standin_push_package(int id, const char* name, const unsigned char* image, int size) {
    std::lock_guard<TurnLock> lock(bus().mu);
    Plugged* cam = camera(id);
    auto* vc = cam == nullptr ? nullptr : dynamic_cast<sim::VirtualCamera*>(cam->peer.get());
    if (vc == nullptr || name == nullptr || size < 0 || (image == nullptr && size > 0)) {
        return -1;
    }
    vc->push_package(name, std::vector<uint8_t>(image, image + size));
    return 0;
}

int usb_standin_set_number(int id, int get_command, int value) {
    std::lock_guard<TurnLock> lock(bus().mu);
    Plugged* cam = camera(id);
    auto* vc = cam == nullptr ? nullptr : dynamic_cast<sim::VirtualCamera*>(cam->peer.get());
    if (vc == nullptr) {
        return -1;
    }
    vc->set_number(get_command, value);
    return 0;
}

int usb_standin_set_dir_entries(int id, const unsigned int* entries, int count) {
    std::lock_guard<TurnLock> lock(bus().mu);
    Plugged* cam = camera(id);
    auto* vc = cam == nullptr ? nullptr : dynamic_cast<sim::VirtualCamera*>(cam->peer.get());
    if (vc == nullptr || count < 0 || (entries == nullptr && count > 0)) {
        return -1;
    }
    vc->set_dir_entries(std::vector<uint32_t>(entries, entries + count));
    return 0;
}

int usb_standin_opens(int id) {
    std::lock_guard<TurnLock> lock(bus().mu);
    const Plugged* cam = camera(id);
    return cam == nullptr ? -1 : cam->tap().opens();
}

int usb_standin_set_fault(int id, int fault) {
    std::lock_guard<TurnLock> lock(bus().mu);
    Plugged* cam = camera(id);
    if (cam == nullptr) {
        return -1;
    }
    sim::Tap& tap = cam->tap();
    tap.clear_faults(sim::Fault::Kind::Silent);
    tap.clear_faults(sim::Fault::Kind::Unplugged);
    if (fault == USB_STANDIN_SILENT) {
        tap.inject(sim::Fault::silent());
    } else if (fault == USB_STANDIN_UNPLUGGED) {
        tap.inject(sim::Fault::unplugged());
    }
    return 0;
}

void usb_standin_set_init_error(int error) {
    std::lock_guard<TurnLock> lock(bus().mu);
    bus().init_error = error;
}

void usb_standin_set_list_error(int error) {
    std::lock_guard<TurnLock> lock(bus().mu);
    bus().list_error = error;
}

int usb_standin_received_count(int id) {
    std::lock_guard<TurnLock> lock(bus().mu);
    const Plugged* cam = camera(id);
    return cam == nullptr ? -1 : static_cast<int>(cam->tap().blocks_written().size());
}

int usb_standin_received(int id, int index, int* command, int* value, unsigned char* payload) {
    std::lock_guard<TurnLock> lock(bus().mu);
    const Plugged* cam = camera(id);
    if (cam == nullptr || index < 0) {
        return -1;
    }
    const std::vector<usb_cam::CmdBlock> blocks = cam->tap().blocks_written();
    if (static_cast<size_t>(index) >= blocks.size()) {
        return -1;
    }
    const usb_cam::CmdBlock& b = blocks[static_cast<size_t>(index)];
    if (command != nullptr) {
        *command = b.command;
    }
    if (value != nullptr) {
        *value = b.value;
    }
    if (payload != nullptr) {
        std::memcpy(payload, b.payload, CMD_PAYLOAD_SIZE);
    }
    return 0;
}

int usb_standin_last_reply(int id, int* value, unsigned char* payload) {
    std::lock_guard<TurnLock> lock(bus().mu);
    const Plugged* cam = camera(id);
    const std::optional<usb_cam::CmdBlock> reply =
        cam == nullptr ? std::nullopt : cam->tap().last_block_read();
    if (!reply) {
        return -1;
    }
    if (value != nullptr) {
        *value = reply->value;
    }
    if (payload != nullptr) {
        std::memcpy(payload, reply->payload, CMD_PAYLOAD_SIZE);
    }
    return 0;
}

void usb_standin_get_stats(usb_standin_stats* stats) {
    Bus& b = bus();
    std::lock_guard<TurnLock> lock(b.mu);
    if (stats != nullptr) {
        *stats = b.stats;
        stats->contexts = static_cast<int>(b.contexts.size());
        stats->devices = static_cast<int>(b.devices.size());
        stats->handles = static_cast<int>(b.handles.size());
        stats->configs = static_cast<int>(b.configs.size());
    }
}
