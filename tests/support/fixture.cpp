#include "support/fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace rig {

Concurrency concurrency() {
    const char* c = std::getenv("USB_CAM_TEST_CONCURRENCY");
    return c != nullptr && std::string(c) == "per_camera" ? Concurrency::PerCamera
                                                          : Concurrency::Serial;
}

namespace {

// The mode of this run, chosen before any test's first init: the library keeps it across exit.
const bool mode_chosen = [] {
    return usb_cam_set_concurrency(concurrency() == Concurrency::PerCamera
                                       ? USB_CAM_PER_CAMERA
                                       : USB_CAM_SERIAL) == USB_CAM_OK;
}();

}  // namespace

Transport transport() {
    const char* t = std::getenv("USB_CAM_TEST_TRANSPORT");
    return t != nullptr && std::string(t) == "virtual" ? Transport::Virtual : Transport::Umockdev;
}

Bus::Bus() {
    if (transport() == Transport::Virtual) {
        virtual_ = std::make_unique<usb_cam::LibraryTestAccess::ServeRigDevices>();
    } else {
        usb_ = std::make_unique<sim::Bus>();
    }
}

Bus::~Bus() = default;

void Bus::add(sim::UsbPeer& peer) {
    if (virtual_) {
        virtual_->plug(peer);
    } else {
        usb_->add(peer);
    }
}

void Bus::unplug(sim::UsbPeer& peer) {
    if (virtual_) {
        virtual_->unplug(peer);
    } else {
        usb_->unplug(peer);
    }
}

int Bus::address_of(const sim::UsbPeer& peer) const {
    return virtual_ ? virtual_->address_of(peer) : usb_->address_of(peer);
}

std::vector<sim::UsbPeer*> Bus::libusb_order() const {
    return virtual_ ? virtual_->listed() : usb_->libusb_order();
}

bool Bus::settle(int timeout_ms) const {
    return virtual_ ? true : usb_->settle(timeout_ms);
}

bool Bus::set_node_access(const sim::UsbPeer& peer, bool allowed) {
    if (virtual_) {
        return false;
    }
    usb_->set_node_access(peer, allowed);
    return true;
}

sim::VirtualCamera& Rig::add_camera(int slot_number,
                                    const std::function<void(sim::VirtualCamera&)>& setup) {
    auto cam = std::make_unique<sim::VirtualCamera>();
    cam->set_slot_number(slot_number);
    if (setup) {
        setup(*cam);
    }
    bus_->add(*cam);
    cameras_.push_back(std::move(cam));
    return *cameras_.back();
}

sim::ForeignDevice& Rig::add_foreign(uint16_t vid, uint16_t pid) {
    auto dev = std::make_unique<sim::ForeignDevice>(vid, pid);
    bus_->add(*dev);
    foreign_.push_back(std::move(dev));
    return *foreign_.back();
}

void Rig::start() {
    ASSERT_EQ(usb_cam_func_init(), 0);
    started_ = true;
}

std::vector<int> Rig::start_and_scan() {
    start();
    int slots[5] = {};
    const int n = usb_cam_scan_devices(slots);
    EXPECT_EQ(n, static_cast<int>(cameras_.size() < 5 ? cameras_.size() : 5));
    return std::vector<int>(slots, slots + (n > 0 ? n : 0));
}

sim::VirtualCamera& Rig::cam(int slot) {
    for (auto& c : cameras_) {
        if (c->slot_number() == slot) {
            return *c;
        }
    }
    ADD_FAILURE() << "no camera holds slot number " << slot;
    return *cameras_.front();
}

// Generous: it returns as soon as the closes have arrived, and valgrind on a busy machine is slow.
void Rig::settle() {
    EXPECT_TRUE(bus_->settle(30000));
}

void Rig::clear_records() {
    settle();
    for (auto& c : cameras_) {
        c->clear_record();
    }
}

void Rig::TearDown() {
    usb_cam_set_debug_level(0);
    usb_cam_func_exit();  // ends the library's libusb context before the bus goes
    bus_.reset();
}

std::string capture_stdout(const std::function<void()>& fn) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TempDir::TempDir() {
    char templ[] = "/tmp/usbcam-test-XXXXXX";
    const char* made = mkdtemp(templ);
    if (made == nullptr) {
        std::abort();
    }
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = saved_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace rig
