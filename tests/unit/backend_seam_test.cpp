// The transport seam, through the exports, over a backend written here instead of libusb: the
// library must reach devices only through Backend and Link, in the session's order (lookup, open,
// configure, claim ... release, close), and must never free what a call on another thread still
// uses. The faults hunted: a layer that bypasses the seam, a session that skips or reorders a
// step (a claim left behind, a close before the release), and an exit that frees the working
// buffers under a download in progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/cmd_block.h"
#include "core/test_access.h"
#include "protocol/img_name.h"
#include "usb_cam.h"

namespace {

using namespace usb_cam;

// One device on a bus that is a list in memory. Every call the library makes is written to a
// journal; a set or get is answered with its own block, a data request with `stream`.
class ScriptedBackend : public Backend {
  public:
    struct Device {
        DeviceIdentity id;
        int configuration = 1;
        int open_error = 0;
    };

    std::vector<Device> devices;
    std::vector<uint8_t> stream;  // what a data request brings
    std::vector<std::string> journal;
    // When set, the first data read waits here until release() is called.
    bool hold_data = false;

    void release() {
        std::lock_guard<std::mutex> g(m_);
        released_ = true;
        cv_.notify_all();
    }
    void wait_until_held() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return holding_; });
    }
    void note(const std::string& what) {
        std::lock_guard<std::mutex> g(m_);
        journal.push_back(what);
    }
    std::vector<std::string> take_journal() {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::string> out;
        out.swap(journal);
        return out;
    }

    int init() override {
        running_ = true;
        return 0;
    }
    void exit() override {
        note("exit");
        running_ = false;
    }
    bool running() const override { return running_; }
    const char* error_name(int code) const override { return code == 0 ? "OK" : "ERROR"; }

    long get_devices(BackendDevice*** list) override {
        note("get_devices");
        list_.clear();
        for (Device& d : devices) {
            list_.push_back(reinterpret_cast<BackendDevice*>(&d));
        }
        *list = list_.data();
        return static_cast<long>(list_.size());
    }
    void free_devices(BackendDevice**) override { note("free_devices"); }
    int identity(BackendDevice* device, DeviceIdentity* out) override {
        *out = dev(device).id;
        return 0;
    }
    bool walk_configuration(BackendDevice*, int, void (*)(void*, const InterfaceAlt&),
                            void*) override {
        return true;
    }

    int open(BackendDevice* device, BackendHandle** handle) override {
        note("open");
        if (dev(device).open_error != 0) {
            return dev(device).open_error;
        }
        *handle = reinterpret_cast<BackendHandle*>(device);
        return 0;
    }
    void close(BackendHandle*) override { note("close"); }
    int get_configuration(BackendHandle* h, int* configuration) override {
        note("get_configuration");
        *configuration = dev(h).configuration;
        return 0;
    }
    int set_configuration(BackendHandle* h, int configuration) override {
        note("set_configuration " + std::to_string(configuration));
        dev(h).configuration = configuration;
        return 0;
    }
    int kernel_driver_active(BackendHandle*, int) override {
        note("kernel_driver_active");
        return 0;
    }
    int detach_kernel_driver(BackendHandle*, int) override {
        note("detach_kernel_driver");
        return 0;
    }
    int claim_interface(BackendHandle*, int n) override {
        note("claim " + std::to_string(n));
        return 0;
    }
    int release_interface(BackendHandle*, int n) override {
        note("release " + std::to_string(n));
        return 0;
    }

    int bulk(BackendHandle*, unsigned char endpoint, unsigned char* data, int length, int* moved,
             unsigned) override {
        const bool in = (endpoint & 0x80) != 0;
        note(std::string(in ? "in " : "out ") + std::to_string(length));
        if (!in) {
            std::memcpy(last_request_, data, CMD_BLOCK_SIZE);
            data_left_ = 0;
            *moved = length;
            return 0;
        }
        if (data_left_ > 0) {
            hold_if_asked();
            const size_t n = std::min<size_t>(static_cast<size_t>(length), data_left_);
            std::memcpy(data, stream.data() + (stream.size() - data_left_), n);
            data_left_ -= n;
            *moved = static_cast<int>(n);
            return 0;
        }
        CmdBlock reply = CmdBlock::decode(last_request_);
        if (command_row(reply.command) != nullptr &&
            command_row(reply.command)->dir == CmdDir::Data) {
            reply.length = static_cast<int32_t>(stream.size());
            data_left_ = stream.size();
        }
        reply.encode(data);
        *moved = CMD_BLOCK_SIZE;
        return 0;
    }

  private:
    static Device& dev(BackendDevice* d) { return *reinterpret_cast<Device*>(d); }
    static Device& dev(BackendHandle* h) { return *reinterpret_cast<Device*>(h); }
    void hold_if_asked() {
        std::unique_lock<std::mutex> g(m_);
        if (hold_data && !released_) {
            holding_ = true;
            cv_.notify_all();
            cv_.wait(g, [this] { return released_; });
        }
    }

    bool running_ = false;
    std::vector<BackendDevice*> list_;
    unsigned char last_request_[CMD_BLOCK_SIZE] = {};
    size_t data_left_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    bool holding_ = false;
    bool released_ = false;
};

DeviceIdentity camera_identity(int address) {
    DeviceIdentity id;
    id.vendor = CAM_VID;
    id.product = CAM_PID;
    id.address = address;
    id.configurations = 1;
    return id;
}

class BackendSeam : public ::testing::Test {
  protected:
    void SetUp() override {
        backend_.devices.push_back({camera_identity(7)});
        DeviceIdentity mouse = camera_identity(8);
        mouse.product = 0x1234;  // not a camera: opened by nobody
        backend_.devices.push_back({mouse});
        ASSERT_EQ(usb_cam_func_init(), 0);
    }
    void TearDown() override { usb_cam_func_exit(); }

    ScriptedBackend backend_;
    LibraryTestAccess::UseBackend use_{backend_};
};

TEST_F(BackendSeam, ScanAndOneCommandRunTheSessionInOrder) {
    int slots[5] = {};
    // The camera answers the slot query with the value it was sent (241): it holds no number yet
    // and is given slot 1.
    ASSERT_EQ(usb_cam_scan_devices(slots), 1);
    EXPECT_EQ(slots[0], 1);
    const std::vector<std::string> open_frame = {"open", "get_configuration", "set_configuration 3",
                                                 "kernel_driver_active", "claim 0"};
    std::vector<std::string> want = {"get_devices"};
    want.insert(want.end(), open_frame.begin(), open_frame.end());
    // slot query, clock, slot number: three exchanges, then the release and the close
    for (int i = 0; i < 3; ++i) {
        want.push_back("out 88");
        want.push_back("in 88");
    }
    want.push_back("release 0");
    want.push_back("close");
    EXPECT_EQ(backend_.take_journal(), want);

    ASSERT_EQ(usb_cam_set_capture(1), 0);
    // Configuration 3 is already active now: it is read, not set again.
    EXPECT_EQ(backend_.take_journal(),
              (std::vector<std::string>{"open", "get_configuration", "kernel_driver_active",
                                        "claim 0", "out 88", "in 88", "release 0", "close"}));

    usb_cam_func_exit();
    EXPECT_EQ(backend_.take_journal(), (std::vector<std::string>{"free_devices", "exit"}));
}

TEST_F(BackendSeam, AnOpenFailureIsTheBackendsAndForgetsTheSlot) {
    ASSERT_EQ(usb_cam_scan_devices(nullptr), 1);
    backend_.devices[0].open_error = -4;  // as libusb says "no device"
    backend_.take_journal();
    EXPECT_EQ(usb_cam_set_capture(1), -99);
    EXPECT_EQ(backend_.take_journal(), std::vector<std::string>{"open"});
    EXPECT_FALSE(LibraryTestAccess::slot_known(1));
    EXPECT_EQ(usb_cam_set_capture(1), -99);
    EXPECT_TRUE(backend_.take_journal().empty()) << "a forgotten slot opens nothing";
}

// Exit frees the working buffers. A download on another thread is writing into the transfer
// buffer meanwhile: exit must wait for it (it takes the library's lock), or the download writes
// into freed memory and returns bytes of a buffer that is gone.
TEST_F(BackendSeam, ExitWaitsForADownloadInProgress) {
    ASSERT_EQ(usb_cam_scan_devices(nullptr), 1);
    const std::vector<uint8_t> image(3000, 0x6B);
    backend_.stream.assign(IMG_PKG_HDR_SIZE, 0);
    put_le32(backend_.stream.data(), IMG_PKG_MAGIC);
    put_le32(backend_.stream.data() + IMG_PKG_OFF_IMG_SIZE, static_cast<uint32_t>(image.size()));
    std::memcpy(backend_.stream.data() + IMG_PKG_OFF_NAME, "100IMAGE/PIC_0001.JPG", 21);
    backend_.stream.insert(backend_.stream.end(), image.begin(), image.end());
    backend_.hold_data = true;

    std::vector<uint8_t> got(image.size());
    int size = 0;
    backend_.take_journal();
    std::thread download(
        [&] { EXPECT_EQ(usb_cam_get_img_data(1, got.data(), &size, nullptr), 3000); });
    backend_.wait_until_held();  // the download is inside its session, mid-stream
    std::thread exiting([&] { usb_cam_func_exit(); });
    // However long exit is given, it must not stop the backend while the download holds the
    // session: the backend's own journal shows the download's close before the exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    backend_.release();
    download.join();
    exiting.join();
    const std::vector<std::string> journal = backend_.take_journal();
    const auto close = std::find(journal.begin(), journal.end(), "close");
    const auto stop = std::find(journal.begin(), journal.end(), "exit");
    ASSERT_NE(close, journal.end());
    ASSERT_NE(stop, journal.end());
    EXPECT_LT(close - journal.begin(), stop - journal.begin());
    EXPECT_EQ(size, 3000);
    EXPECT_EQ(got, image);
    EXPECT_EQ(LibraryTestAccess::data_buf(), nullptr);
}

}  // namespace
