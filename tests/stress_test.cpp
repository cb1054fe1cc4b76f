// Eight host threads against five cameras, each thread running its own random mix of every export
// (downloads, live view, pushes, rescans and the one-command exports) for a fixed number of calls.
// Built with ThreadSanitizer this hunts data races on the library's state; in every build it hunts
// what a lost serialisation shows on the wire: a call answered by another camera (a device taken
// from a list a racing rescan freed, or a slot table read half rewritten), two sessions mixing
// their blocks, a shared buffer overwritten by a second call before the first copied it out, a
// package downloaded twice or lost, a push whose chunks interleave with another call. Every result
// must be the one a healthy camera gives, every downloaded byte the camera's, every pushed byte
// received, and each camera's record of commands must add up to exactly the calls made for it.
// Init and exit stay out of the mix: a host calls them before and after every other call.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/cmd_block.h"
#include "core/test_access.h"
#include "virtual/camera_builders.h"
#include "support/fixture.h"
#include "support/camera_contents.h"
#include "support/table_exports.h"
#include "support/yuv_reference.h"

namespace {

using namespace usb_cam;

constexpr int kCameras = 5;
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 40;
constexpr int kDirEntries = 13;  // a full page and a short one
constexpr int kFrameWidth = 64;
constexpr int kFrameHeight = 48;
constexpr size_t kBmpRoom = 921654;
constexpr size_t kPkgRoom = 64 * 1024;

// The ops: first one for each export the command table generates (rig::table_exports(), in the
// table's order), then the hand-written exports'.
enum class Hand {
    SetExposure,
    PrepareImg,
    CleanAll,
    Clean,
    CleanIdxCnt,
    GetExposure,
    ImgPackage,
    ImgData,
    ImgFile,
    ParseHeader,
    DirInfo,
    LogFile,
    Liveview,
    CheckUpgrade,
    SystemUpgrade,
    Scan,
    DebugLevel,
    Count
};

const char* export_of(Hand h) {
    switch (h) {
        case Hand::SetExposure:
            return "usb_cam_set_exposure_param";
        case Hand::PrepareImg:
            return "usb_cam_set_prepare_img";
        case Hand::CleanAll:
            return "usb_cam_set_clean_img_all";
        case Hand::Clean:
            return "usb_cam_set_clean_img";
        case Hand::CleanIdxCnt:
            return "usb_cam_set_clean_img_idx_cnt";
        case Hand::GetExposure:
            return "usb_cam_get_exposure_param";
        case Hand::ImgPackage:
            return "usb_cam_get_img_package";
        case Hand::ImgData:
            return "usb_cam_get_img_data";
        case Hand::ImgFile:
            return "usb_cam_get_img_file";
        case Hand::ParseHeader:
            return "usb_cam_parse_img_header";
        case Hand::DirInfo:
            return "usb_cam_get_img_dir_info";
        case Hand::LogFile:
            return "usb_cam_get_log_file";
        case Hand::Liveview:
            return "usb_cam_get_liveview_frame";
        case Hand::CheckUpgrade:
            return "usb_cam_check_upgrade";
        case Hand::SystemUpgrade:
            return "usb_cam_system_upgrade";
        case Hand::Scan:
            return "usb_cam_scan_devices";
        case Hand::DebugLevel:
            return "usb_cam_set_debug_level";
        case Hand::Count:
            break;
    }
    return "";
}

size_t generated_ops() {
    return rig::table_exports().size();
}

size_t op_count() {
    return generated_ops() + static_cast<size_t>(Hand::Count);
}

// The generated export of an op; null for a hand-written one.
const rig::TableExport* generated(size_t op) {
    return op < generated_ops() ? &rig::table_exports()[op] : nullptr;
}

Hand hand(size_t op) {
    return static_cast<Hand>(op - generated_ops());
}

const char* op_name(size_t op) {
    return op < generated_ops() ? generated(op)->name : export_of(hand(op));
}

// Scans and the data transfers come up more often than the one-command exports: they hold the
// lock longest and rewrite the most shared state.
int weight(size_t op) {
    if (generated(op) != nullptr) {
        return 1;
    }
    switch (hand(op)) {
        case Hand::Scan:
        case Hand::ImgPackage:
        case Hand::ImgData:
        case Hand::ImgFile:
        case Hand::Liveview:
        case Hand::SystemUpgrade:
            return 3;
        default:
            return 1;
    }
}

struct Call {
    size_t op;
    int slot;
    int arg;  // the value a setter sends; the push's file number
};

// ---------------------------------------------------------------------------------------------
// What the cameras hold, each camera its own, so an answer from the wrong camera shows.

// An image whose first eight bytes name its camera and serial number.
std::vector<uint8_t> image_of(int slot, int serial) {
    if (serial < 0) {
        return {};  // no image of ours
    }
    const size_t size = 8 + static_cast<size_t>(serial * 7919 + slot * 131) % 30000;
    std::vector<uint8_t> v(size);
    put_le32(v.data(), static_cast<uint32_t>(slot));
    put_le32(v.data() + 4, static_cast<uint32_t>(serial));
    for (size_t i = 8; i < size; ++i) {
        v[i] = static_cast<uint8_t>(i * 29 + slot * 7 + serial);
    }
    return v;
}

std::string subdir_of(int slot) {
    return "CAM" + std::to_string(slot) + "IMGS";
}

std::string file_of(int slot, int serial) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "S%d_%05d.JPG", slot, serial);
    return buf;
}

// The short name of "CAMnIMGS/Sn_xxxxx.JPG": three characters, "-", the name from character 13.
std::string short_of(int slot, int serial) {
    const std::string name = subdir_of(slot) + "/" + file_of(slot, serial);
    return name.substr(0, 3) + "-" + name.substr(13);
}

std::vector<uint8_t> log_of(int slot) {
    std::vector<uint8_t> v(20000 + 1000 * static_cast<size_t>(slot));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<uint8_t>(i * 3 + slot * 41);
    }
    return v;
}

std::vector<uint32_t> entries_of(int slot) {
    return rig::camera_dir_entries(slot, kDirEntries, 5);
}

std::vector<int> sorted_entries_of(int slot) {
    return rig::listed_order(entries_of(slot));
}

std::vector<uint8_t> frame_of(int slot) {
    std::mt19937 rng(static_cast<unsigned>(slot));
    std::vector<uint8_t> luma(kFrameWidth * kFrameHeight);
    std::vector<uint8_t> chroma(kFrameWidth * kFrameHeight / 2);
    for (auto& b : luma) {
        b = static_cast<uint8_t>(rng());
    }
    for (auto& b : chroma) {
        b = static_cast<uint8_t>(rng());
    }
    return sim::build_liveview_frame(kFrameWidth, kFrameHeight, luma, chroma);
}

// The BMP a frame must become, from the reference conversion (rows bottom-up, no padding at a
// width that is a multiple of 4).
std::vector<uint8_t> bmp_of(const std::vector<uint8_t>& frame) {
    const int w = kFrameWidth;
    const int h = kFrameHeight;
    std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
    reference_yuv_to_bgr(frame.data() + 16, w, h, bgr.data());
    std::vector<uint8_t> bmp(54 + bgr.size(), 0);
    auto put = [&](size_t off, uint32_t v) { put_le32(bmp.data() + off, v); };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put(2, static_cast<uint32_t>(bmp.size()));
    put(10, 54);
    put(14, 40);
    put(18, static_cast<uint32_t>(w));
    put(22, static_cast<uint32_t>(h));
    bmp[26] = 1;
    bmp[28] = 24;
    put(34, static_cast<uint32_t>(bgr.size()));
    for (int r = 0; r < h; ++r) {
        std::memcpy(bmp.data() + 54 + static_cast<size_t>(h - 1 - r) * w * 3,
                    bgr.data() + static_cast<size_t>(r) * w * 3, static_cast<size_t>(w) * 3);
    }
    return bmp;
}

// A pushed file's name and bytes, from the thread and its file number. Sizes cover an empty
// file, one byte, exactly one chunk, one chunk and a byte, and several chunks.
std::string push_name(int thread, int n) {
    return "t" + std::to_string(thread) + "_" + std::to_string(n) + ".bin";
}

std::vector<uint8_t> push_bytes(const std::string& name) {
    const size_t sizes[] = {0, 1, 16384, 16385, 40000, 777};
    size_t h = std::hash<std::string>{}(name);
    std::vector<uint8_t> v(sizes[h % 6]);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<uint8_t>((h >> (i % 7)) ^ i);
    }
    return v;
}

// The values a setter sends to a slot, so a query can tell them from another camera's.
int set_value(int slot, int k) {
    return slot * 1000 + k;
}

// What a camera answers a query the table generates, its own for each camera and each query,
// and never a value a setter sends.
int number_of(int slot, int code) {
    return slot * 100000 + code;
}

std::string text_of(int slot, int code) {
    return std::string(command_row(code)->name) + "/" + std::to_string(slot);
}

// The query whose answer a set command stores: the virtual camera answers GET_X with what SET_X
// last brought.
const CommandRow* read_back_of(const CommandRow& set) {
    const std::string name = set.name;
    for (const CommandRow& row : COMMANDS) {
        if (name.rfind("SET_", 0) == 0 && row.dir == CmdDir::Get &&
            name.substr(4) == row.name + 4) {
            return &row;
        }
    }
    return nullptr;
}

// A firmware file newer than the camera's version, for its model and function number: a camera
// that answered with another camera's gets no verdict of 1.
std::vector<uint8_t> firmware(int slot) {
    return rig::newer_firmware(number_of(slot, CMD_GET_CAM_TYPE), text_of(slot, CMD_GET_MODEL),
                               text_of(slot, CMD_GET_DEV_VER), 2000);
}

// ---------------------------------------------------------------------------------------------

class Stress : public rig::Rig {
  protected:
    void SetUp() override {
        for (int slot = 1; slot <= kCameras; ++slot) {
            sim::VirtualCamera& c = add_camera(slot);
            for (const rig::TableExport& g : rig::table_exports()) {
                if (g.row->shape == CmdShape::GetNumber) {
                    c.set_number(g.row->code, number_of(slot, g.row->code));
                } else if (g.row->shape == CmdShape::GetString) {
                    const std::string text = text_of(slot, g.row->code);
                    sim::Payload p{};
                    std::memcpy(p.data(), text.data(), text.size());
                    c.set_payload_answer(g.row->code, p);
                }
            }
            c.set_number(CMD_GET_EXPOSURE_1, set_value(slot, 0));
            c.set_number(CMD_GET_EXPOSURE_2, set_value(slot, 0));
            c.set_dir_entries(entries_of(slot));
            c.set_log(log_of(slot));
            c.set_liveview_frame(frame_of(slot));
            bmps_[slot] = bmp_of(frame_of(slot));
        }
        start_and_scan();
        for (int slot = 1; slot <= kCameras; ++slot) {
            rig::write_file(fw_dirs_[slot].path() + "/fw.bin", firmware(slot));
        }
    }

    // Each thread's calls, drawn from its own seed, so a failing run repeats.
    std::vector<std::vector<Call>> plan() {
        std::vector<size_t> bag;
        for (size_t op = 0; op < op_count(); ++op) {
            for (int w = 0; w < weight(op); ++w) {
                bag.push_back(op);
            }
        }
        std::vector<std::vector<Call>> calls(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            std::mt19937 rng(static_cast<unsigned>(1000 + t));
            for (int i = 0; i < kCallsPerThread; ++i) {
                const size_t op = bag[rng() % bag.size()];
                const int slot = 1 + static_cast<int>(rng() % kCameras);
                calls[t].push_back({op, slot, 1 + static_cast<int>(rng() % 999)});
            }
        }
        return calls;
    }

    std::map<int, std::vector<uint8_t>> bmps_;
    rig::TempDir fw_dirs_[kCameras + 1];
};

// What one thread saw: problems, and what it took from the cameras.
struct Seen {
    std::vector<std::string> problems;
    std::map<int, std::vector<int>> serials;         // slot -> serial numbers downloaded from it
    std::map<int, std::vector<std::string>> pushed;  // slot -> names pushed to it
    void expect(bool ok, const Call& c, const std::string& what) {
        if (!ok) {
            problems.push_back(std::string(op_name(c.op)) + " on slot " + std::to_string(c.slot) +
                               ": " + what);
        }
    }
};

TEST_F(Stress, EightThreadsFiveCamerasEveryExport) {
    const std::vector<std::vector<Call>> calls = plan();

    // Every download gets a package of its own, from the camera it asked.
    std::map<int, int> downloads;
    std::map<int, std::map<int, int>> sets;  // slot -> set code -> times the camera must see it
    // slot -> query code -> the values setters of the table store for the query to answer
    std::map<int, std::map<int, std::set<int>>> stored;
    int scans = 0;
    for (const auto& thread : calls) {
        for (const Call& c : thread) {
            // A generated export sends its row's command once.
            if (const rig::TableExport* g = generated(c.op)) {
                if (g->row->dir == CmdDir::Set) {
                    ++sets[c.slot][g->row->code];
                    if (const CommandRow* back = read_back_of(*g->row)) {
                        stored[c.slot][back->code].insert(g->row->shape == CmdShape::SetFixed
                                                              ? g->row->fixed
                                                              : set_value(c.slot, c.arg));
                    }
                }
                continue;
            }
            switch (hand(c.op)) {
                case Hand::ImgPackage:
                case Hand::ImgData:
                case Hand::ImgFile:
                    ++downloads[c.slot];
                    break;
                case Hand::SetExposure:
                    ++sets[c.slot][CMD_SET_EXPOSURE_1];
                    ++sets[c.slot][CMD_SET_EXPOSURE_2];
                    break;
                case Hand::PrepareImg:
                    ++sets[c.slot][CMD_SET_PREPARE_IMG_PRE];
                    ++sets[c.slot][CMD_SET_PREPARE_IMG];
                    break;
                case Hand::CleanAll:
                case Hand::Clean:
                case Hand::CleanIdxCnt:
                    ++sets[c.slot][CMD_SET_CLEAN_IMG];
                    break;
                case Hand::Scan:
                    ++scans;
                    break;
                default:
                    break;
            }
        }
    }
    for (int slot = 1; slot <= kCameras; ++slot) {
        for (int serial = 0; serial < downloads[slot]; ++serial) {
            cam(slot).push_package(subdir_of(slot) + "/" + file_of(slot, serial),
                                   image_of(slot, serial));
        }
    }
    clear_records();  // after the scan's closes have reached the cameras
    const std::vector<uint8_t> header_pkg =
        sim::build_image_package("100IMAGE/PIC_0001.JPG", image_of(9, 9));

    std::vector<rig::TempDir> dirs(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kCallsPerThread; ++i) {
            if (generated(calls[t][i].op) == nullptr &&
                hand(calls[t][i].op) == Hand::SystemUpgrade) {
                const std::string name = push_name(t, i);
                rig::write_file(dirs[t].file(name), push_bytes(name));
            }
        }
    }

    std::vector<Seen> seen(kThreads);
    auto worker = [&](int t) {
        Seen& s = seen[t];
        std::vector<uint8_t> buf(kBmpRoom);
        char text[64];
        const std::string dir = dirs[t].path();
        for (int i = 0; i < kCallsPerThread; ++i) {
            const Call& c = calls[t][i];
            const int slot = c.slot;
            int v = -7;
            int v2 = -7;
            int rc = 0;
            std::memset(text, 0, sizeof text);
            if (const rig::TableExport* g = generated(c.op)) {
                const CommandRow& row = *g->row;
                switch (row.shape) {
                    case CmdShape::SetFixed:
                        s.expect(g->set_fixed(slot) == 0, c, "result");
                        break;
                    case CmdShape::SetValue:
                        s.expect(g->set_value(slot, set_value(slot, c.arg)) == 0, c, "result");
                        break;
                    case CmdShape::GetNumber: {
                        // A query a setter of the table stores into may answer what a setter on
                        // another thread sent this camera.
                        rc = g->get_number(slot, &v);
                        bool ok = v == number_of(slot, row.code);
                        const auto here = stored.find(slot);
                        if (here != stored.end()) {
                            const auto sent = here->second.find(row.code);
                            ok = ok || (sent != here->second.end() && sent->second.count(v) != 0);
                        }
                        s.expect(rc == 0 && ok, c, "answer " + std::to_string(v));
                        break;
                    }
                    case CmdShape::GetString:
                        rc = g->get_string(slot, text);
                        s.expect(rc == 0 && std::string(text) == text_of(slot, row.code), c,
                                 "answer " + std::string(text));
                        break;
                    case CmdShape::Custom:
                        s.expect(false, c, "a hand-written export among the generated");
                        break;
                }
                continue;
            }
            switch (hand(c.op)) {
                case Hand::SetExposure:
                    s.expect(usb_cam_set_exposure_param(slot, set_value(slot, c.arg),
                                                        set_value(slot, c.arg)) == 0,
                             c, "exposure");
                    break;
                case Hand::PrepareImg:
                    s.expect(usb_cam_set_prepare_img(slot, c.arg, 1, 2) == 0, c, "prepare");
                    break;
                case Hand::CleanAll:
                    s.expect(usb_cam_set_clean_img_all(slot) == 0, c, "clean all");
                    break;
                case Hand::Clean:
                    s.expect(usb_cam_set_clean_img(slot, c.arg) == 0, c, "clean");
                    break;
                case Hand::CleanIdxCnt:
                    s.expect(usb_cam_set_clean_img_idx_cnt(slot, c.arg, 2) == 0, c, "clean run");
                    break;
                case Hand::GetExposure:
                    rc = usb_cam_get_exposure_param(slot, &v, &v2);
                    s.expect(rc == 0 && v / 1000 == slot && v2 / 1000 == slot, c,
                             "exposure " + std::to_string(v) + "," + std::to_string(v2));
                    break;
                case Hand::ImgPackage: {
                    std::fill(buf.begin(), buf.begin() + kPkgRoom, 0);
                    rc = usb_cam_get_img_package(slot, buf.data());
                    const int from = static_cast<int>(get_le32(buf.data() + 156));
                    const int serial = static_cast<int>(get_le32(buf.data() + 160));
                    const std::vector<uint8_t> want = image_of(slot, serial);
                    s.expect(from == slot, c, "package from camera " + std::to_string(from));
                    s.expect(rc == static_cast<int>(want.size()) &&
                                 std::equal(want.begin(), want.end(), buf.begin() + 156),
                             c, "package bytes");
                    s.serials[slot].push_back(serial);
                    break;
                }
                case Hand::ImgData: {
                    rc = usb_cam_get_img_data(slot, buf.data(), &v, text);
                    const int from = static_cast<int>(get_le32(buf.data()));
                    const int serial = static_cast<int>(get_le32(buf.data() + 4));
                    const std::vector<uint8_t> want = image_of(slot, serial);
                    s.expect(from == slot, c, "image from camera " + std::to_string(from));
                    s.expect(rc == static_cast<int>(want.size()) && v == rc &&
                                 std::equal(want.begin(), want.end(), buf.begin()),
                             c, "image bytes");
                    s.expect(std::string(text) == short_of(slot, serial), c, "short name");
                    s.serials[slot].push_back(serial);
                    break;
                }
                case Hand::ImgFile: {
                    rc = usb_cam_get_img_file(slot, dir.c_str(), text);
                    if (text[0] == '\0') {
                        s.expect(false, c, "no file written, result " + std::to_string(rc));
                        break;
                    }
                    const std::string path = dir + "/" + subdir_of(slot) + "/" + text;
                    const std::vector<uint8_t> got = rig::read_file(path);
                    const int serial =
                        got.size() >= 8 ? static_cast<int>(get_le32(got.data() + 4)) : -1;
                    const std::vector<uint8_t> want = image_of(slot, serial);
                    s.expect(rc == static_cast<int>(156 + want.size()), c, "file result");
                    s.expect(std::string(text) == file_of(slot, serial), c, "file name");
                    s.expect(got == want, c, "file bytes at " + path);
                    std::remove(path.c_str());
                    s.serials[slot].push_back(serial);
                    break;
                }
                case Hand::ParseHeader:
                    rc = usb_cam_parse_img_header(header_pkg.data(), &v, &v2, text);
                    s.expect(rc == v2 && v == 156 && std::string(text) == "PIC_000001.JPG", c,
                             "header");
                    break;
                case Hand::DirInfo: {
                    std::vector<int> items(kDirEntries + 4, -7);
                    rc = usb_cam_get_img_dir_info(slot, &v, items.data());
                    const std::vector<int> want = sorted_entries_of(slot);
                    s.expect(rc == 0 && v == kDirEntries &&
                                 std::equal(want.begin(), want.end(), items.begin()) &&
                                 items[kDirEntries] == -7,
                             c, "directory");
                    break;
                }
                case Hand::LogFile:
                    rc = usb_cam_get_log_file(slot, (dir + "/log.bin").c_str());
                    s.expect(rc == 0 && rig::read_file(dir + "/log.bin") == log_of(slot), c, "log");
                    break;
                case Hand::Liveview: {
                    rc = usb_cam_get_liveview_frame(slot, buf.data(), &v);
                    const std::vector<uint8_t>& want = bmps_.at(slot);
                    s.expect(rc == 0 && v == static_cast<int>(want.size()) &&
                                 std::equal(want.begin(), want.end(), buf.begin()),
                             c, "live view");
                    break;
                }
                case Hand::CheckUpgrade: {
                    char name[] = "fw.bin";
                    rc = usb_cam_check_upgrade(slot, fw_dirs_[slot].path().c_str(), name);
                    s.expect(rc == 1, c, "check " + std::to_string(rc));
                    break;
                }
                case Hand::SystemUpgrade: {
                    std::string name = push_name(t, i);
                    rc = usb_cam_system_upgrade(slot, dir.c_str(), &name[0]);
                    s.expect(rc == 0, c, "push");
                    s.pushed[slot].push_back(name);
                    break;
                }
                case Hand::Scan: {
                    int slots[5] = {};
                    rc = usb_cam_scan_devices(slots);
                    s.expect(rc == kCameras && std::vector<int>(slots, slots + 5) ==
                                                   std::vector<int>{1, 2, 3, 4, 5},
                             c, "scan " + std::to_string(rc));
                    break;
                }
                case Hand::DebugLevel:
                    s.expect(usb_cam_set_debug_level(0) == 0, c, "debug level");
                    break;
                case Hand::Count:
                    break;
            }
        }
    };

    // A deadlock guard only: the threads are bounded by their number of calls, not by time.
    std::mutex mu;
    std::condition_variable cv;
    int finished = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            worker(t);
            std::lock_guard<std::mutex> lock(mu);
            ++finished;
            cv.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, std::chrono::minutes(10), [&] { return finished == kThreads; })) {
            std::fprintf(stderr, "deadlock: %d of %d threads finished\n", finished, kThreads);
            std::abort();
        }
    }
    for (auto& th : threads) {
        th.join();
    }

    for (int t = 0; t < kThreads; ++t) {
        for (const std::string& p : seen[t].problems) {
            ADD_FAILURE() << "thread " << t << ": " << p;
        }
    }
    settle();
    for (int slot = 1; slot <= kCameras; ++slot) {
        SCOPED_TRACE("camera " + std::to_string(slot));
        sim::VirtualCamera& c = cam(slot);

        // Every package went out once, to one download of this camera.
        std::vector<int> got;
        std::vector<std::string> pushed;
        for (const Seen& s : seen) {
            auto it = s.serials.find(slot);
            if (it != s.serials.end()) {
                got.insert(got.end(), it->second.begin(), it->second.end());
            }
            auto p = s.pushed.find(slot);
            if (p != s.pushed.end()) {
                pushed.insert(pushed.end(), p->second.begin(), p->second.end());
            }
        }
        std::sort(got.begin(), got.end());
        std::vector<int> all(static_cast<size_t>(downloads[slot]));
        for (size_t k = 0; k < all.size(); ++k) {
            all[k] = static_cast<int>(k);
        }
        EXPECT_EQ(got, all);
        EXPECT_EQ(c.packages_left(), 0u);

        // Every push arrived whole, byte for byte, under its own name.
        std::vector<std::string> received;
        for (const sim::FilePush& p : c.pushes()) {
            received.push_back(p.name);
            const std::vector<uint8_t> want = push_bytes(p.name);
            EXPECT_TRUE(p.complete) << p.name;
            EXPECT_EQ(p.announced_size, static_cast<int32_t>(want.size())) << p.name;
            EXPECT_TRUE(p.data == want) << p.name << " arrived changed";
        }
        std::sort(received.begin(), received.end());
        std::sort(pushed.begin(), pushed.end());
        EXPECT_EQ(received, pushed);

        // Each command reached the camera it was meant for, as often as it was sent.
        for (int code = 1; code <= highest_set_code(); ++code) {
            int want = sets[slot].count(code) != 0 ? sets[slot][code] : 0;
            if (code == CMD_SET_TIME) {
                want = scans + 1;  // and the scan before the threads started
            }
            if (code == CMD_SEND_FILE) {
                continue;  // a push header is no set command
            }
            EXPECT_EQ(c.set_count(code), want) << "set command " << code;
        }

        const sim::Counters n = c.counters();
        EXPECT_EQ(n.opens, n.closes);
        EXPECT_EQ(n.current_claims, 0);
    }
}

// Every export the command table names is in the mix.
TEST(StressOps, EveryExportOfTheCommandTableHasAnOp) {
    std::vector<std::string> names;
    for (size_t op = 0; op < op_count(); ++op) {
        names.push_back(op_name(op));
    }
    for (const std::string& fn : rig::every_table_export()) {
        EXPECT_NE(std::find(names.begin(), names.end(), fn), names.end())
            << fn << " has no op in the stress mix";
    }
}

}  // namespace
