// A test rig: virtual cameras (and other devices) on an emulated USB bus, the library
// initialised over them through the real libusb, and helpers to capture the log. The same tests
// run over the library's virtual backend too, serving the same devices: USB_CAM_TEST_TRANSPORT=
// virtual (ctest runs each executable that applies a second time, as virtual/<executable>), and
// in per-camera mode: USB_CAM_TEST_CONCURRENCY=per_camera (per_camera/<executable>).
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/test_access.h"
#include "virtual/camera.h"
#include "sim/camera/foreign_device.h"
#include "sim/transport/umockdev/umockdev_bus.h"
#include "usb_cam.h"

namespace rig {

enum class Transport {
    Umockdev,  // the real libusb over an emulated USB bus
    Virtual,   // the library's virtual backend serving the rig's devices
};
// The transport of this run: USB_CAM_TEST_TRANSPORT (umockdev unless "virtual").
Transport transport();

enum class Concurrency { Serial, PerCamera };
// The library's mode in this run: USB_CAM_TEST_CONCURRENCY (serial unless "per_camera"), set
// before the first test runs (ctest runs each executable that applies a third time, as
// per_camera/<executable>).
Concurrency concurrency();

// Where the rig's devices are plugged in: the umockdev bus, or the virtual backend. Bus
// operations mean the same on both; over the virtual transport a handle's close reaches the
// device at once, so there is nothing to settle.
class Bus {
  public:
    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    void add(sim::UsbPeer& peer);
    void unplug(sim::UsbPeer& peer);
    int address_of(const sim::UsbPeer& peer) const;
    // The devices present, in the order the library's device list gives them.
    std::vector<sim::UsbPeer*> libusb_order() const;
    bool settle(int timeout_ms = 2000) const;
    // Closes the peer's device node to callers that cannot override file permissions (see
    // sim::Bus::set_node_access); false over the virtual transport, which has no nodes.
    bool set_node_access(const sim::UsbPeer& peer, bool allowed);

  private:
    std::unique_ptr<sim::Bus> usb_;
    std::unique_ptr<usb_cam::LibraryTestAccess::ServeRigDevices> virtual_;
};

class Rig : public ::testing::Test {
  protected:
    // Devices must be added before start(): libusb learns of the bus at init.
    // `setup` runs before the camera is plugged in, for what the bus reads at plug-in time (the
    // active configuration).
    sim::VirtualCamera& add_camera(int slot_number = 0,
                                   const std::function<void(sim::VirtualCamera&)>& setup = {});
    sim::ForeignDevice& add_foreign(uint16_t vid = 0x046D, uint16_t pid = 0xC31C);
    // usb_cam_func_init; expects 0.
    void start();
    // start() and a scan that must record every camera added; returns the slot numbers found.
    std::vector<int> start_and_scan();
    // The camera recorded under `slot` by the last scan (cameras keep their number, so this is the
    // camera whose stored number is `slot`).
    sim::VirtualCamera& cam(int slot);
    // Waits until every handle the library closed has reached the cameras (see sim::Bus::settle).
    void settle();
    // Clears every camera's record of transfers and requests.
    void clear_records();

    void TearDown() override;

    std::unique_ptr<Bus> bus_ = std::make_unique<Bus>();
    std::vector<std::unique_ptr<sim::VirtualCamera>> cameras_;
    std::vector<std::unique_ptr<sim::ForeignDevice>> foreign_;
    bool started_ = false;
};

// One camera holding number 1, scanned, its record cleared: the rig most export tests start from.
class OneCamera : public Rig {
  protected:
    void SetUp() override {
        add_camera(1);
        start_and_scan();
        clear_records();
    }
    sim::VirtualCamera& c() { return *cameras_[0]; }
};

// Runs fn with standard output captured; returns what it printed.
std::string capture_stdout(const std::function<void()>& fn);

// A temporary directory, removed with everything in it at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Lowers the soft file-size limit for its lifetime, with SIGXFSZ ignored, so a write past the
// limit fails with EFBIG instead of ending the process.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    struct rlimit saved_;
    void (*old_)(int);
};

std::vector<uint8_t> read_file(const std::string& path);
bool file_exists(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace rig
