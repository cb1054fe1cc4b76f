// A call that runs several sessions stays with one camera even when a rescan in between frees
// the camera's device and the next camera plugged in gets the freed device's address. The bus
// here is written in the test and hands out device objects as a USB stack does: a device is
// referenced by every list that holds it, freed when it is gone from the bus and no list holds it
// any more, and a new device takes the lowest free storage, so a freed address is the next one
// given out. The fault hunted: a call that pins its camera by the device's address, which then
// names the new camera, and takes that camera's answers for the first one's (a listing of two
// cameras' pages, an exposure pair split across two cameras, a verdict on another camera's
// version).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "protocol/cmd_block.h"
#include "core/test_access.h"
#include "protocol/fw_header.h"
#include "virtual/camera.h"
#include "virtual/tap.h"
#include "virtual/usb_codes.h"
#include "usb_cam.h"

namespace {

using namespace usb_cam;

class RefcountedBus : public Backend {
  public:
    // Plugs the camera in: it takes the lowest storage no device holds.
    void plug(sim::VirtualCamera& camera) {
        for (Storage& s : storage_) {
            if (s.camera == nullptr) {
                s.camera = &camera;
                s.plugged = true;
                return;
            }
        }
        FAIL() << "no storage left";
    }
    // Unplugs it: its device is freed once no list references it.
    void unplug(sim::VirtualCamera& camera) {
        for (Storage& s : storage_) {
            if (s.camera == &camera) {
                s.plugged = false;
                release_if_unused(s);
            }
        }
    }
    // The device address the camera has now (null when it has none).
    const void* address_of(const sim::VirtualCamera& camera) const {
        for (const Storage& s : storage_) {
            if (s.camera == &camera) {
                return &s;
            }
        }
        return nullptr;
    }

    const char* error_name(int code) const override { return usb_error_name(code); }
    int init() override {
        running_ = true;
        return 0;
    }
    // By exit the library has freed every device list it was given.
    void exit() override {
        EXPECT_TRUE(lists_.empty()) << lists_.size() << " device lists never freed";
        running_ = false;
    }
    bool running() const override { return running_; }

    long get_devices(BackendDevice*** list) override {
        auto* out = new std::vector<BackendDevice*>;
        for (Storage& s : storage_) {
            if (s.camera != nullptr && s.plugged) {
                ++s.refs;
                out->push_back(reinterpret_cast<BackendDevice*>(&s));
            }
        }
        const long n = static_cast<long>(out->size());
        out->push_back(nullptr);
        lists_.push_back(out);
        *list = out->data();
        return n;
    }
    void free_devices(BackendDevice** list) override {
        for (size_t i = 0; i < lists_.size(); ++i) {
            if (lists_[i]->data() == list) {
                for (BackendDevice* d : *lists_[i]) {
                    if (d != nullptr) {
                        Storage& s = storage(d);
                        --s.refs;
                        release_if_unused(s);
                    }
                }
                delete lists_[i];
                lists_.erase(lists_.begin() + static_cast<long>(i));
                return;
            }
        }
        ADD_FAILURE() << "a list freed twice or never given out";
    }
    int identity(BackendDevice* device, DeviceIdentity* out) override {
        out->vendor = CAM_VID;
        out->product = CAM_PID;
        out->address = static_cast<int>(&storage(device) - storage_.data()) + 1;
        out->configurations = 1;
        return 0;
    }
    bool walk_configuration(BackendDevice*, int, void (*)(void*, const InterfaceAlt&),
                            void*) override {
        return true;
    }
    int open(BackendDevice* device, BackendHandle** handle) override {
        Storage& s = storage(device);
        if (s.camera == nullptr) {
            ADD_FAILURE() << "a freed device was opened";
            return -4;
        }
        if (!s.plugged) {
            return -4;  // gone from the bus
        }
        s.camera->tap().opened();
        *handle = reinterpret_cast<BackendHandle*>(s.camera);
        return 0;
    }
    void close(BackendHandle* h) override { camera(h).tap().closed(); }
    int get_configuration(BackendHandle* h, int* configuration) override {
        *configuration = camera(h).active_configuration();
        return 0;
    }
    int set_configuration(BackendHandle* h, int configuration) override {
        return camera(h).set_configuration(configuration) == 0 ? 0 : -1;
    }
    int kernel_driver_active(BackendHandle*, int) override { return 0; }
    int detach_kernel_driver(BackendHandle*, int) override { return 0; }
    int claim_interface(BackendHandle* h, int n) override {
        return camera(h).claim_interface(n) == 0 ? 0 : -1;
    }
    int release_interface(BackendHandle* h, int n) override {
        camera(h).release_interface(n);
        return 0;
    }
    int bulk(BackendHandle* h, unsigned char endpoint, unsigned char* data, int length, int* moved,
             unsigned) override {
        const size_t len = static_cast<size_t>(length);
        const sim::XferResult r = (endpoint & 0x80) != 0
                                      ? camera(h).tap().bulk_in(endpoint, data, len)
                                      : camera(h).tap().bulk_out(endpoint, data, len);
        *moved = static_cast<int>(r.moved);
        return r.status == sim::XferStatus::Ok ? 0 : XFER_ERROR_TIMEOUT;
    }

    ~RefcountedBus() override {
        for (auto* l : lists_) {
            delete l;
        }
    }

  private:
    struct Storage {
        sim::VirtualCamera* camera = nullptr;  // null: free storage
        bool plugged = false;
        int refs = 0;
    };
    static Storage& storage(BackendDevice* d) { return *reinterpret_cast<Storage*>(d); }
    static sim::VirtualCamera& camera(BackendHandle* h) {
        return *reinterpret_cast<sim::VirtualCamera*>(h);
    }
    static void release_if_unused(Storage& s) {
        if (!s.plugged && s.refs == 0) {
            s.camera = nullptr;
        }
    }

    bool running_ = false;
    std::array<Storage, 4> storage_{};
    std::vector<std::vector<BackendDevice*>*> lists_;
};

std::string last_error() {
    char why[256] = {};
    usb_cam_last_error(why, sizeof why);
    return why;
}

// Camera A in slot 1, then, between two sessions of one call (as the call's Nth session takes
// the lock), A unplugged and a rescan, and B plugged in and a rescan: B gets A's freed address
// and slot 1.
class PinnedCall : public ::testing::Test {
  protected:
    void SetUp() override {
        a_.set_slot_number(1);
        b_.set_slot_number(1);
        a_.set_version("1.0.0");
        b_.set_version("9.0.0");
        bus_.plug(a_);
        ASSERT_EQ(usb_cam_func_init(), 0);
        ASSERT_EQ(usb_cam_scan_devices(nullptr), 1);
        a_address_ = bus_.address_of(a_);
        ASSERT_EQ(LibraryTestAccess::slot_identity(1), a_address_);
    }
    void TearDown() override {
        LibraryTestAccess::hooks().lock_fails = nullptr;
        usb_cam_func_exit();
    }
    // Runs call with the swap made as its `nth` session takes the lock (1 is its first).
    void swap_at_lock(int nth, const std::function<void()>& call) {
        int locks = 0;
        bool swapped = false;
        LibraryTestAccess::hooks().lock_fails = [&] {
            if (!swapped && ++locks == nth) {
                swapped = true;
                bus_.unplug(a_);
                EXPECT_EQ(usb_cam_scan_devices(nullptr), 0);
                bus_.plug(b_);
                EXPECT_EQ(usb_cam_scan_devices(nullptr), 1);
            }
            return false;
        };
        call();
        LibraryTestAccess::hooks().lock_fails = nullptr;
        ASSERT_TRUE(swapped);
        // What makes the case: the new camera has the old one's address and slot.
        ASSERT_EQ(bus_.address_of(b_), a_address_);
        ASSERT_EQ(LibraryTestAccess::slot_identity(1), a_address_);
    }

    sim::VirtualCamera a_;
    sim::VirtualCamera b_;
    RefcountedBus bus_;
    LibraryTestAccess::UseBackend use_{bus_};
    const void* a_address_ = nullptr;
};

TEST_F(PinnedCall, ListingEndsWhenTheNewCameraHasTheOldOnesAddress) {
    std::vector<uint32_t> a_entries;
    for (uint32_t i = 0; i < 25; ++i) {
        a_entries.push_back((100 + i) << 16 | i);
    }
    a_.set_dir_entries(a_entries);
    b_.set_dir_entries(std::vector<uint32_t>(25, 0x7777));
    std::vector<int> items(25, 0);
    int dir_cnt = 0;
    int rc = 0;
    // version, count, page 0, then page 1's session
    swap_at_lock(4, [&] { rc = usb_cam_get_img_dir_info(1, &dir_cnt, items.data()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(dir_cnt, 10);  // page 0 only
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(items[i], 0x7777) << i;
    }
    EXPECT_EQ(last_error(), "slot 1: another camera took the slot during the call");
    EXPECT_EQ(b_.requests(CMD_GET_IMG_DIR_INFO).size(), 0u);
}

TEST_F(PinnedCall, ExposurePairIsNotSplitAcrossTwoCameras) {
    swap_at_lock(2, [] { EXPECT_EQ(usb_cam_set_exposure_param(1, 11, 22), 0); });
    ASSERT_TRUE(a_.last_set(CMD_SET_EXPOSURE_1).has_value());
    EXPECT_EQ(a_.last_set(CMD_SET_EXPOSURE_1)->value, 11);
    EXPECT_FALSE(b_.last_set(CMD_SET_EXPOSURE_2).has_value());
    EXPECT_FALSE(a_.last_set(CMD_SET_EXPOSURE_2).has_value());

    a_.set_number(CMD_GET_EXPOSURE_1, 5);
    b_.set_number(CMD_GET_EXPOSURE_1, 6);
    b_.set_number(CMD_GET_EXPOSURE_2, 7);
    // The pair read from B alone now that it holds the slot, pinned to it from the start.
    int e1 = -1;
    int e2 = -1;
    EXPECT_EQ(usb_cam_get_exposure_param(1, &e1, &e2), 0);
    EXPECT_EQ(e1, 6);
    EXPECT_EQ(e2, 7);
}

TEST_F(PinnedCall, ExposureReadKeepsTheSecondValueOfAnotherCamera) {
    a_.set_number(CMD_GET_EXPOSURE_1, 5);
    b_.set_number(CMD_GET_EXPOSURE_2, 7);
    int e1 = -1;
    int e2 = -1;
    swap_at_lock(2, [&] { EXPECT_EQ(usb_cam_get_exposure_param(1, &e1, &e2), 0); });
    EXPECT_EQ(e1, 5);
    EXPECT_EQ(e2, -1);  // kept: B's value is not A's
}

TEST_F(PinnedCall, ImagePreparationGoesToOneCamera) {
    int rc = 0;
    swap_at_lock(2, [&] { rc = usb_cam_set_prepare_img(1, 3, 1, 2); });
    EXPECT_EQ(rc, -99);
    EXPECT_TRUE(a_.last_set(CMD_SET_PREPARE_IMG_PRE).has_value());
    EXPECT_FALSE(b_.last_set(CMD_SET_PREPARE_IMG).has_value());
    EXPECT_EQ(last_error(), "slot 1: another camera took the slot during the call");
}

TEST_F(PinnedCall, UpgradeCheckJudgesOneCamerasVersion) {
    // A firmware file newer than A (1.0.0) and older than B (9.0.0), for the model both report.
    a_.set_model("CAM");
    b_.set_model("CAM");
    a_.set_number(CMD_GET_CAM_TYPE, 0);
    b_.set_number(CMD_GET_CAM_TYPE, 0);
    const std::string path = ::testing::TempDir() + "pinned_camera_fw.bin";
    std::vector<unsigned char> header(FW_HEADER_SIZE, 0);
    std::snprintf(reinterpret_cast<char*>(header.data() + FW_OFF_MODEL), 32, "CAM");
    std::snprintf(reinterpret_cast<char*>(header.data() + FW_OFF_VERSION), 32, "5.0.0");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(header.data(), 1, header.size(), f);
    std::fclose(f);
    EXPECT_EQ(usb_cam_check_upgrade(1, nullptr, path.c_str()), 1);  // A alone: newer
    int verdict = 99;
    // model, function number, then the version's session
    swap_at_lock(3, [&] { verdict = usb_cam_check_upgrade(1, nullptr, path.c_str()); });
    std::remove(path.c_str());
    EXPECT_EQ(verdict, 0);  // no verdict: B's version (older) is not A's
    EXPECT_EQ(b_.requests(CMD_GET_DEV_VER).size(), 0u);
}

}  // namespace
