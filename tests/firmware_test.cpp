// The firmware exports against virtual cameras: the upgrade check (header, the camera's three
// answers, the variant and plain rules, the version order) and the file push (header block, name
// block, acknowledged chunks, progress lines, every stop).
//
// The faults hunted: a verdict given for a camera that did not answer or a file that was not
// read; a version query made where the rules already refused; the variant rule matched by prefix
// or falling through to the plain rule; a signed or numeric version order; a push header with a
// wrong count or size; a camera folder prefix completed by the separator the library appended; a
// chunk sent before the previous one was acknowledged, or after a stop; an acknowledgement that
// delivered nothing taken for a good one; progress arithmetic off by one or dividing by zero; a
// stopped or shrunken transfer reported as "100%"; a path or name cut instead of refused; a file
// the header cannot announce sent anyway; a session left open or a slot cleared that must stay.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/cmd_block.h"
#include "core/test_access.h"
#include "support/case_name.h"
#include "support/fixture.h"
#include "support/name_block_cases.h"
#include "support/wire.h"

namespace {

using namespace usb_cam;
using rig::capture_stdout;
using rig::ins;
using rig::le32;
using rig::outs;
using rig::pattern;
using rig::wire;
using sim::Fault;
using sim::XferStatus;

constexpr size_t kChunk = 16384;
constexpr size_t kPathMax = 255;  // characters of a composed host path

std::vector<int> commands(const sim::VirtualCamera& cam) {
    std::vector<int> r;
    for (const CmdBlock& b : cam.requests()) {
        r.push_back(b.command);
    }
    return r;
}

// The 128-byte name block the camera should receive for `name`.
std::vector<uint8_t> name_block(const std::string& name) {
    std::vector<uint8_t> b(name.begin(), name.end());
    b.resize(128, 0);
    return b;
}

char* c_str(std::string& s) {
    return s.data();
}

// ---------------------------------------------------------------------------------------------
// Upgrade check

// A firmware file's first bytes: func_num at 16, model at 20, version at 84, all in 1220 bytes.
std::vector<uint8_t> firmware(int32_t func_num, const std::string& model,
                              const std::string& version) {
    std::vector<uint8_t> b(USB_CAM_FW_HEADER_SIZE, 0);
    const auto f = le32(static_cast<uint32_t>(func_num));
    std::copy(f.begin(), f.end(), b.begin() + 16);
    std::memcpy(b.data() + 20, model.data(), std::min<size_t>(model.size(), 64));
    std::memcpy(b.data() + 84, version.data(), std::min<size_t>(version.size(), 64));
    return b;
}

class Check : public rig::OneCamera {
  protected:
    void camera(const std::string& model, int32_t func, const std::string& version) {
        c().set_model(model);
        c().set_number(CMD_GET_CAM_TYPE, func);
        c().set_version(version);
    }
    // Writes the firmware to dir/fw.bin and runs the check at level 2 on slot 1.
    int check(const std::vector<uint8_t>& fw, std::string* log, int slot = 1) {
        rig::write_file(dir_.file("fw.bin"), fw);
        std::string d = dir_.path();
        std::string n = "fw.bin";
        usb_cam_set_debug_level(2);
        int rc = 99;
        *log = capture_stdout([&] { rc = usb_cam_check_upgrade(slot, c_str(d), c_str(n)); });
        settle();
        return rc;
    }
    rig::TempDir dir_;
};

struct VerdictCase {
    const char* what;
    const char* cam_model;
    int32_t cam_func;
    const char* cam_version;
    int32_t fw_func;
    const char* fw_model;
    const char* fw_version;
    int result;
    const char* log;
    bool version_asked;
};
PRINTS_AS_WHAT(VerdictCase)

const VerdictCase kVerdicts[] = {
    // Variant rule: whole-string equality with the identifier and the function number decide;
    // the model and func_num are never consulted on that path.
    {"q71m04 refused on function 0", "VKM84-A", 0, "V1.0", 7, "q71m04", "V2.0", 0, "", false},
    {"q71m04 on function 1 versions decide", "VKM84-A", 1, "V1.0", 7, "q71m04", "V2.0", 1,
     "upgrade!\n", true},
    {"q71m09 refused on function 1", "VKM84", 1, "V1.0", 0, "q71m09", "V2.0", 0, "", false},
    {"q71m09 on function 0 versions decide", "VKM84", 0, "V2.0", 0, "q71m09", "V1.0", -1,
     "degrade!\n", true},
    {"other firmware on a variant camera", "VKM84Z", 3, "V1.0", 9, "OTHER", "V1.0", 0,
     "version same!\n", true},
    {"variant identifier compared whole", "VKM84", 0, "V1.0", 0, "q71m04x", "V1.1", 1, "upgrade!\n",
     true},
    // Plain rule: the camera model begins with fw_model, then the function numbers agree.
    {"camera model begins with fw model", "X100-PRO", 2, "V1.0", 2, "X100", "V1.0.1", 1,
     "upgrade!\n", true},
    {"fw model longer than camera model", "X100", 2, "V1.0", 2, "X100-PRO", "V9", 0,
     "fw model[X100-PRO] != cam model[X100]\n", false},
    {"different model", "Y100", 2, "V1.0", 2, "X100", "V9", 0,
     "fw model[X100] != cam model[Y100]\n", false},
    {"function numbers differ", "X100", 2, "V1.0", 3, "X100", "V9", 0, "func num not same!\n",
     false},
    {"empty fw model suits every camera", "Y7", 0, "V1.0", 0, "", "V0.9", -1, "degrade!\n", true},
    {"VKM8 is judged by the plain rule", "VKM8", 0, "V1", 0, "q71m04", "V2", 0,
     "fw model[q71m04] != cam model[VKM8]\n", false},
    // The version order: by character, bytes unsigned, the shorter string smaller.
    {"versions by character not number", "X100", 2, "V9", 2, "X100", "V10", -1, "degrade!\n", true},
    {"versions by unsigned byte", "X100", 2, "Vz", 2, "X100", "V\xE9", 1, "upgrade!\n", true},
    {"longer version is greater", "X100", 2, "V1.2", 2, "X100", "V1.2.1", 1, "upgrade!\n", true},
    {"same version", "X100", 2, "V1.2", 2, "X100", "V1.2", 0, "version same!\n", true},
};

class CheckVerdict : public Check, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(CheckVerdict, RulesVersionsSessionsAndLog) {
    const VerdictCase& v = GetParam();
    camera(v.cam_model, v.cam_func, v.cam_version);
    std::string log;
    EXPECT_EQ(check(firmware(v.fw_func, v.fw_model, v.fw_version), &log), v.result);
    EXPECT_EQ(log, v.log);
    // Model and function number always, in that order; the version only when the rules let the
    // check go on. One session each, every request carrying 0.
    const std::vector<int> want =
        v.version_asked ? std::vector<int>{CMD_GET_MODEL, CMD_GET_CAM_TYPE, CMD_GET_DEV_VER}
                        : std::vector<int>{CMD_GET_MODEL, CMD_GET_CAM_TYPE};
    EXPECT_EQ(commands(c()), want);
    for (const CmdBlock& b : c().requests()) {
        EXPECT_EQ(b.direction, CMD_DIR_GET);
        EXPECT_EQ(b.value, 0);
    }
    const sim::Counters n = c().counters();
    EXPECT_EQ(n.opens, static_cast<int>(want.size()));
    EXPECT_EQ(n.closes, n.opens);
    EXPECT_EQ(n.current_claims, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, CheckVerdict, ::testing::ValuesIn(kVerdicts), rig::NamedByWhat());

TEST_F(Check, VersionsEqualInTheirSixtyFourBytesAreTheSame) {
    // Both versions fill their field without a zero; what lies beyond the field differs.
    std::vector<uint8_t> fw = firmware(2, "X100", std::string(64, 'v'));
    fw[148] = 'Z';
    sim::Payload answer;
    answer.fill('v');
    c().set_model("X100");
    c().set_number(CMD_GET_CAM_TYPE, 2);
    c().set_payload_answer(CMD_GET_DEV_VER, answer);
    std::string log;
    EXPECT_EQ(check(fw, &log), 0);
    EXPECT_EQ(log, "version same!\n");
    answer[63] = 'w';  // the last byte of the field still counts
    c().set_payload_answer(CMD_GET_DEV_VER, answer);
    EXPECT_EQ(check(fw, &log), -1);
    EXPECT_EQ(log, "degrade!\n");
}

TEST_F(Check, CameraModelWithoutZeroIsLoggedInsideItsField) {
    sim::Payload answer;
    answer.fill('M');
    c().set_payload_answer(CMD_GET_MODEL, answer);
    std::string log;
    EXPECT_EQ(check(firmware(1, "N", "V2"), &log), 0);
    EXPECT_EQ(log, "fw model[N] != cam model[" + std::string(64, 'M') + "]\n");
}

struct ShortFileCase {
    const char* what;
    size_t keep;  // bytes of the header the file holds
    int32_t cam_func;
    int result;
    const char* log;
};
PRINTS_AS_WHAT(ShortFileCase)

class CheckShortFile : public Check, public ::testing::WithParamInterface<ShortFileCase> {};

TEST_P(CheckShortFile, MissingBytesReadAsZero) {
    const ShortFileCase& s = GetParam();
    camera("X100", s.cam_func, "V1.0.0");
    // func_num 0x00010002: a file cut after byte 17 keeps only its low half, 2.
    std::vector<uint8_t> fw = firmware(0x00010002, "X100", "V2.5");
    fw[86] = 0;  // version "V2"
    std::fill(fw.begin() + 87, fw.end(), 0xEE);
    fw.resize(s.keep);
    // A null directory: the name is the whole path.
    const std::string path = dir_.file("short.bin");
    rig::write_file(path, fw);
    std::string name = path;
    usb_cam_set_debug_level(2);
    int rc = 99;
    const std::string log =
        capture_stdout([&] { rc = usb_cam_check_upgrade(1, nullptr, c_str(name)); });
    EXPECT_EQ(rc, s.result);
    EXPECT_EQ(log, s.log);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckShortFile,
    ::testing::Values(
        // Model and version present, the rest of the header missing: a full verdict.
        ShortFileCase{"ends_after_the_version", 87, 0x00010002, 1, "upgrade!\n"},
        // func_num half there, no model, no version: the empty model suits, the function
        // numbers agree only if the missing half reads as zero, the empty version is older.
        ShortFileCase{"ends_inside_func_num", 18, 2, -1, "degrade!\n"},
        ShortFileCase{"empty_file", 0, 2, 0, "func num not same!\n"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Check, FirmwareFileThatCannotBeOpenedIsUnsuitable) {
    // An unopened file would read as an all-zero header, which on this camera (function number
    // 0, a version) is a "degrade": the file is no firmware for it, and the camera is not asked.
    camera("X100", 0, "V1.0.0");
    std::string d = dir_.path();
    for (std::string n : {"missing.bin", "no/such/dir/fw.bin"}) {
        usb_cam_set_debug_level(2);
        int rc = 99;
        const std::string log =
            capture_stdout([&] { rc = usb_cam_check_upgrade(1, c_str(d), c_str(n)); });
        EXPECT_EQ(rc, 0) << n;
        EXPECT_EQ(log, "") << n;
    }
    EXPECT_TRUE(c().requests().empty());
}

TEST_F(Check, NullNameAndOverlongPathAreRefusedUnread) {
    camera("X100", 0, "V1.0.0");
    // A cut path would name this file, whose all-zero header says "degrade" on this camera.
    std::string d = dir_.path();
    const std::string name(kPathMax - d.size(), 'n');  // d + '/' + name: 256 characters
    rig::write_file(d + "/" + name.substr(0, name.size() - 1), {});
    std::string n = name;
    EXPECT_EQ(usb_cam_check_upgrade(1, c_str(d), nullptr), 0);
    EXPECT_EQ(usb_cam_check_upgrade(1, nullptr, nullptr), 0);
    EXPECT_EQ(usb_cam_check_upgrade(1, c_str(d), c_str(n)), 0);
    EXPECT_TRUE(c().requests().empty());
    // One character less fits, and is judged.
    n.pop_back();
    EXPECT_EQ(usb_cam_check_upgrade(1, c_str(d), c_str(n)), -1);
}

struct UnreachableCase {
    const char* what;
    std::function<void(rig::Rig&, sim::VirtualCamera&)> arm;
    int32_t cam_func;
    std::vector<int> asked;
    const char* log;
};
PRINTS_AS_WHAT(UnreachableCase)

class CheckUnreachable : public Check, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(CheckUnreachable, FailedQueryGivesNoVerdict) {
    // Firmware for every model, function number 0, version "V9". A query that failed leaves its
    // value as initialised (empty model, function number 0, empty version); were that taken as
    // the camera's answer, each case below would come out 1 or -1.
    const UnreachableCase& u = GetParam();
    camera("X100", u.cam_func, "Z9");
    u.arm(*this, c());
    std::string log;
    EXPECT_EQ(check(firmware(0, "", "V9"), &log), 0);
    EXPECT_EQ(log, u.log);
    EXPECT_EQ(commands(c()), u.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckUnreachable,
    ::testing::Values(
        UnreachableCase{
            "model_reply_fails",
            [](rig::Rig&, sim::VirtualCamera& c) { c.inject(Fault::reply(XferStatus::Stall, 1)); },
            0,
            {CMD_GET_MODEL, CMD_GET_CAM_TYPE},
            "libusb_bulk_transfer recv error: -9\nRecv failed\n"},
        UnreachableCase{"model_request_fails",
                        [](rig::Rig&, sim::VirtualCamera& c) {
                            c.inject(Fault::request_write(XferStatus::IoError, 1));
                        },
                        0,
                        {CMD_GET_CAM_TYPE},  // the failed request never reached the camera

                        "libusb_bulk_transfer send error: -1\nSend failed\n"},
        // The camera's real number 5 differs from the firmware's; the initial 0 would agree.
        UnreachableCase{
            "function_number_reply_fails",
            [](rig::Rig&, sim::VirtualCamera& c) { c.inject(Fault::reply(XferStatus::Stall, 2)); },
            5,
            {CMD_GET_MODEL, CMD_GET_CAM_TYPE},
            "libusb_bulk_transfer recv error: -9\nRecv failed\n"},
        UnreachableCase{
            "version_reply_fails",
            [](rig::Rig&, sim::VirtualCamera& c) { c.inject(Fault::reply(XferStatus::Stall, 3)); },
            0,
            {CMD_GET_MODEL, CMD_GET_CAM_TYPE, CMD_GET_DEV_VER},
            "libusb_bulk_transfer recv error: -9\nRecv failed\n"},
        UnreachableCase{
            "version_reply_empty",
            [](rig::Rig&, sim::VirtualCamera& c) { c.inject(Fault::reply_short(88, 3)); },
            0,
            {CMD_GET_MODEL, CMD_GET_CAM_TYPE, CMD_GET_DEV_VER},
            "libusb_bulk_transfer recv error: 0\nRecv failed\n"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Check, UnpluggedCameraGivesNoVerdictAndLosesItsSlot) {
    bus_->unplug(c());
    std::string log;
    // With nothing answered the all-initial values would make "V9" an upgrade.
    EXPECT_EQ(check(firmware(0, "", "V9"), &log), 0);
    EXPECT_EQ(log, "libusb_open fail, return (-4)\n");  // the second query finds the slot empty
    EXPECT_FALSE(LibraryTestAccess::slot_known(1));
    // A slot never filled, and numbers that name no slot.
    for (int slot : {2, 0, 6}) {
        EXPECT_EQ(check(firmware(0, "", "V9"), &log, slot), 0) << slot;
        EXPECT_EQ(log, "") << slot;
    }
}

// ---------------------------------------------------------------------------------------------
// File push

// Splits a log into its messages (each ends in "\n" or "\r").
std::vector<std::string> messages(const std::string& out) {
    std::vector<std::string> r;
    std::string cur;
    for (char ch : out) {
        cur += ch;
        if (ch == '\n' || ch == '\r') {
            r.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) {
        r.push_back(cur);
    }
    return r;
}

bool starts(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The log without the three opening lines and the progress lines: what went wrong, and the
// closing line.
std::string events(const std::string& out) {
    std::string r;
    for (const std::string& m : messages(out)) {
        if (!starts(m, "usb_bulk_send_file ") && !starts(m, "file_size = ") &&
            !starts(m, "transfer_cnt = ") && !starts(m, "sent - ")) {
            r += m;
        }
    }
    return r;
}

std::vector<int> progress(const std::string& out) {
    std::vector<int> r;
    for (const std::string& m : messages(out)) {
        int pct = -1;
        char tail = 0;
        if (starts(m, "sent - ") && std::sscanf(m.c_str(), "sent - %d%%%c", &pct, &tail) == 2) {
            EXPECT_EQ(tail, '\r') << "a progress line ends in a carriage return";
            r.push_back(pct);
        }
    }
    return r;
}

class Push : public rig::OneCamera {
  protected:
    // Pushes dir/name at level 2; returns the export's result and stores the log.
    int push(const char* dir, const std::string& name, std::string* log, int slot = 1) {
        std::string d = dir != nullptr ? dir : "";
        std::string n = name;
        usb_cam_set_debug_level(2);
        int rc = 99;
        *log = capture_stdout([&] {
            rc = usb_cam_system_upgrade(slot, dir != nullptr ? c_str(d) : nullptr, c_str(n));
        });
        settle();
        return rc;
    }
    // Writes `bytes` to the temporary directory as fw.bin and pushes it.
    int push_file(const std::vector<uint8_t>& bytes, std::string* log) {
        rig::write_file(dir_.file("fw.bin"), bytes);
        return push(dir_.path().c_str(), "fw.bin", log);
    }
    void expect_session_closed() {
        const sim::Counters n = c().counters();
        EXPECT_EQ(n.opens, 1);
        EXPECT_EQ(n.closes, 1);
        EXPECT_EQ(n.current_claims, 0);
    }
    rig::TempDir dir_;
};

struct SizeCase {
    const char* what;
    size_t size;
    int chunks;
    // What the progress lines read: how many, the first and the last.
    int lines;
    int first;
    int last;
};
PRINTS_AS_WHAT(SizeCase)

class PushSize : public Push, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PushSize, HeaderNameChunksAcknowledgementsAndProgress) {
    const SizeCase& s = GetParam();
    const std::vector<uint8_t> file = pattern(s.size);
    std::string log;
    ASSERT_EQ(push_file(file, &log), 0);

    // The wire: header, name block, then chunk / acknowledgement pairs, and nothing else.
    const auto o = outs(c());
    ASSERT_EQ(o.size(), 2u + s.chunks);
    EXPECT_EQ(o[0].bytes, wire(0x123, 21, s.chunks, static_cast<uint32_t>(s.size)));
    EXPECT_EQ(o[1].bytes, name_block("fw.bin"));
    std::vector<size_t> sizes;
    for (size_t i = 2; i < o.size(); ++i) {
        sizes.push_back(o[i].bytes.size());
    }
    std::vector<size_t> want_sizes(s.chunks, kChunk);
    if (s.chunks > 0 && s.size % kChunk != 0) {
        want_sizes.back() = s.size % kChunk;
    }
    EXPECT_EQ(sizes, want_sizes);
    const auto i = ins(c());
    ASSERT_EQ(i.size(), static_cast<size_t>(s.chunks));
    for (const auto& t : i) {
        EXPECT_EQ(t.asked, 88u);
    }
    const auto transfers = c().transfers();
    for (size_t k = 2; k + 1 < transfers.size(); k += 2) {
        ASSERT_TRUE(transfers[k].is_out()) << "a chunk goes out only after the last was answered";
        ASSERT_FALSE(transfers[k + 1].is_out());
    }

    // What the camera stored.
    const auto pushes = c().pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].name, "fw.bin");
    EXPECT_EQ(pushes[0].announced_size, static_cast<int32_t>(s.size));
    EXPECT_EQ(pushes[0].chunk_count, s.chunks);
    EXPECT_TRUE(pushes[0].complete);
    EXPECT_TRUE(pushes[0].data == file);

    // The log: opening lines, one progress line per step of acknowledged chunks, "100%".
    char head[160];
    std::snprintf(head, sizeof(head),
                  "usb_bulk_send_file %s\nfile_size = 0x%zx\ntransfer_cnt = %d\n",
                  dir_.file("fw.bin").c_str(), s.size, s.chunks);
    EXPECT_EQ(log.rfind(head, 0), 0u) << log.substr(0, 200);
    EXPECT_EQ(events(log), "send done: 100%\n");
    const std::vector<int> p = progress(log);
    ASSERT_EQ(static_cast<int>(p.size()), s.lines);
    if (s.lines > 0) {
        EXPECT_EQ(p.front(), s.first);
        EXPECT_EQ(p.back(), s.last);
    }
    // Every line in between: after the k-th acknowledged chunk, k a multiple of the step,
    // 100 - R / step with R still counting that chunk.
    const int step = (s.chunks + 99) / 100;
    std::vector<int> want;
    for (int k = 1; k <= s.chunks; ++k) {
        if (k % step == 0) {
            want.push_back(100 - (s.chunks - k + 1) / step);
        }
    }
    EXPECT_EQ(p, want);
    expect_session_closed();
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PushSize,
    ::testing::Values(SizeCase{"empty", 0, 0, 0, 0, 0},  //
                      SizeCase{"one_byte", 1, 1, 1, 99, 99},
                      SizeCase{"one_chunk", kChunk, 1, 1, 99, 99},
                      SizeCase{"one_chunk_and_a_byte", kChunk + 1, 2, 2, 98, 99},
                      SizeCase{"fifty_chunks", 50 * kChunk, 50, 50, 50, 99},
                      SizeCase{"hundred_chunks", 100 * kChunk - 1, 100, 100, 0, 99},
                      SizeCase{"two_hundred_fifty_chunks", 250 * kChunk - 5000, 250, 83, 18, 100}),
    [](const auto& info) { return std::string(info.param.what); });

struct StopCase {
    const char* what;
    size_t size;
    Fault fault;
    std::string events;  // error lines and the closing line
    size_t outs;         // OUT transfers, the failed one included
    size_t ins;          // acknowledgement reads
    size_t stored;       // chunk bytes the camera received
};
PRINTS_AS_WHAT(StopCase)

class PushStop : public Push, public ::testing::WithParamInterface<StopCase> {};

TEST_P(PushStop, StopsWhereItMustAndSaysSo) {
    const StopCase& s = GetParam();
    const std::vector<uint8_t> file = pattern(s.size);
    c().inject(s.fault);
    std::string log;
    EXPECT_EQ(push_file(file, &log), 0);  // the camera was opened: the outcome is in the log
    EXPECT_EQ(events(log), s.events);
    EXPECT_EQ(outs(c()).size(), s.outs);
    EXPECT_EQ(ins(c()).size(), s.ins);
    // A camera that never got the header knows of no push.
    const auto pushes = c().pushes();
    ASSERT_EQ(pushes.size(), s.outs > 1 ? 1u : 0u);
    if (!pushes.empty()) {
        EXPECT_EQ(pushes[0].data.size(), s.stored);
        EXPECT_TRUE(std::equal(pushes[0].data.begin(), pushes[0].data.end(), file.begin()));
    }
    expect_session_closed();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PushStop,
    ::testing::Values(
        // Five chunks, step 1: R counts the failed chunk and every one behind it.
        StopCase{"short_ack_at_chunk_3", 5 * kChunk, Fault::ack_count(100, 3),
                 "recv_len[100] != send_len[16384]\nsend done: 97%\n", 2 + 3, 3, 3 * kChunk},
        // Nothing delivered: the preset -1 is what the count test sees, never the count of the
        // acknowledgement before.
        StopCase{"failed_ack_at_chunk_2", 5 * kChunk, Fault::ack_fail(XferStatus::Stall, 2),
                 "libusb_bulk_transfer recv error: -9\n1008:error! r len -1,transfer_cnt 4 \n"
                 "recv_len[-1] != send_len[16384]\nsend done: 96%\n",
                 2 + 2, 2, 2 * kChunk},
        StopCase{"chunk_1_not_sent", 5 * kChunk, Fault::request_write(XferStatus::Stall, 3),
                 "libusb_bulk_transfer send error: -9\nsend error, len 0xffffffff, cnt 5\n"
                 "send done: 95%\n",
                 3, 0, 0},
        StopCase{"header_not_sent", 5 * kChunk, Fault::request_write(XferStatus::IoError, 1),
                 "libusb_bulk_transfer send error: -1\nerror! w len -1\n", 1, 0, 0},
        // The chunks go out all the same; this camera, still waiting for a name, takes the
        // first chunk for it and does not answer.
        StopCase{"name_block_not_sent", 5 * kChunk, Fault::request_write(XferStatus::Stall, 2),
                 "libusb_bulk_transfer send error: -9\nerror! w len -1\n"
                 "libusb_bulk_transfer recv error: -9\n1008:error! r len -1,transfer_cnt 5 \n"
                 "recv_len[-1] != send_len[16384]\nsend done: 95%\n",
                 3, 1, 0},
        // The count is that of the bytes in the chunk, not of a full chunk.
        StopCase{"wrong_ack_of_the_short_last_chunk", 2 * kChunk + 10, Fault::ack_count(11, 3),
                 "recv_len[11] != send_len[10]\nsend done: 99%\n", 2 + 3, 3, 2 * kChunk + 10},
        // 250 chunks, step 3: R = 2 left gives 100 - 2 / 3 = 100, yet the transfer stopped.
        StopCase{"stop_at_chunk_249_of_250", 250 * kChunk, Fault::ack_count(1, 249),
                 "recv_len[1] != send_len[16384]\nsend done: 99%\n", 2 + 249, 249, 249 * kChunk}),
    [](const auto& info) { return std::string(info.param.what); });

// Changes the pushed file on the host after the first chunk arrived, as a host program writing
// the file while it is sent would.
class FileChanger : public sim::VirtualCamera {
  public:
    std::function<void()> after_first_chunk;
    sim::XferResult bulk_out(uint8_t ep, const uint8_t* data, size_t len) override {
        const bool chunk = in_push() && len != 128;
        const sim::XferResult r = VirtualCamera::bulk_out(ep, data, len);
        if (chunk && ++chunks_ == 1 && after_first_chunk) {
            after_first_chunk();
        }
        return r;
    }

  private:
    int chunks_ = 0;
};

class PushChangingFile : public Push {
  protected:
    void SetUp() override {
        auto cam = std::make_unique<FileChanger>();
        changer_ = cam.get();
        cam->set_slot_number(1);
        bus_->add(*cam);
        cameras_.push_back(std::move(cam));
        start_and_scan();
        clear_records();
    }
    FileChanger* changer_ = nullptr;
};

TEST_F(PushChangingFile, ShrunkenFileIsAStopNotADoneTransfer) {
    const std::string path = dir_.file("fw.bin");
    const std::vector<uint8_t> file = pattern(3 * kChunk);
    changer_->after_first_chunk = [&] { EXPECT_EQ(::truncate(path.c_str(), kChunk + 100), 0); };
    std::string log;
    EXPECT_EQ(push_file(file, &log), 0);
    // The second chunk finds 100 of its 16,384 bytes: nothing more goes out.
    EXPECT_EQ(events(log), "read error, len 0x64, cnt 2\nsend done: 98%\n");
    EXPECT_EQ(outs(c()).size(), 3u);
    const auto pushes = c().pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_FALSE(pushes[0].complete);
    EXPECT_EQ(pushes[0].data, std::vector<uint8_t>(file.begin(), file.begin() + kChunk));
}

TEST_F(PushChangingFile, GrownFileIsSentAsAnnounced) {
    const std::string path = dir_.file("fw.bin");
    const std::vector<uint8_t> file = pattern(kChunk + 100);
    changer_->after_first_chunk = [&] {
        std::FILE* f = std::fopen(path.c_str(), "ab");
        if (f == nullptr) {
            ADD_FAILURE() << "cannot append to " << path;
            return;
        }
        const std::vector<uint8_t> more(5000, 0x5A);
        std::fwrite(more.data(), 1, more.size(), f);
        std::fclose(f);
    };
    std::string log;
    EXPECT_EQ(push_file(file, &log), 0);
    EXPECT_EQ(events(log), "send done: 100%\n");
    const auto pushes = c().pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].chunk_sizes, (std::vector<size_t>{kChunk, 100}));
    EXPECT_TRUE(pushes[0].data == file);
}

// Real folders /app/sd/<unique> and /app/udisk/<unique>, made for the test and removed after it
// with whatever of /app it had to create. Needs the right to create /app (root).
class AppFolders {
  public:
    AppFolders() {
        unique_ = "usbcam-" + std::to_string(::getpid());
        // Another run of this suite (another build) may remove a parent it made between our
        // steps: try again.
        for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
            ok_ = make();
        }
    }
    ~AppFolders() {
        std::error_code ec;
        for (const std::string& d : leaves_) {
            std::filesystem::remove_all(d, ec);
        }
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            ::rmdir(it->c_str());  // only if nothing else has appeared there
        }
    }
    bool ok() const { return ok_; }
    const std::string& unique() const { return unique_; }

  private:
    bool make() {
        for (const char* d : {"/app", "/app/sd", "/app/udisk"}) {
            if (::mkdir(d, 0755) == 0) {
                made_.push_back(d);
            } else if (errno != EEXIST) {
                return false;
            }
        }
        for (const char* base : {"/app/sd/", "/app/udisk/"}) {
            const std::string d = base + unique_;
            if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
            if (std::find(leaves_.begin(), leaves_.end(), d) == leaves_.end()) {
                leaves_.push_back(d);
            }
        }
        return true;
    }

    bool ok_ = false;
    std::string unique_;
    std::vector<std::string> made_;
    std::vector<std::string> leaves_;
};

// The rows of tests/support/name_block_cases.h that need `folders`, each pushed from a file of
// its own, written where the library composes the path: the camera receives the row's name
// block and that file, or for a refused name nothing at all.
class PushNameBlocks : public Push {
  protected:
    void push_rows(rig::NameBlockFolders folders, const std::string& own) {
        const rig::NameBlockFill fill{own, dir_.path(), '/'};
        size_t sent = 0;
        for (const rig::NameBlockCase& r : rig::name_block_cases()) {
            if (r.folders != folders) {
                continue;
            }
            SCOPED_TRACE(r.what);
            const std::string dir = fill(r.dir.value_or(""));
            const std::string name = fill(r.name);
            const std::filesystem::path file = r.dir ? dir + "/" + name : name;
            std::filesystem::create_directories(file.parent_path());
            const std::vector<uint8_t> bytes = pattern(kChunk + 3 + sent);
            rig::write_file(file.string(), bytes);
            const size_t outs_before = outs(c()).size();
            std::string log;
            ASSERT_EQ(push(r.dir ? dir.c_str() : nullptr, name, &log), 0);
            const auto pushes = c().pushes();
            if (!r.block) {
                EXPECT_EQ(pushes.size(), sent) << log;
                EXPECT_EQ(outs(c()).size(), outs_before) << "a refused name sends nothing";
                continue;
            }
            ASSERT_EQ(pushes.size(), ++sent) << log;
            EXPECT_EQ(pushes.back().name_block, name_block(fill(*r.block)));
            EXPECT_TRUE(pushes.back().data == bytes);
        }
        EXPECT_GT(sent, 0u) << "the table has rows for these folders";
    }
};

TEST_F(PushNameBlocks, OutsideTheCameraFolders) {
    push_rows(rig::NameBlockFolders::Ordinary, "");
}

// One test over the rows in /app: /app is shared by every process on the machine, so a single
// process makes and removes the folders.
TEST_F(PushNameBlocks, InsideTheCameraFolders) {
    AppFolders app;
    if (!app.ok()) {
        GTEST_SKIP() << "cannot create /app/sd and /app/udisk here (needs root)";
    }
    push_rows(rig::NameBlockFolders::Camera, app.unique());
}

struct RefusalCase {
    const char* what;
    // Prepares the file (or none) in `dir` and returns the directory and name to push.
    std::function<std::pair<std::string, std::string>(const rig::TempDir&)> make;
};
PRINTS_AS_WHAT(RefusalCase)

class PushRefused : public Push, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PushRefused, CameraOpenedNothingSent) {
    const auto [d, n] = GetParam().make(dir_);
    std::string log;
    EXPECT_EQ(push(d.c_str(), n, &log), 0);
    EXPECT_TRUE(outs(c()).empty());
    EXPECT_TRUE(ins(c()).empty());
    EXPECT_EQ(log.find("transfer_cnt"), std::string::npos) << log;
    expect_session_closed();
}

INSTANTIATE_TEST_SUITE_P(
    Table, PushRefused,
    ::testing::Values(RefusalCase{"missing_file",
                                  [](const rig::TempDir& t) {
                                      return std::make_pair(t.path(), std::string("missing.bin"));
                                  }},
                      // A cut path would name this real file.
                      RefusalCase{"path_over_255_characters",
                                  [](const rig::TempDir& t) {
                                      const std::string name(kPathMax - t.path().size(), 'n');
                                      rig::write_file(t.file(name.substr(0, name.size() - 1)),
                                                      pattern(10));
                                      return std::make_pair(t.path(), name);
                                  }},
                      RefusalCase{"name_over_127_characters",
                                  [](const rig::TempDir& t) {
                                      const std::string name(128, 'n');
                                      rig::write_file(t.file(name), pattern(10));
                                      return std::make_pair(t.path(), name);
                                  }},
                      // Sparse files: the header's signed 32-bit size cannot announce them.
                      RefusalCase{"two_gib",
                                  [](const rig::TempDir& t) {
                                      rig::write_file(t.file("big"), {});
                                      EXPECT_EQ(::truncate(t.file("big").c_str(), 0x80000000LL), 0);
                                      return std::make_pair(t.path(), std::string("big"));
                                  }},
                      RefusalCase{"four_gib_and_one_byte",
                                  [](const rig::TempDir& t) {
                                      rig::write_file(t.file("big"), {});
                                      EXPECT_EQ(::truncate(t.file("big").c_str(), 0x100000001LL),
                                                0);
                                      return std::make_pair(t.path(), std::string("big"));
                                  }}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Push, NamesThatJustFitAreSent) {
    // 255 characters of path, 127 of name: the largest that are not refused.
    const std::string name(127, 'n');
    rig::write_file(dir_.file(name), pattern(3));
    std::string log;
    ASSERT_EQ(push(dir_.path().c_str(), name, &log), 0);
    const std::string sub(kPathMax - dir_.path().size() - 1 - name.size() - 1, 's');
    ASSERT_EQ(::mkdir(dir_.file(sub).c_str(), 0700), 0);
    rig::write_file(dir_.file(sub + "/" + name), pattern(4));
    ASSERT_EQ((dir_.file(sub) + "/" + name).size(), 255u);
    ASSERT_EQ(push(dir_.file(sub).c_str(), name, &log), 0);
    const auto pushes = c().pushes();
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].name, name);
    EXPECT_EQ(pushes[0].data, pattern(3));
    EXPECT_EQ(pushes[1].data, pattern(4));
}

TEST_F(Push, NoTransferBufferSendsNothing) {
    rig::write_file(dir_.file("fw.bin"), pattern(10));
    std::string log;
    int rc = 0;
    {
        LibraryTestAccess::WithoutDataBuffer missing;
        rc = push(dir_.path().c_str(), "fw.bin", &log);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log, "");
    EXPECT_TRUE(outs(c()).empty());
}

TEST_F(Push, SlotsWithoutACameraGiveMinusOneAndKeepTheirEntry) {
    rig::write_file(dir_.file("fw.bin"), pattern(10));
    const auto before = LibraryTestAccess::slot_table();
    std::string log;
    for (int slot : {0, 6, -1, 2}) {
        EXPECT_EQ(push(dir_.path().c_str(), "fw.bin", &log, slot), -1) << slot;
        EXPECT_EQ(log, "") << slot;
    }
    EXPECT_EQ(LibraryTestAccess::slot_table(), before);
    // A camera that cannot be opened: -1, and unlike a one-command session its slot stays.
    c().set_interface_busy(true);
    EXPECT_EQ(push(dir_.path().c_str(), "fw.bin", &log), -1);
    EXPECT_EQ(log, "claim_interface 0 return (-6)\n");
    EXPECT_EQ(LibraryTestAccess::slot_identity(1), before[1]);
    c().set_interface_busy(false);
    EXPECT_EQ(push(dir_.path().c_str(), "fw.bin", &log), 0);
    EXPECT_TRUE(c().requests().size() == 1 && c().pushes().size() == 1);
}

TEST_F(Push, NullNameOpensNothing) {
    std::string d = dir_.path();
    EXPECT_EQ(usb_cam_system_upgrade(1, c_str(d), nullptr), -1);
    EXPECT_EQ(usb_cam_system_upgrade(1, nullptr, nullptr), -1);
    settle();
    EXPECT_EQ(c().counters().opens, 0);
}

TEST_F(Push, LockIsFreeAfterAPushAndTheNextCallWorks) {
    std::string log;
    ASSERT_EQ(push_file(pattern(3 * kChunk), &log), 0);
    c().set_number(CMD_GET_IMG_CNT, 12);
    int value = 0;
    EXPECT_EQ(usb_cam_get_img_cnt(1, &value), 0);
    EXPECT_EQ(value, 12);
    EXPECT_FALSE(c().in_push());
}

}  // namespace
