// Every export that talks to a camera, failed at each step of its conversation in turn. A healthy
// run records the conversation; then each step (open, configuration, claim, every request write,
// every reply, every data read, every acknowledgement) fails once while the rest goes as before.
// The faults hunted: a failed transfer reported with a success code, or with another export's
// code; a handle left open or an interface left claimed on an early return; the library lock left
// held (a call for another camera from another thread would never return); a caller's buffer
// written on a failure, or past the room its contract gives it; a partial file left behind as if
// it were a download; a push reported complete that was not; a slot forgotten by an export that
// must keep it, or kept by one that must forget it. Leaks on these paths show under the
// LeakSanitizer build of the same suite.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/cmd_block.h"
#include "core/test_access.h"
#include "virtual/camera_builders.h"
#include "support/fixture.h"
#include "support/table_exports.h"
#include "support/wire.h"

namespace {

using namespace usb_cam;
using sim::Fault;
using sim::XferStatus;

using rig::pattern;

constexpr int kTarget = 1;     // the camera whose steps fail
constexpr int kBystander = 2;  // the camera another thread calls to show the lock is free
constexpr int kSentinel = 0x5A5A5A5A;
constexpr uint8_t kCanary = 0xA5;
constexpr size_t kGuard = 256;  // canary bytes past the room a caller's buffer must have
constexpr size_t kBmpRoom = 921654;

const char* const kImageName = "100IMAGE/PIC_0001.JPG";
constexpr int kDirEntries = 25;  // three pages: 10, 10 and 5

// Three data reads each: 16384 + 16384 + the rest.
const std::vector<uint8_t>& image() {
    static const std::vector<uint8_t> v = pattern(40000, 1);
    return v;
}
const std::vector<uint8_t>& package() {
    static const std::vector<uint8_t> v = sim::build_image_package(kImageName, image());
    return v;
}
const std::vector<uint8_t>& camera_log() {
    static const std::vector<uint8_t> v = pattern(40000, 2);
    return v;
}

// Entries whose high halves are all different, in an order the sort has to change.
const std::vector<uint32_t>& dir_entries() {
    static const std::vector<uint32_t> v = [] {
        std::vector<uint32_t> e;
        for (int i = 0; i < kDirEntries; ++i) {
            e.push_back(static_cast<uint32_t>((i * 7) % kDirEntries + 1) << 16 |
                        static_cast<uint32_t>(i));
        }
        return e;
    }();
    return v;
}

// The first n entries as the listing must hand them back: sorted by their high halves.
std::vector<int> sorted_entries(int n) {
    std::vector<int> v(dir_entries().begin(), dir_entries().begin() + n);
    std::stable_sort(v.begin(), v.end(), [](int a, int b) {
        return static_cast<int32_t>(a & 0xFFFF0000u) < static_cast<int32_t>(b & 0xFFFF0000u);
    });
    return v;
}

// A firmware file for the camera's model and function number, newer than its V1.0.0, in three
// chunks of a push: 16384 + 16384 + 7232.
std::vector<uint8_t> firmware() {
    std::vector<uint8_t> f = pattern(40000, 3);
    std::memset(f.data(), 0, 148);
    put_le32(f.data() + 16, 1);
    std::memcpy(f.data() + 20, "SIMCAM", 6);
    std::memcpy(f.data() + 84, "V2.0.0", 6);
    return f;
}

bool all_canary(const std::vector<uint8_t>& v, size_t from = 0) {
    for (size_t i = from; i < v.size(); ++i) {
        if (v[i] != kCanary) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> files_under(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) {
            found.push_back(e.path().string());
        }
    }
    return found;
}

void empty_dir(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::filesystem::remove_all(e.path());
    }
}

// ---------------------------------------------------------------------------------------------
// The camera under test

// A camera whose session steps fail on request, in any session of a call. It reports
// configuration 1 after every selection, as a camera that falls back to its default configuration
// when the host lets go, so every session selects configuration 3 and that step is there to fail.
class MatrixCamera : public sim::VirtualCamera {
  public:
    enum class SessionFault { None, Configuration, Claim };

    void fail_session(SessionFault what, int session) {
        std::lock_guard<std::mutex> lock(mu_);
        what_ = what;
        at_ = session;
        configurations_ = 0;
        claims_ = 0;
        fired_ = false;
    }
    bool session_fault_fired() const {
        std::lock_guard<std::mutex> lock(mu_);
        return fired_;
    }
    // For each session that claimed the interface: how many requests had arrived before it.
    std::vector<size_t> session_starts() const {
        std::lock_guard<std::mutex> lock(mu_);
        return starts_;
    }
    void forget_sessions() {
        std::lock_guard<std::mutex> lock(mu_);
        starts_.clear();
    }

    int active_configuration() const override { return 1; }
    int set_configuration(int configuration) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (what_ == SessionFault::Configuration && ++configurations_ == at_) {
                fired_ = true;
                return EIO;
            }
        }
        return VirtualCamera::set_configuration(configuration);
    }
    int claim_interface(int interface) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (what_ == SessionFault::Claim && ++claims_ == at_) {
                fired_ = true;
                return EBUSY;  // another program holds the interface
            }
        }
        const int rc = VirtualCamera::claim_interface(interface);
        if (rc == 0) {
            const size_t before = requests().size();
            std::lock_guard<std::mutex> lock(mu_);
            starts_.push_back(before);
        }
        return rc;
    }

  private:
    mutable std::mutex mu_;
    SessionFault what_ = SessionFault::None;
    int at_ = 0;
    int configurations_ = 0;
    int claims_ = 0;
    bool fired_ = false;
    std::vector<size_t> starts_;
};

// ---------------------------------------------------------------------------------------------
// Steps

enum class Kind { Open, Configuration, Claim, RequestWrite, Reply, DataRead, Ack };

struct Step {
    Kind kind = Kind::Open;
    int session = 1;  // the session of the call the step belongs to, from 1
    int command = 0;  // the request under way (for session steps: the session's first request)
    Fault fault{};    // transfer steps only
    bool last_ack = false;
    std::string what;
};

// The camera could not be opened for the step's session (nor, where the slot was forgotten, for
// the sessions after it).
bool unopened(const Step* s) {
    return s != nullptr &&
           (s->kind == Kind::Open || s->kind == Kind::Configuration || s->kind == Kind::Claim);
}

// The request of `session` reached the camera.
bool reached(const Step* s, int session) {
    if (s == nullptr) {
        return true;
    }
    if (unopened(s)) {
        return s->session > session;
    }
    return s->session != session || s->kind != Kind::RequestWrite;
}

// The exchange of `session` was answered.
bool answered(const Step* s, int session) {
    if (s == nullptr) {
        return true;
    }
    return unopened(s) ? s->session > session : s->session != session;
}

bool is_data_command(int command) {
    return command == CMD_GET_LIVEVIEW_FRAME || command == CMD_GET_IMG_PACKAGE ||
           command == CMD_GET_LOG_FILE;
}

// The steps of a recorded conversation, each with the faults that make it fail: a stall and, where
// the wire allows another way to fail, a zero-length transfer, a reply too short to announce a
// length, a stream that stops short of its announcement or a wrong acknowledged count.
std::vector<Step> steps_of(const std::vector<sim::Transfer>& record,
                           const std::vector<size_t>& session_starts) {
    std::vector<Step> steps;
    std::vector<int> first_command(session_starts.size(), 0);
    int outs = 0, replies = 0, data_answers = 0, reads = 0, acks = 0, requests = 0, command = 0;
    size_t last_out = 0;
    enum class Phase { Idle, Reply, Data, PushName, PushChunk } phase = Phase::Idle;
    auto session_of = [&](int request) {
        int s = 0;
        for (size_t start : session_starts) {
            if (start < static_cast<size_t>(request)) {
                ++s;
            }
        }
        return s > 0 ? s : 1;
    };
    auto add = [&](Kind kind, const Fault& f, const std::string& what) {
        Step s;
        s.kind = kind;
        s.session = session_of(requests);
        s.command = command;
        s.fault = f;
        s.what = what + " (command " + std::to_string(command) + ", session " +
                 std::to_string(s.session) + ")";
        steps.push_back(s);
    };
    for (const sim::Transfer& t : record) {
        if (t.is_out()) {
            ++outs;
            last_out = t.asked;
            const bool pushing = phase == Phase::PushName || phase == Phase::PushChunk;
            if (!pushing) {
                const CmdBlock req = CmdBlock::decode(t.bytes.data());
                ++requests;
                command = req.command;
                const size_t s = static_cast<size_t>(session_of(requests));
                if (s <= first_command.size() && first_command[s - 1] == 0) {
                    first_command[s - 1] = command;
                }
                phase = command == CMD_SEND_FILE ? Phase::PushName : Phase::Reply;
            }
            const std::string which = !pushing                   ? "request write"
                                      : phase == Phase::PushName ? "name block write"
                                                                 : "chunk write";
            add(Kind::RequestWrite, Fault::request_write(XferStatus::Stall, outs),
                which + " " + std::to_string(outs) + " stalls");
            if (phase == Phase::PushName && pushing) {
                phase = Phase::PushChunk;
            }
            continue;
        }
        const std::string n = std::to_string(phase == Phase::Data ? reads + 1 : replies + 1);
        switch (phase) {
            case Phase::Reply: {
                ++replies;
                add(Kind::Reply, Fault::reply(XferStatus::Stall, replies),
                    "reply " + n + " stalls");
                add(Kind::Reply, Fault::reply_short(CMD_BLOCK_SIZE, replies),
                    "reply " + n + " is empty");
                phase = Phase::Idle;
                if (is_data_command(command)) {
                    ++data_answers;
                    add(Kind::Reply, Fault::reply_short(CMD_BLOCK_SIZE - 18, replies),
                        "reply " + n + " stops inside its length");
                    const int32_t total = get_le32s(t.bytes.data() + CMD_OFF_LENGTH);
                    add(Kind::DataRead, Fault::data_length(total + 1, data_answers),
                        "data reply " + n + " announces a byte it never sends");
                    phase = Phase::Data;
                }
                break;
            }
            case Phase::Data:
                ++reads;
                add(Kind::DataRead, Fault::data_read(XferStatus::Stall, reads),
                    "data read " + n + " stalls");
                add(Kind::DataRead, Fault::data_short(0, reads), "data read " + n + " is empty");
                break;
            case Phase::PushChunk: {
                ++acks;
                const std::string a = std::to_string(acks);
                add(Kind::Ack, Fault::ack_fail(XferStatus::Stall, acks),
                    "acknowledgement " + a + " stalls");
                add(Kind::Ack, Fault::ack_count(static_cast<int32_t>(last_out) - 1, acks),
                    "acknowledgement " + a + " counts a byte less");
                break;
            }
            case Phase::Idle:
            case Phase::PushName:
                ADD_FAILURE() << "an IN transfer the conversation does not explain";
                break;
        }
    }
    for (Step& s : steps) {
        s.last_ack = s.kind == Kind::Ack && s.fault.at == acks;
    }
    // Session steps first, then the transfers; an unplugged camera last, as it stays unplugged.
    std::vector<Step> all;
    for (size_t j = 1; j <= session_starts.size(); ++j) {
        for (Kind k : {Kind::Configuration, Kind::Claim}) {
            Step s;
            s.kind = k;
            s.session = static_cast<int>(j);
            s.command = first_command[j - 1];
            s.what = std::string(k == Kind::Claim ? "claim" : "configuration") +
                     " fails in session " + std::to_string(j);
            all.push_back(s);
        }
    }
    all.insert(all.end(), steps.begin(), steps.end());
    Step unplug;
    unplug.kind = Kind::Open;
    unplug.command = first_command.empty() ? 0 : first_command[0];
    unplug.what = "the camera is unplugged: open fails";
    all.push_back(unplug);
    return all;
}

// ---------------------------------------------------------------------------------------------
// The exports

// What a run gives the export and what it leaves behind for the check.
struct Env {
    MatrixCamera* cam = nullptr;
    std::string dir;       // download directory
    std::string log_path;  // where the camera log goes
    std::string fw_dir;    // holds fw.bin
    int value = kSentinel;
    int value2 = kSentinel;
    int slot0_rc = kSentinel;    // a call for slot 0 made before the target's
    std::vector<uint8_t> text;   // a 64-byte name field and its guard
    std::vector<uint8_t> bytes;  // a caller's data buffer and its guard
    std::vector<int> items;      // directory entries and their guard
    std::string log;             // what the call printed, where it was captured
    std::map<int, int> sets_before;
    size_t pushes_before = 0;

    int delta(int set_command) const {
        return cam->set_count(set_command) - sets_before.at(set_command);
    }
    char* name() { return reinterpret_cast<char*>(text.data()); }
};

struct ExportCase {
    std::string name;  // the export's name in CamelCase, without the prefix
    int sessions;      // sessions of a healthy call
    bool clears_slot;  // forgets the slot of a camera it cannot open
    std::function<void(MatrixCamera&)> prime;
    std::function<int(Env&)> call;
    // s is null for the healthy run.
    std::function<void(const Step* s, int rc, Env& e)> check;
};

// The result of a one-command export whose call failed at s.
int one_command_result(const Step* s) {
    if (s == nullptr) {
        return 0;
    }
    if (unopened(s)) {
        return -99;
    }
    return s->kind == Kind::RequestWrite ? -1 : -2;
}

// The name field holds `want` and its terminator, and nothing was written past its 64 bytes.
void expect_text(const Env& e, const char* want) {
    const char* got = reinterpret_cast<const char*>(e.text.data());
    const size_t len = strnlen(got, 64);
    EXPECT_LT(len, 64u) << "no terminator in the 64-byte name field";
    EXPECT_EQ(std::string(got, len), want);
    EXPECT_TRUE(all_canary(e.text, 64)) << "written past the 64-byte name field";
}

// A set command sent once by a hand-written export: its result is the exchange's.
ExportCase one_set(const char* name, int command, int (*call)()) {
    return {name,
            1,
            true,
            nullptr,
            [call](Env&) { return call(); },
            [command](const Step* s, int rc, Env& e) {
                EXPECT_EQ(rc, one_command_result(s));
                EXPECT_EQ(e.delta(command), reached(s, 1) ? 1 : 0);
            }};
}

// The case of an export the command table generates, from its row: the code it sends, the value
// (the row's fixed one, or the caller's), and its quirks. AlwaysZero: 0 whatever happened, the
// camera's record tells what did. SilentSlot0: a call for slot 0 first, which must send nothing
// (the step's fault stays armed for the call after it) and return 0.
ExportCase table_case(const rig::TableExport& t) {
    const CommandRow& row = *t.row;
    constexpr int kValue = 12;
    const bool always_zero = row.quirk == CmdQuirk::AlwaysZero;
    const bool silent_slot0 = row.quirk == CmdQuirk::SilentSlot0;
    ExportCase c{rig::camel_name(t.name), 1, true, nullptr, nullptr, nullptr};
    auto result = [always_zero](const Step* s) { return always_zero ? 0 : one_command_result(s); };
    switch (row.shape) {
        case CmdShape::SetFixed:
        case CmdShape::SetValue: {
            const int sent = row.shape == CmdShape::SetFixed ? row.fixed : kValue;
            c.call = [t, silent_slot0](Env& e) {
                auto send = [&t](int slot) {
                    return t.set_fixed != nullptr ? t.set_fixed(slot) : t.set_value(slot, kValue);
                };
                if (silent_slot0) {
                    e.slot0_rc = send(0);
                }
                return send(kTarget);
            };
            c.check = [code = row.code, sent, result, silent_slot0](const Step* s, int rc, Env& e) {
                EXPECT_EQ(rc, result(s));
                EXPECT_EQ(e.delta(code), reached(s, 1) ? 1 : 0);
                if (reached(s, 1)) {
                    const std::optional<sim::SetRecord> got = e.cam->last_set(code);
                    ASSERT_TRUE(got.has_value());
                    EXPECT_EQ(got->value, sent) << "the value sent";
                }
                if (silent_slot0) {
                    EXPECT_EQ(e.slot0_rc, 0) << "slot 0";
                }
            };
            break;
        }
        case CmdShape::GetNumber:
            c.prime = [code = row.code](MatrixCamera& cam) { cam.set_number(code, 4242); };
            c.call = [t](Env& e) { return t.get_number(kTarget, &e.value); };
            c.check = [result](const Step* s, int rc, Env& e) {
                EXPECT_EQ(rc, result(s));
                EXPECT_EQ(e.value, s == nullptr ? 4242 : kSentinel) << "a failed query wrote";
            };
            break;
        case CmdShape::GetString:
            // The row's own name as the answer, so an answer to another query shows.
            c.prime = [code = row.code, name = row.name](MatrixCamera& cam) {
                sim::Payload p{};
                std::memcpy(p.data(), name, std::strlen(name));
                cam.set_payload_answer(code, p);
            };
            c.call = [t](Env& e) { return t.get_string(kTarget, e.name()); };
            c.check = [result, name = row.name](const Step* s, int rc, Env& e) {
                EXPECT_EQ(rc, result(s));
                expect_text(e, s == nullptr ? name : "");
            };
            break;
        case CmdShape::Custom:
            ADD_FAILURE() << t.name << ": a hand-written export has no generated case";
            break;
    }
    return c;
}

// Results of the three package downloads, by where the call failed.
int package_result(const Step* s, int healthy) {
    if (s == nullptr) {
        return healthy;
    }
    return unopened(s) ? -1 : 0;
}

int file_result(const Step* s) {
    if (s == nullptr) {
        return static_cast<int>(package().size());
    }
    if (unopened(s)) {
        return -1;
    }
    return s->kind == Kind::RequestWrite ? -2 : -3;
}

void prime_package(MatrixCamera& c) {
    if (c.packages_left() == 0) {
        c.push_package(kImageName, image());
    }
}

std::vector<ExportCase> hand_written_cases();

// The generated exports' cases from the table's rows, then the hand-written ones.
const std::vector<ExportCase>& cases() {
    static const std::vector<ExportCase> table = [] {
        std::vector<ExportCase> all;
        for (const rig::TableExport& t : rig::table_exports()) {
            all.push_back(table_case(t));
        }
        const std::vector<ExportCase> by_hand = hand_written_cases();
        all.insert(all.end(), by_hand.begin(), by_hand.end());
        return all;
    }();
    return table;
}

// The exports the table does not generate.
std::vector<ExportCase> hand_written_cases() {
    return {
        // Control
        one_set("SetCleanImgAll", CMD_SET_CLEAN_IMG,
                [] { return usb_cam_set_clean_img_all(kTarget); }),
        one_set("SetCleanImg", CMD_SET_CLEAN_IMG,
                [] { return usb_cam_set_clean_img(kTarget, 12); }),
        one_set("SetCleanImgIdxCnt", CMD_SET_CLEAN_IMG,
                [] { return usb_cam_set_clean_img_idx_cnt(kTarget, 5, 3); }),
        // The second value is sent whatever became of the first, unless the slot is gone.
        {"SetExposureParam", 2, true, nullptr,
         [](Env&) { return usb_cam_set_exposure_param(kTarget, 11, 22); },
         [](const Step* s, int rc, Env& e) {
             EXPECT_EQ(rc, 0);
             EXPECT_EQ(e.delta(CMD_SET_EXPOSURE_1), reached(s, 1) ? 1 : 0);
             EXPECT_EQ(e.delta(CMD_SET_EXPOSURE_2), reached(s, 2) ? 1 : 0);
         }},
        // Only the second exchange decides the result.
        {"SetPrepareImg", 2, true, nullptr,
         [](Env&) { return usb_cam_set_prepare_img(kTarget, 7, 513, -1); },
         [](const Step* s, int rc, Env& e) {
             const bool first_only = s != nullptr && s->session == 1 && !unopened(s);
             EXPECT_EQ(rc, first_only ? 0 : one_command_result(s));
             EXPECT_EQ(e.delta(CMD_SET_PREPARE_IMG_PRE), reached(s, 1) ? 1 : 0);
             EXPECT_EQ(e.delta(CMD_SET_PREPARE_IMG), reached(s, 2) ? 1 : 0);
         }},

        // Status. Each output keeps its value exactly when its own exchange failed.
        {"GetExposureParam", 2, true,
         [](MatrixCamera& c) {
             c.set_number(CMD_GET_EXPOSURE_1, 31);
             c.set_number(CMD_GET_EXPOSURE_2, 32);
         },
         [](Env& e) { return usb_cam_get_exposure_param(kTarget, &e.value, &e.value2); },
         [](const Step* s, int rc, Env& e) {
             EXPECT_EQ(rc, 0);
             EXPECT_EQ(e.value, answered(s, 1) ? 31 : kSentinel);
             EXPECT_EQ(e.value2, answered(s, 2) ? 32 : kSentinel);
         }},

        // Images
        {"GetImgPackage", 1, false, prime_package,
         [](Env& e) {
             e.bytes.assign(package().size() + kGuard, kCanary);
             return usb_cam_get_img_package(kTarget, e.bytes.data());
         },
         [](const Step* s, int rc, Env& e) {
             EXPECT_EQ(rc, package_result(s, static_cast<int>(image().size())));
             if (s == nullptr) {
                 EXPECT_TRUE(std::equal(package().begin(), package().end(), e.bytes.begin()));
             }
             if (unopened(s)) {
                 EXPECT_TRUE(all_canary(e.bytes)) << "written without a camera";
             }
             EXPECT_TRUE(all_canary(e.bytes, package().size())) << "written past the stream";
         }},
        {"GetImgData", 1, false, prime_package,
         [](Env& e) {
             e.bytes.assign(image().size() + kGuard, kCanary);
             return usb_cam_get_img_data(kTarget, e.bytes.data(), &e.value, e.name());
         },
         [](const Step* s, int rc, Env& e) {
             const int size = static_cast<int>(image().size());
             EXPECT_EQ(rc, package_result(s, size));
             if (s == nullptr) {
                 EXPECT_TRUE(std::equal(image().begin(), image().end(), e.bytes.begin()));
                 EXPECT_EQ(e.value, size);
                 expect_text(e, "100-0001.JPG");
             } else if (unopened(s)) {
                 EXPECT_EQ(e.value, kSentinel);
                 EXPECT_TRUE(all_canary(e.text));
             } else {
                 EXPECT_EQ(e.value, 0);
                 expect_text(e, "");
             }
             if (s != nullptr) {
                 EXPECT_TRUE(all_canary(e.bytes)) << "image bytes copied from a failed download";
             }
             EXPECT_TRUE(all_canary(e.bytes, image().size())) << "written past the image";
         }},
        {"GetImgFile", 1, false, prime_package,
         [](Env& e) { return usb_cam_get_img_file(kTarget, e.dir.c_str(), e.name()); },
         [](const Step* s, int rc, Env& e) {
             EXPECT_EQ(rc, file_result(s));
             if (s == nullptr) {
                 EXPECT_EQ(rig::read_file(e.dir + "/100IMAGE/PIC_0001.JPG"), image());
                 expect_text(e, "PIC_0001.JPG");
                 return;
             }
             EXPECT_EQ(files_under(e.dir), std::vector<std::string>{})
                 << "a failed download left a file";
             if (unopened(s)) {
                 EXPECT_TRUE(all_canary(e.text));
             } else {
                 expect_text(e, "");
             }
         }},
        {"GetLogFile", 1, false, [](MatrixCamera& c) { c.set_log(camera_log()); },
         [](Env& e) { return usb_cam_get_log_file(kTarget, e.log_path.c_str()); },
         [](const Step* s, int rc, Env& e) {
             EXPECT_EQ(rc, s == nullptr ? 0 : unopened(s) ? -1 : -4);
             if (s == nullptr) {
                 EXPECT_EQ(rig::read_file(e.log_path), camera_log());
             } else {
                 EXPECT_FALSE(rig::file_exists(e.log_path)) << "a failed transfer left a log";
             }
         }},
        // Version, count, then pages 0, 1 and 2. The version's own exchange is not checked: a
        // failed one passes the version test, and the listing goes on.
        {"GetImgDirInfo", 5, true, [](MatrixCamera& c) { c.set_dir_entries(dir_entries()); },
         [](Env& e) {
             e.items.assign(kDirEntries + 8, kSentinel);
             return usb_cam_get_img_dir_info(kTarget, &e.value, e.items.data());
         },
         [](const Step* s, int rc, Env& e) {
             int listed = kDirEntries;  // entries that arrived
             if (s != nullptr && (s->session >= 2 || unopened(s))) {
                 listed = s->session >= 3 ? (s->session - 3) * 10 : 0;
             }
             EXPECT_EQ(rc, listed == kDirEntries ? 0 : -1);
             EXPECT_EQ(e.value, listed);
             const std::vector<int> want = sorted_entries(listed);
             EXPECT_TRUE(std::equal(want.begin(), want.end(), e.items.begin()));
             for (size_t i = static_cast<size_t>(listed); i < e.items.size(); ++i) {
                 EXPECT_EQ(e.items[i], kSentinel) << "entry " << i << " never arrived";
             }
         }},

        // Live view: no frame is a result of 0 with length 0 and nothing copied.
        {"GetLiveviewFrame", 1, false, [](MatrixCamera& c) { c.set_liveview_pattern(160, 120); },
         [](Env& e) {
             e.bytes.assign(kBmpRoom + kGuard, kCanary);
             return usb_cam_get_liveview_frame(kTarget, e.bytes.data(), &e.value);
         },
         [](const Step* s, int rc, Env& e) {
             EXPECT_EQ(rc, 0);
             if (s == nullptr) {
                 ASSERT_EQ(e.value, 54 + 160 * 120 * 3);
                 EXPECT_EQ(e.bytes[0], 'B');
                 EXPECT_EQ(e.bytes[1], 'M');
                 EXPECT_TRUE(all_canary(e.bytes, static_cast<size_t>(e.value)));
             } else {
                 EXPECT_EQ(e.value, 0);
                 EXPECT_TRUE(all_canary(e.bytes)) << "a BMP copied from a failed transfer";
             }
         }},

        // Firmware. Model, function number, version: a camera that did not answer gets no verdict.
        {"CheckUpgrade", 3, true, nullptr,
         [](Env& e) {
             char name[] = "fw.bin";
             return usb_cam_check_upgrade(kTarget, e.fw_dir.c_str(), name);
         },
         [](const Step* s, int rc, Env&) { EXPECT_EQ(rc, s == nullptr ? 1 : 0); }},
        // Header, name block, three chunks each acknowledged. The result only says the camera was
        // opened; the log and the camera's own record tell whether the file arrived.
        {"SystemUpgrade", 1, false, nullptr,
         [](Env& e) {
             char name[] = "fw.bin";
             usb_cam_set_debug_level(2);
             int rc = 0;
             e.log = rig::capture_stdout(
                 [&] { rc = usb_cam_system_upgrade(kTarget, e.fw_dir.c_str(), name); });
             usb_cam_set_debug_level(0);
             return rc;
         },
         [](const Step* s, int rc, Env& e) {
             EXPECT_EQ(rc, unopened(s) ? -1 : 0);
             const std::vector<sim::FilePush> pushes = e.cam->pushes();
             if (s == nullptr) {
                 ASSERT_EQ(pushes.size(), e.pushes_before + 1);
                 EXPECT_TRUE(pushes.back().complete);
                 EXPECT_EQ(pushes.back().name, "fw.bin");
                 EXPECT_EQ(pushes.back().data, firmware());
                 EXPECT_NE(e.log.find("send done: 100%\n"), std::string::npos) << e.log;
                 return;
             }
             EXPECT_EQ(e.log.find("send done: 100%"), std::string::npos)
                 << "a stopped push reported complete:\n"
                 << e.log;
             if (unopened(s) || (s->kind == Kind::RequestWrite && s->fault.at == 1)) {
                 EXPECT_EQ(pushes.size(), e.pushes_before) << "the camera heard of a push";
             } else if (!s->last_ack) {
                 ASSERT_EQ(pushes.size(), e.pushes_before + 1);
                 EXPECT_FALSE(pushes.back().complete && pushes.back().data == firmware());
             }
         }},

        // The scan: the target stores 4, the bystander 2. A camera that cannot be opened gets no
        // slot; one whose number did not arrive is renumbered to the lowest free slot; a clock
        // that did not arrive changes nothing.
        {"ScanDevices", 1, false, [](MatrixCamera& c) { c.set_slot_number(4); },
         [](Env& e) {
             e.items.assign(5 + 3, kSentinel);
             return usb_cam_scan_devices(e.items.data());
         },
         [](const Step* s, int rc, Env& e) {
             std::vector<int> want = {2, 4, 0, 0, 0};
             if (unopened(s)) {
                 want = {2, 0, 0, 0, 0};
             } else if (s != nullptr && s->command == CMD_GET_SN) {
                 want = {1, 2, 0, 0, 0};
             }
             EXPECT_EQ(rc, want[1] == 0 ? 1 : 2);
             EXPECT_EQ(std::vector<int>(e.items.begin(), e.items.begin() + 5), want);
             EXPECT_EQ(std::vector<int>(e.items.begin() + 5, e.items.end()),
                       std::vector<int>(3, kSentinel));
             if (!unopened(s)) {
                 EXPECT_EQ(e.cam->slot_number(), want[0] == 1 ? 1 : 4);
             }
         }},
    };
}

// ---------------------------------------------------------------------------------------------
// The matrix

class FaultMatrix : public rig::Rig, public ::testing::WithParamInterface<size_t> {
  protected:
    void SetUp() override {
        target_.set_slot_number(kTarget);
        bystander_.set_slot_number(kBystander);
        bus_->add(target_);
        bus_->add(bystander_);
        start();
        ASSERT_EQ(usb_cam_scan_devices(nullptr), 2);
        rig::write_file(fw_dir_.path() + "/fw.bin", firmware());
        log_dir_ = std::make_unique<rig::TempDir>();
        restore(2);
    }

    // Runs the export once, with outputs preset to sentinels.
    int run(const ExportCase& c, Env& e) {
        e = Env{};
        e.cam = &target_;
        e.dir = dir_.path();
        e.log_path = log_dir_->file("camera.log");
        e.fw_dir = fw_dir_.path();
        e.text.assign(64 + kGuard, kCanary);
        for (int code = 1; code <= highest_set_code(); ++code) {
            e.sets_before[code] = target_.set_count(code);
        }
        e.pushes_before = target_.pushes().size();
        if (c.prime) {
            c.prime(target_);
        }
        return c.call(e);
    }

    void arm(const Step& s) {
        switch (s.kind) {
            case Kind::Open:
                bus_->unplug(target_);
                plugged_ = false;
                break;
            case Kind::Configuration:
                target_.fail_session(MatrixCamera::SessionFault::Configuration, s.session);
                break;
            case Kind::Claim:
                target_.fail_session(MatrixCamera::SessionFault::Claim, s.session);
                break;
            default:
                target_.inject(s.fault);
                break;
        }
    }

    void expect_fired(const Step& s) {
        if (s.kind == Kind::Configuration || s.kind == Kind::Claim) {
            EXPECT_TRUE(target_.session_fault_fired()) << "the step was never reached";
        } else if (s.kind != Kind::Open) {
            EXPECT_EQ(target_.armed_faults(), 0u) << "the step was never reached";
        }
    }

    // A call for another camera from another thread completes: nothing left the lock held.
    void expect_lock_free() {
        auto other = std::async(std::launch::async, [] { return usb_cam_set_capture(kBystander); });
        if (other.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            std::fprintf(stderr, "the library lock is still held after the call\n");
            std::abort();  // the waiting thread can never be joined
        }
        EXPECT_EQ(other.get(), 0);
    }

    // Every handle the library opened is closed and no interface is left claimed.
    void expect_released() {
        settle();
        for (const sim::VirtualCamera* c : {static_cast<sim::VirtualCamera*>(&target_),
                                            static_cast<sim::VirtualCamera*>(&bystander_)}) {
            const sim::Counters n = c->counters();
            EXPECT_EQ(n.opens, n.closes) << "a handle was left open";
            EXPECT_EQ(n.current_claims, 0) << "an interface was left claimed";
        }
    }

    // Back to a healthy camera in its slot, with fresh records.
    void restore(int cameras) {
        target_.clear_faults();
        target_.fail_session(MatrixCamera::SessionFault::None, 0);
        target_.set_slot_number(kTarget);
        ASSERT_EQ(usb_cam_scan_devices(nullptr), cameras);
        settle();
        target_.clear_record();
        bystander_.clear_record();
        target_.forget_sessions();
        empty_dir(dir_.path());
        std::remove(log_dir_->file("camera.log").c_str());
    }

    MatrixCamera target_;
    sim::VirtualCamera bystander_;
    bool plugged_ = true;
    rig::TempDir dir_;
    rig::TempDir fw_dir_;
    std::unique_ptr<rig::TempDir> log_dir_;
};

TEST_P(FaultMatrix, EveryStepFailsWithItsCodeAndLeavesNothingBehind) {
    const ExportCase& c = cases()[GetParam()];
    Env e;

    // The healthy call, recorded.
    int rc = run(c, e);
    {
        SCOPED_TRACE("healthy call");
        c.check(nullptr, rc, e);
        expect_released();
        EXPECT_EQ(target_.counters().opens, c.sessions);
    }
    const std::vector<Step> steps = steps_of(target_.transfers(), target_.session_starts());
    ASSERT_GT(steps.size(), 3u);
    restore(2);

    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        arm(s);
        rc = run(c, e);
        expect_fired(s);
        c.check(&s, rc, e);
        if (c.clears_slot && unopened(&s)) {
            EXPECT_FALSE(LibraryTestAccess::slot_known(kTarget))
                << "the slot of a camera that failed stays";
        } else if (std::string(c.name) != "ScanDevices") {
            EXPECT_TRUE(LibraryTestAccess::slot_known(kTarget)) << "the slot was forgotten";
        }
        expect_lock_free();
        expect_released();
        restore(plugged_ ? 2 : 1);
        if (HasFatalFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Exports, FaultMatrix, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return cases()[info.param].name;
                         });

// Every export the command table names has its case in the matrix, under its own name.
TEST(FaultMatrixCases, EveryExportOfTheCommandTableHasACase) {
    std::vector<std::string> names;
    for (const ExportCase& c : cases()) {
        names.push_back(c.name);
    }
    for (const std::string& fn : rig::every_table_export()) {
        EXPECT_NE(std::find(names.begin(), names.end(), rig::camel_name(fn)), names.end())
            << fn << " has no case in the fault matrix";
    }
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
        << "two cases share a name";
}

}  // namespace
