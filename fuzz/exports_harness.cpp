// The story an input tells (see exports_harness.h). Layout of the input, in order:
//   debug level (1 byte: its low 3 bits pick 0, 0, 0, 0, 1, 2, 3, -1);
//   cameras (1 byte: 1 + (low 7 bits mod the fuzzer's maximum); bit 7 plugs a keyboard first);
//   the first scan's arguments and the cameras' answers to it;
//   then calls: an opcode byte (the Op values below; 0xE5..0xE7: re-init, exit, init, once a
//   story) and the call's arguments, each followed by whatever the cameras are asked meanwhile.
// A slot argument is one byte: below 0xE0 one of the slots the last scan reported, otherwise a
// number that names no camera (0, -1, 6, ...) or any of 1..5. make_corpus.py writes stories in
// this layout; keep the two in step.
#include "exports_harness.h"

#include <dirent.h>
#include <libusb.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "protocol/cmd_block.h"
#include "core/test_access.h"
#include "protocol/fw_header.h"
#include "fuzz_support.h"
#include "fw_reference.h"
#include "protocol/dir_sort.h"
#include "protocol/img_name.h"
#include "liveview_reference.h"
#include "scripted_camera.h"
#include "sim/camera/foreign_device.h"
#include "sim/transport/standin/standin.h"
#include "support/table_exports.h"
#include "support/yuv_reference.h"
#include "usb_cam.h"

namespace fuzz {
namespace {

using namespace usb_cam;

constexpr int kUnexpected = INT_MIN;  // an outcome the record cannot explain
constexpr size_t kWindow = 1 << 20;   // caller-buffer bytes canaried before each download

// ---------------------------------------------------------------------------------------------
// Host files

struct Host {
    std::string root;
    std::string dl;           // download directory
    std::string long_dir;     // a download directory that leaves ~20 characters for the names
    std::string missing_dir;  // a directory that does not exist
    std::string log_path, log_missing, fw_path, push_path;
};

Host& host() {
    static Host h;
    return h;
}

bool is_dir(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& p) {
    std::vector<std::string> names;
    if (DIR* d = opendir(p.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void remove_tree(const std::string& p) {
    if (is_dir(p)) {
        for (const std::string& n : list_dir(p)) {
            remove_tree(p + "/" + n);
        }
        rmdir(p.c_str());
    } else {
        unlink(p.c_str());
    }
}

std::vector<uint8_t> read_file(const std::string& p) {
    std::vector<uint8_t> out;
    if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
            out.insert(out.end(), buf, buf + n);
        }
        std::fclose(f);
    }
    return out;
}

void write_file(const std::string& p, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot create %s", p.c_str());
    if (!bytes.empty()) {
        FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(), "write %s",
                   p.c_str());
    }
    std::fclose(f);
}

void cleanup_host() {
    if (!host().root.empty()) {
        remove_tree(host().root);
    }
}

// ---------------------------------------------------------------------------------------------
// Small references

bool same_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
    return n == 0 || std::memcmp(a, b, n) == 0;
}

// The image size of a received package, as the downloads must judge it: -1 for no package.
int64_t ref_package_size(const std::vector<uint8_t>& s, int64_t received) {
    if (received < IMG_PKG_HDR_SIZE || get_le32(s.data()) != IMG_PKG_MAGIC) {
        return -1;
    }
    const int32_t size = get_le32s(s.data() + IMG_PKG_OFF_IMG_SIZE);
    return size < 0 || size > received - IMG_PKG_HDR_SIZE ? -1 : size;
}

std::string ref_short_name(const uint8_t* hdr) {
    const char* p = reinterpret_cast<const char*>(hdr + IMG_PKG_OFF_NAME);
    const std::string name(p, strnlen(p, IMG_PKG_NAME_FIELD));
    if (name.size() <= 8 || name[8] != '/') {
        return "";
    }
    return (name.substr(0, 3) + "-" + (name.size() > 13 ? name.substr(13) : "")).substr(0, 63);
}

std::string payload_text(const uint8_t* payload, size_t limit) {
    const char* p = reinterpret_cast<const char*>(payload);
    return std::string(p, strnlen(p, limit));
}

int32_t key(int32_t e) {
    return static_cast<int32_t>(static_cast<uint32_t>(e) & 0xFFFF0000u);
}

// ---------------------------------------------------------------------------------------------
// What a call's record says the result must be

// One set or get exchange inside the session frame: -99 no camera, -1 not sent, -2 no reply.
int exchange_rc(const SessionRecord* s, bool silent) {
    if (s == nullptr || !s->claimed) {
        return -99;
    }
    if (s->exchanges.empty()) {
        return silent ? -2 : kUnexpected;  // a silent camera swallows the request unseen
    }
    const Exchange& e = s->exchanges.front();
    return !e.sent ? -1 : !e.replied ? -2 : 0;
}

// The data request: the announced count after a complete stream, -2 not sent, -3 no usable
// reply (none, too short to announce, more than the destination holds, or a stream cut short),
// and a count of zero or less as it was announced.
int recv_rc(const SessionRecord& s, const Stream& st, bool silent) {
    if (s.exchanges.empty()) {
        return silent ? -3 : kUnexpected;
    }
    const Exchange& e = s.exchanges.front();
    if (!e.sent) {
        return -2;
    }
    if (!e.replied || e.reply_len < static_cast<size_t>(CMD_OFF_LENGTH + 4)) {
        return -3;
    }
    const int32_t total = e.length();
    if (total <= 0) {
        FUZZ_CHECK(st.delivered == 0, "data read after an announcement of %d", total);
        return total;
    }
    if (total > DATA_CAPACITY) {
        FUZZ_CHECK(st.delivered == 0, "data read after an oversized announcement");
        return -3;
    }
    FUZZ_CHECK(st.delivered <= static_cast<size_t>(total), "read %zu bytes of %d announced",
               st.delivered, total);
    return st.delivered == static_cast<size_t>(total) ? total : -3;
}

// ---------------------------------------------------------------------------------------------
// The story

// The exports the command table generates take one opcode each, in the table's order: its
// queries from 0, its set commands from kFirstGeneratedSet. make_corpus.py reads this enum and
// the table to number its stories' calls.
constexpr bool is_generated_get(const CommandRow& r) {
    return r.shape == CmdShape::GetNumber || r.shape == CmdShape::GetString;
}
constexpr bool is_generated_set(const CommandRow& r) {
    return r.shape == CmdShape::SetFixed || r.shape == CmdShape::SetValue;
}
constexpr uint8_t count_rows(bool (*which)(const CommandRow&)) {
    uint8_t n = 0;
    for (const CommandRow& r : COMMANDS) {
        n = static_cast<uint8_t>(n + (which(r) ? 1 : 0));
    }
    return n;
}
constexpr uint8_t kGeneratedGets = count_rows(is_generated_get);
constexpr uint8_t kGeneratedSets = count_rows(is_generated_set);

enum Op : uint8_t {
    // answers in value words and payloads, and the scan: the generated queries, then
    kGetExposure = kGeneratedGets,
    kGetDirInfo,
    kCheckUpgrade,
    kScan,
    kLastGetOp = kScan,
    // everything else: the generated set commands, then
    kFirstGeneratedSet,
    kSetExposure = kFirstGeneratedSet + kGeneratedSets,
    kSetPrepareImg,
    kSetCleanAll,
    kSetClean,
    kSetCleanIdxCnt,
    kGetImgPackage,
    kGetImgData,
    kGetImgFile,
    kParseImgHeader,
    kGetLogFile,
    kGetLiveview,
    kSystemUpgrade,
    kSetDebugLevel,
    kLockFailsNext,
    kSetFault,
    // the lifecycle, reached by the three opcodes from kFirstLifecycleByte on
    kReinit,
    kExit,
    kInit,
    kOpCount
};
constexpr uint8_t kFirstLifecycleByte = 0xE5;

// The generated export an opcode calls; null for the hand-written ones.
const rig::TableExport* generated_op(int op) {
    static const std::vector<const rig::TableExport*> by_op = [] {
        std::vector<const rig::TableExport*> v(kOpCount, nullptr);
        int gets = 0;
        int sets = kFirstGeneratedSet;
        for (const rig::TableExport& e : rig::table_exports()) {
            v[static_cast<size_t>(is_generated_get(*e.row) ? gets++ : sets++)] = &e;
        }
        return v;
    }();
    return op >= 0 && op < kOpCount ? by_op[static_cast<size_t>(op)] : nullptr;
}

// The export a hand-written opcode calls; null for the story's own operations.
const char* hand_export(int op) {
    switch (op) {
        case kGetExposure:
            return "usb_cam_get_exposure_param";
        case kGetDirInfo:
            return "usb_cam_get_img_dir_info";
        case kCheckUpgrade:
            return "usb_cam_check_upgrade";
        case kScan:
            return "usb_cam_scan_devices";
        case kSetExposure:
            return "usb_cam_set_exposure_param";
        case kSetPrepareImg:
            return "usb_cam_set_prepare_img";
        case kSetCleanAll:
            return "usb_cam_set_clean_img_all";
        case kSetClean:
            return "usb_cam_set_clean_img";
        case kSetCleanIdxCnt:
            return "usb_cam_set_clean_img_idx_cnt";
        case kGetImgPackage:
            return "usb_cam_get_img_package";
        case kGetImgData:
            return "usb_cam_get_img_data";
        case kGetImgFile:
            return "usb_cam_get_img_file";
        case kParseImgHeader:
            return "usb_cam_parse_img_header";
        case kGetLogFile:
            return "usb_cam_get_log_file";
        case kGetLiveview:
            return "usb_cam_get_liveview_frame";
        case kSystemUpgrade:
            return "usb_cam_system_upgrade";
        case kSetDebugLevel:
            return "usb_cam_set_debug_level";
        default:
            return nullptr;
    }
}

// Every export the command table names has an opcode, the generated ones theirs, and the
// generated queries have no quirk the query checks do not model.
void check_ops_cover_the_table() {
    for (int op = 0; op < kOpCount; ++op) {
        const rig::TableExport* g = generated_op(op);
        const bool want = op < kGeneratedGets ||
                          (op >= kFirstGeneratedSet && op < kFirstGeneratedSet + kGeneratedSets);
        FUZZ_CHECK((g != nullptr) == want, "opcode %d: generated export %s", op,
                   g != nullptr ? g->name : "missing");
        FUZZ_CHECK(g == nullptr || is_generated_set(*g->row) || g->row->quirk == CmdQuirk::Plain,
                   "%s: a query with a quirk", g != nullptr ? g->name : "");
    }
    for (const std::string& fn : rig::every_table_export()) {
        bool found = false;
        for (int op = 0; op < kOpCount && !found; ++op) {
            const rig::TableExport* g = generated_op(op);
            const char* name = g != nullptr ? g->name : hand_export(op);
            found = name != nullptr && fn == name;
        }
        FUZZ_CHECK(found, "%s has no opcode in the export fuzzer", fn.c_str());
    }
}

class Story {
  public:
    Story(const HarnessConfig& cfg, const uint8_t* data, size_t size)
        : cfg_(cfg), in_(data, size) {}

    void run() {
        static const int kLevels[] = {0, 0, 0, 0, 1, 2, 3, -1};
        usb_cam_set_debug_level(kLevels[in_.u8() & 7]);
        // Bit 7: a keyboard comes first on the bus, which the library must leave alone.
        const uint8_t c = in_.u8();
        const int cams = 1 + (c & 0x7F) % cfg_.max_cameras;
        usb_standin_reset();
        if ((c & 0x80) != 0) {
            auto foreign = std::make_unique<sim::ForeignDevice>();
            foreign_ = foreign.get();
            usb_standin_plug(std::move(foreign));
        }
        for (int i = 0; i < cams; ++i) {
            auto cam = std::make_unique<ScriptedCamera>(in_, cfg_.raw_replies);
            cams_.push_back(cam.get());
            faults_.push_back(USB_STANDIN_ANSWERS);
            usb_standin_plug(std::move(cam));
        }
        op_scan();
        for (int calls = 0; calls < 64 && !in_.exhausted(); ++calls) {
            // Init and exit reallocate the library's 28 MiB buffers, which costs milliseconds: a
            // few opcodes only, and once a story.
            const uint8_t b = in_.u8();
            if (cfg_.only_get_commands) {
                run_op(static_cast<Op>(b % (kLastGetOp + 1)));
            } else if (b >= kFirstLifecycleByte && b < kFirstLifecycleByte + 3 && !lifecycle_) {
                lifecycle_ = true;
                run_op(static_cast<Op>(kReinit + (b - kFirstLifecycleByte)));
            } else {
                run_op(static_cast<Op>(b % kReinit));
            }
        }
        finish();
    }

  private:
    // ---- per call ----

    void begin_call() {
        for (auto& c : cams_) {
            c->begin_call();
        }
        if (lock_fails_next_) {
            LibraryTestAccess::hooks().lock_fails = [] { return true; };
        }
    }

    // The checks every call must pass. Returns the index of the one camera the call talked to,
    // or -1.
    int end_call(const char* what, int slot, bool any_camera = false) {
        const bool lock_failed = lock_fails_next_;
        LibraryTestAccess::hooks().lock_fails = nullptr;
        lock_fails_next_ = false;
        FUZZ_CHECK(LibraryTestAccess::lock_free(), "%s left the library's lock held", what);
        usb_standin_stats st{};
        usb_standin_get_stats(&st);
        FUZZ_CHECK(st.misuse == 0, "%s broke a libusb rule: %s", what,
                   usb_standin_first_misuse().c_str());
        FUZZ_CHECK(st.handles == 0, "%s left %d handles open", what, st.handles);
        FUZZ_CHECK(st.configs == 0, "%s leaked %d configuration descriptors", what, st.configs);
        FUZZ_CHECK(st.max_handles <= 1, "%s had %d handles open at once", what, st.max_handles);
        int active = -1;
        for (size_t i = 0; i < cams_.size(); ++i) {
            const CallRecord& r = cams_[i]->record();
            FUZZ_CHECK(r.violation.empty(), "%s: camera %zu saw %s", what, i, r.violation.c_str());
            if (r.active()) {
                FUZZ_CHECK(!lock_failed, "%s talked to a camera without the lock", what);
                FUZZ_CHECK(any_camera || active < 0, "%s talked to two cameras", what);
                active = static_cast<int>(i);
            }
        }
        if (active >= 0 && !any_camera) {
            FUZZ_CHECK(slot_in_range(slot) && slot_cam_[slot] == active,
                       "%s on slot %d talked to camera %d", what, slot, active);
        }
        return active;
    }

    const CallRecord* record_of(int cam) const {
        return cam >= 0 ? &cams_[static_cast<size_t>(cam)]->record() : nullptr;
    }
    bool silent(int cam) const {
        return cam >= 0 && faults_[static_cast<size_t>(cam)] == USB_STANDIN_SILENT;
    }
    static const SessionRecord* session(const CallRecord* r, size_t i) {
        return r != nullptr && i < r->sessions.size() ? &r->sessions[i] : nullptr;
    }

    int pick_slot() {
        static const int kOthers[] = {0, -1, 6, 7, INT_MIN, INT_MAX, 1, 2, 3, 4, 5};
        const uint8_t c = in_.u8();
        if (c < 0xE0 && nslots_ > 0) {
            return slots_[c % nslots_];
        }
        return kOthers[c % (sizeof(kOthers) / sizeof(kOthers[0]))];
    }

    // Out-pointers are null when the input says so (one bit each).
    bool null_next() { return (in_.u8() & 0x0F) == 0; }

    void run_op(Op op) {
        if (const rig::TableExport* g = generated_op(op)) {
            return op_generated(*g);
        }
        switch (op) {
            case kGetExposure:
                return op_get_exposure();
            case kGetDirInfo:
                return op_dir_info();
            case kCheckUpgrade:
                return op_check_upgrade();
            case kScan:
                return op_scan();
            case kSetExposure:
                return op_set_exposure();
            case kSetPrepareImg:
                return op_prepare_img();
            case kSetCleanAll:
                return op_set("usb_cam_set_clean_img_all", CMD_SET_CLEAN_IMG, 0, false, false,
                              [](int s, int) { return usb_cam_set_clean_img_all(s); });
            case kSetClean:
                return op_set("usb_cam_set_clean_img", CMD_SET_CLEAN_IMG, 0, false, false,
                              usb_cam_set_clean_img, true);
            case kSetCleanIdxCnt:
                return op_clean_idx_cnt();
            case kGetImgPackage:
                return op_get_img_package();
            case kGetImgData:
                return op_get_img_data();
            case kGetImgFile:
                return op_get_img_file();
            case kParseImgHeader:
                return op_parse_img_header();
            case kGetLogFile:
                return op_get_log_file();
            case kGetLiveview:
                return op_liveview();
            case kSystemUpgrade:
                return op_system_upgrade();
            case kSetDebugLevel: {
                const int level = static_cast<int>(in_.u8() % 5) - 1;
                FUZZ_CHECK(usb_cam_set_debug_level(level) == level, "debug level");
                return;
            }
            case kReinit:
                return op_reinit();
            case kExit:
                return op_exit();
            case kInit:
                return op_init(0, 0);
            case kLockFailsNext:
                lock_fails_next_ = true;
                return;
            case kSetFault: {
                const size_t cam = in_.u8() % cams_.size();
                static const int kFaults[] = {USB_STANDIN_ANSWERS, USB_STANDIN_SILENT,
                                              USB_STANDIN_UNPLUGGED};
                faults_[cam] = kFaults[in_.u8() % 3];
                usb_standin_set_fault(bus_id(cam), faults_[cam]);
                return;
            }
            case kFirstGeneratedSet:
            case kOpCount:
                return;
        }
    }

    // An export the command table generates, judged by its row.
    void op_generated(const rig::TableExport& g) {
        const CommandRow& row = *g.row;
        const bool slot0_zero = row.quirk == CmdQuirk::SilentSlot0;
        const bool always0 = row.quirk == CmdQuirk::AlwaysZero;
        switch (row.shape) {
            case CmdShape::SetFixed:
                return op_set(g.name, row.code, row.fixed, slot0_zero, always0,
                              [fn = g.set_fixed](int s, int) { return fn(s); });
            case CmdShape::SetValue:
                return op_set(g.name, row.code, 0, slot0_zero, always0, g.set_value, true);
            case CmdShape::GetNumber:
                return op_get_value(g.name, row.code, g.get_number);
            case CmdShape::GetString:
                return op_get_string(g.name, row.code, g.get_string);
            case CmdShape::Custom:
                break;
        }
        FUZZ_CHECK(false, "%s is not generated", g.name);
    }

    // ---- lifecycle ----

    void op_exit() {
        begin_call();
        usb_cam_func_exit();
        ctx_ = false;
        buffers_ = false;
        forget_slots();
        end_call("usb_cam_func_exit", 0, true);
    }

    void forget_slots() {
        for (int& c : slot_cam_) {
            c = -1;
        }
    }

    // Init with the k-th working buffer failing to allocate (0: none) and libusb_init failing.
    void op_init(int failing_alloc, int init_error) {
        begin_call();
        int allocs = 0;
        if (failing_alloc != 0) {
            LibraryTestAccess::hooks().alloc = [&allocs, failing_alloc](size_t n) -> void* {
                return ++allocs == failing_alloc ? nullptr : std::malloc(n);
            };
        }
        usb_standin_set_init_error(init_error);
        const bool was_ready = ctx_ && buffers_;
        const int rc = usb_cam_func_init();
        LibraryTestAccess::hooks().alloc = nullptr;
        usb_standin_set_init_error(0);
        int want = 0;
        if (!was_ready) {
            if (!ctx_ && init_error != 0) {
                want = -2;
            } else {
                static const int kAllocResult[] = {0, -1, -3, -4};
                want = kAllocResult[failing_alloc];
            }
        }
        FUZZ_CHECK(rc == want, "usb_cam_func_init gave %d, expected %d", rc, want);
        if (rc != -2) {
            ctx_ = true;
        }
        buffers_ = rc == 0;
        end_call("usb_cam_func_init", 0, true);
    }

    void op_reinit() {
        const uint8_t b = in_.u8();
        op_exit();
        op_init(b & 3, (b & 0x10) != 0 ? LIBUSB_ERROR_OTHER : 0);
    }

    // After the story: the library lets go of every device once no camera is plugged in.
    void finish() {
        lock_fails_next_ = false;
        if (!(ctx_ && buffers_)) {
            op_init(0, 0);
        }
        for (size_t i = 0; i < cams_.size(); ++i) {
            usb_standin_set_fault(bus_id(i), USB_STANDIN_UNPLUGGED);
        }
        if (foreign_ != nullptr) {
            usb_standin_set_fault(0, USB_STANDIN_UNPLUGGED);
        }
        begin_call();
        FUZZ_CHECK(usb_cam_scan_devices(nullptr) == 0, "a scan of an empty bus found cameras");
        end_call("the closing scan", 0, true);
        usb_standin_stats st{};
        usb_standin_get_stats(&st);
        FUZZ_CHECK(st.devices == 0, "%d devices still referenced after the last scan", st.devices);
        FUZZ_CHECK(st.contexts == 1, "%d libusb contexts alive", st.contexts);
        if (foreign_ != nullptr) {
            const sim::ForeignCounters fc = foreign_->counters();
            FUZZ_CHECK(fc.opens == 0 && fc.claims == 0 && fc.bulk_transfers == 0,
                       "the library opened a device that is no camera");
        }
        cams_.clear();
        foreign_ = nullptr;
        usb_standin_reset();
    }

    int bus_id(size_t cam) const { return static_cast<int>(cam) + (foreign_ != nullptr ? 1 : 0); }

    // ---- discovery ----

    // Argument byte: bits 0..3 zero: a null slot array; bits 4..7 all set: enumeration fails.
    void op_scan() {
        const uint8_t args = in_.u8();
        const bool null_slots = (args & 0x0F) == 0;
        const bool list_fails = (args & 0xF0) == 0xF0;
        std::tm tm{};
        tm.tm_sec = in_.u8() % 61;
        tm.tm_min = in_.u8() % 60;
        tm.tm_hour = in_.u8() % 24;
        tm.tm_mday = 1 + in_.u8() % 31;
        tm.tm_mon = in_.u8() % 12;
        tm.tm_year = 70 + in_.u8();
        LibraryTestAccess::hooks().local_time = [tm] { return tm; };
        Fenced out(SLOT_COUNT * sizeof(int));
        out.arm();
        const bool lock_failed = lock_fails_next_;
        usb_standin_set_list_error(list_fails ? LIBUSB_ERROR_NO_MEM : 0);
        begin_call();
        const int rc =
            usb_cam_scan_devices(null_slots ? nullptr : reinterpret_cast<int*>(out.data()));
        LibraryTestAccess::hooks().local_time = nullptr;
        usb_standin_set_list_error(0);
        end_call("usb_cam_scan_devices", 0, true);
        FUZZ_CHECK(out.fences_intact(), "the scan wrote past the caller's five ints");
        if (lock_failed) {
            FUZZ_CHECK(rc == 0 && out.untouched(0, out.size()), "a scan without the lock");
            return;
        }
        forget_slots();

        // Which camera gets which slot, from what each one answered.
        unsigned char clock[CMD_PAYLOAD_SIZE] = {};
        const int year = tm.tm_year + 1900;
        const unsigned char fields[] = {
            static_cast<unsigned char>(tm.tm_sec),     static_cast<unsigned char>(tm.tm_min),
            static_cast<unsigned char>(tm.tm_hour),    static_cast<unsigned char>(tm.tm_mday),
            static_cast<unsigned char>(tm.tm_mon + 1), static_cast<unsigned char>(year & 0xFF),
            static_cast<unsigned char>(year >> 8)};
        std::memcpy(clock, fields, sizeof(fields));
        bool used[SLOT_COUNT + 1] = {};
        std::vector<int> found;
        for (size_t i = 0; i < cams_.size() && ctx_ && !list_fails; ++i) {
            if (faults_[i] == USB_STANDIN_UNPLUGGED) {
                continue;
            }
            const CallRecord& r = cams_[i]->record();
            FUZZ_CHECK(r.sessions.size() == 1, "the scan opened camera %zu %zu times", i,
                       r.sessions.size());
            const SessionRecord& s = r.sessions[0];
            if (!s.claimed) {
                FUZZ_CHECK(s.exchanges.empty(), "a camera that was not claimed was talked to");
                continue;
            }
            int32_t sn = SN_QUERY_VALUE;
            size_t want_exchanges = 2;
            if (!silent(static_cast<int>(i))) {
                FUZZ_CHECK(s.exchanges.size() >= 2, "the scan asked camera %zu too little", i);
                const Exchange& get = s.exchanges[0];
                FUZZ_CHECK(get.request.command == CMD_GET_SN && get.request.value == SN_QUERY_VALUE,
                           "the scan's first request");
                if (get.sent && get.replied) {
                    sn = get.value();
                }
                const Exchange& time = s.exchanges[1];
                FUZZ_CHECK(time.request.command == CMD_SET_TIME && time.request.value == 1 &&
                               same_bytes(time.request.payload, clock, sizeof(clock)),
                           "the scan's clock");
            }
            int slot = 0;
            if (sn >= 1 && sn <= SLOT_COUNT && !used[sn]) {
                slot = sn;
            } else {
                for (int k = 1; k <= SLOT_COUNT && slot == 0; ++k) {
                    if (!used[k]) {
                        slot = k;
                    }
                }
                if (slot != 0) {
                    want_exchanges = 3;
                    if (!silent(static_cast<int>(i))) {
                        FUZZ_CHECK(s.exchanges.size() == 3 &&
                                       s.exchanges[2].request.command == CMD_SET_SN &&
                                       s.exchanges[2].request.value == slot,
                                   "camera %zu answering %d should be given slot %d", i, sn, slot);
                    }
                }
            }
            if (!silent(static_cast<int>(i))) {
                FUZZ_CHECK(s.exchanges.size() == want_exchanges, "camera %zu: %zu exchanges", i,
                           s.exchanges.size());
            }
            if (slot != 0) {
                used[slot] = true;
                found.push_back(slot);
                slot_cam_[slot] = static_cast<int>(i);
            }
        }
        FUZZ_CHECK(rc == static_cast<int>(found.size()), "the scan counted %d cameras, not %zu", rc,
                   found.size());
        std::sort(found.begin(), found.end());
        if (rc == 0 || null_slots) {
            FUZZ_CHECK(out.untouched(0, out.size()), "the scan wrote slots it did not find");
        } else {
            for (int k = 0; k < SLOT_COUNT; ++k) {
                const int want = k < rc ? found[static_cast<size_t>(k)] : 0;
                FUZZ_CHECK(reinterpret_cast<int*>(out.data())[k] == want, "slot list entry %d", k);
            }
        }
        nslots_ = 0;
        for (int s : found) {
            slots_[nslots_++] = s;
        }
    }

    // ---- control ----

    // One set command: `slot0_zero`: slot 0 returns 0 and sends nothing; `always0`: the export
    // returns 0 whatever happened. The value is the one given, or read after the slot.
    template <typename F>
    void op_set(const char* what, int command, int fixed_value, bool slot0_zero, bool always0,
                F call, bool read_value = false) {
        const int slot = pick_slot();
        const int value = read_value ? in_.i32() : fixed_value;
        const bool lock_failed = lock_fails_next_;
        begin_call();
        const int rc = call(slot, value);
        const int cam = end_call(what, slot);
        const CallRecord* r = record_of(cam);
        if (slot0_zero && slot == 0) {
            FUZZ_CHECK(rc == 0 && cam < 0, "%s on slot 0", what);
            return;
        }
        const SessionRecord* s = session(r, 0);
        FUZZ_CHECK(r == nullptr || r->sessions.size() == 1, "%s: more than one session", what);
        if (s != nullptr && !s->exchanges.empty()) {
            const CmdBlock& q = s->exchanges[0].request;
            FUZZ_CHECK(s->exchanges.size() == 1 && q.command == command && q.value == value,
                       "%s sent command %d value %d", what, q.command, q.value);
        }
        const int want = always0 ? 0 : lock_failed ? -99 : exchange_rc(s, silent(cam));
        FUZZ_CHECK(rc == want, "%s gave %d, expected %d", what, rc, want);
    }

    void op_set_exposure() {
        const int slot = pick_slot();
        const int e1 = in_.i32();
        const int e2 = in_.i32();
        begin_call();
        const int rc = usb_cam_set_exposure_param(slot, e1, e2);
        const int cam = end_call("usb_cam_set_exposure_param", slot);
        FUZZ_CHECK(rc == 0, "usb_cam_set_exposure_param gave %d", rc);
        const CallRecord* r = record_of(cam);
        if (slot == 0) {
            FUZZ_CHECK(cam < 0, "exposure sent for slot 0");
        }
        for (size_t i = 0; r != nullptr && i < r->sessions.size(); ++i) {
            for (const Exchange& e : r->sessions[i].exchanges) {
                FUZZ_CHECK((e.request.command == CMD_SET_EXPOSURE_1 && e.request.value == e1) ||
                               (e.request.command == CMD_SET_EXPOSURE_2 && e.request.value == e2),
                           "exposure request %d value %d", e.request.command, e.request.value);
            }
        }
    }

    void op_prepare_img() {
        const int slot = pick_slot();
        const int value = in_.i32();
        const int num_1 = in_.i32();
        const int num_2 = in_.i32();
        const bool lock_failed = lock_fails_next_;
        begin_call();
        const int rc = usb_cam_set_prepare_img(slot, value, num_1, num_2);
        const int cam = end_call("usb_cam_set_prepare_img", slot);
        const CallRecord* r = record_of(cam);
        unsigned char want_payload[CMD_PAYLOAD_SIZE] = {};
        for (int i = 0; i < 3; ++i) {
            want_payload[i] = static_cast<unsigned char>(static_cast<uint32_t>(num_1) >> (8 * i));
            want_payload[4 + i] =
                static_cast<unsigned char>(static_cast<uint32_t>(num_2) >> (8 * i));
        }
        for (size_t i = 0; r != nullptr && i < r->sessions.size(); ++i) {
            for (const Exchange& e : r->sessions[i].exchanges) {
                const bool pre = i == 0 && e.request.command == CMD_SET_PREPARE_IMG_PRE;
                const bool main = i == 1 && e.request.command == CMD_SET_PREPARE_IMG &&
                                  same_bytes(e.request.payload, want_payload, CMD_PAYLOAD_SIZE);
                FUZZ_CHECK((pre || main) && e.request.value == value,
                           "prepare request %zu: command %d", i, e.request.command);
            }
        }
        // The second exchange decides. When the first session cannot open its camera, the slot is
        // forgotten and the second finds none; one that opened is always followed by a second.
        const SessionRecord* first = session(r, 0);
        int want = -99;
        if (!lock_failed && first != nullptr && first->claimed) {
            want = r->sessions.size() == 2 ? exchange_rc(session(r, 1), silent(cam)) : kUnexpected;
        }
        FUZZ_CHECK(rc == want, "usb_cam_set_prepare_img gave %d, expected %d", rc, want);
    }

    void op_clean_idx_cnt() {
        const int slot = pick_slot();
        const int idx = in_.i32();
        const int cnt = in_.i32();
        const bool lock_failed = lock_fails_next_;
        begin_call();
        const int rc = usb_cam_set_clean_img_idx_cnt(slot, idx, cnt);
        const int cam = end_call("usb_cam_set_clean_img_idx_cnt", slot);
        const SessionRecord* s = session(record_of(cam), 0);
        if (s != nullptr && !s->exchanges.empty()) {
            unsigned char want[CMD_PAYLOAD_SIZE] = {};
            put_le32(want, static_cast<uint32_t>(idx));
            put_le32(want + 4, static_cast<uint32_t>(cnt));
            const CmdBlock& q = s->exchanges[0].request;
            FUZZ_CHECK(q.command == CMD_SET_CLEAN_IMG && q.value == 0 &&
                           same_bytes(q.payload, want, CMD_PAYLOAD_SIZE),
                       "clean-run request");
        }
        const int want = lock_failed ? -99 : exchange_rc(s, silent(cam));
        FUZZ_CHECK(rc == want, "usb_cam_set_clean_img_idx_cnt gave %d, expected %d", rc, want);
    }

    // ---- status ----

    template <typename F>
    void op_get_value(const char* what, int command, F call) {
        const int slot = pick_slot();
        const bool null_out = null_next();
        const int32_t before = in_.i32();
        Fenced out(sizeof(int));
        out.arm();
        std::memcpy(out.data(), &before, sizeof(before));
        const bool lock_failed = lock_fails_next_;
        begin_call();
        const int rc = call(slot, null_out ? nullptr : reinterpret_cast<int*>(out.data()));
        const int cam = end_call(what, slot);
        FUZZ_CHECK(out.fences_intact(), "%s wrote past the caller's int", what);
        const SessionRecord* s = session(record_of(cam), 0);
        const int want = lock_failed ? -99 : exchange_rc(s, silent(cam));
        FUZZ_CHECK(rc == want, "%s gave %d, expected %d", what, rc, want);
        int32_t after;
        std::memcpy(&after, out.data(), sizeof(after));
        if (s != nullptr && !s->exchanges.empty()) {
            const CmdBlock& q = s->exchanges[0].request;
            FUZZ_CHECK(q.command == command && q.value == (null_out ? 0 : before),
                       "%s sent command %d value %d", what, q.command, q.value);
        }
        if (null_out) {
            FUZZ_CHECK(after == before, "%s wrote through a null pointer's stand-in", what);
        } else if (rc == 0) {
            const int32_t answer = s->exchanges.empty() ? before : s->exchanges[0].value();
            FUZZ_CHECK(after == answer, "%s stored %d, the camera answered %d", what, after,
                       answer);
        } else {
            FUZZ_CHECK(after == before, "%s changed the int on failure", what);
        }
    }

    void op_get_exposure() {
        const int slot = pick_slot();
        const bool null1 = null_next();
        const bool null2 = null_next();
        const int32_t b1 = in_.i32();
        const int32_t b2 = in_.i32();
        int v1 = b1;
        int v2 = b2;
        begin_call();
        const int rc =
            usb_cam_get_exposure_param(slot, null1 ? nullptr : &v1, null2 ? nullptr : &v2);
        const int cam = end_call("usb_cam_get_exposure_param", slot);
        FUZZ_CHECK(rc == 0, "usb_cam_get_exposure_param gave %d", rc);
        int32_t want1 = b1;
        int32_t want2 = b2;
        const CallRecord* r = record_of(cam);
        for (size_t i = 0; r != nullptr && i < r->sessions.size(); ++i) {
            for (const Exchange& e : r->sessions[i].exchanges) {
                const bool first = e.request.command == CMD_GET_EXPOSURE_1;
                FUZZ_CHECK(first || e.request.command == CMD_GET_EXPOSURE_2, "exposure query");
                FUZZ_CHECK(e.request.value == (first ? (null1 ? 0 : b1) : (null2 ? 0 : b2)),
                           "exposure query value");
                if (e.sent && e.replied) {
                    (first ? want1 : want2) = e.value();
                }
            }
        }
        FUZZ_CHECK(v1 == (null1 ? b1 : want1) && v2 == (null2 ? b2 : want2),
                   "exposure outputs %d, %d", v1, v2);
    }

    template <typename F>
    void op_get_string(const char* what, int command, F call) {
        const int slot = pick_slot();
        const bool null_out = null_next();
        Fenced out(CMD_PAYLOAD_SIZE);
        out.arm();
        const bool lock_failed = lock_fails_next_;
        begin_call();
        const int rc = call(slot, null_out ? nullptr : out.chars());
        const int cam = end_call(what, slot);
        FUZZ_CHECK(out.fences_intact(), "%s wrote past the caller's 64 bytes", what);
        const SessionRecord* s = session(record_of(cam), 0);
        const int want = lock_failed ? -99 : exchange_rc(s, silent(cam));
        FUZZ_CHECK(rc == want, "%s gave %d, expected %d", what, rc, want);
        if (s != nullptr && !s->exchanges.empty()) {
            FUZZ_CHECK(s->exchanges[0].request.command == command, "%s command", what);
        }
        if (null_out) {
            FUZZ_CHECK(out.untouched(0, out.size()), "%s wrote with a null buffer", what);
            return;
        }
        const std::string text =
            rc == 0 && !s->exchanges.empty() ? payload_text(s->exchanges[0].payload(), 63) : "";
        FUZZ_CHECK(out.terminated_within(CMD_PAYLOAD_SIZE) && text == out.chars(),
                   "%s gave '%.63s', expected '%s'", what, out.chars(), text.c_str());
    }

    // ---- images ----

    void op_dir_info() {
        const int slot = pick_slot();
        const bool null_cnt = (in_.u8() & 0x3F) == 0;
        const bool null_items = null_next();
        static Fenced items(655360 * sizeof(int32_t) + 64);
        const size_t window = std::min(items.size(), 4 * (10 * (in_.remaining() + 2)));
        items.arm(window);
        Fenced cnt(sizeof(int));
        cnt.arm();
        const bool lock_failed = lock_fails_next_;
        begin_call();
        const int rc =
            usb_cam_get_img_dir_info(slot, null_cnt ? nullptr : reinterpret_cast<int*>(cnt.data()),
                                     null_items ? nullptr : reinterpret_cast<int*>(items.data()));
        const int cam = end_call("usb_cam_get_img_dir_info", slot);
        FUZZ_CHECK(items.fences_intact() && cnt.fences_intact(),
                   "the listing wrote past a caller's buffer");
        if (lock_failed) {
            FUZZ_CHECK(rc == -1 && cnt.untouched(0, 4), "a listing without the lock");
            return;
        }
        const CallRecord* r = record_of(cam);
        const bool quiet = silent(cam);
        size_t next = 0;
        auto take = [&]() { return session(r, next++); };

        // Version gate.
        const SessionRecord* s = take();
        unsigned char version[CMD_PAYLOAD_SIZE] = {};
        if (exchange_rc(s, quiet) == 0) {
            FUZZ_CHECK(s->exchanges[0].request.command == CMD_GET_DEV_VER, "version query");
            std::memcpy(version, s->exchanges[0].payload(), CMD_PAYLOAD_SIZE);
        }
        int want_rc = 0;
        int32_t want_cnt = 0;
        bool cnt_written = true;
        std::vector<int32_t> entries;
        if (strnlen(reinterpret_cast<const char*>(version), CMD_PAYLOAD_SIZE) > 16) {
            want_rc = -11;
            cnt_written = false;
        } else {
            s = take();
            int32_t count = 0;
            if (exchange_rc(s, quiet) == 0) {
                const Exchange& e = s->exchanges[0];
                FUZZ_CHECK(e.request.command == CMD_GET_IMG_DIR_INFO && e.request.value == 0,
                           "count query");
                count = e.value();
            }
            if (count <= 0 || !dir_pages_addressable(count)) {
                want_rc = -1;
            } else if (null_items) {
                want_cnt = count;
            } else {
                int32_t stored = 0;
                for (int page = 0; stored < count; ++page) {
                    const int n = std::min(count - stored, DIR_PAGE_ENTRIES);
                    s = take();
                    if (s != nullptr && !s->exchanges.empty()) {
                        FUZZ_CHECK(s->exchanges[0].request.value == dir_page_value(page, n),
                                   "page %d request word", page);
                    }
                    // A reply that stops before the last entry asked for delivers no page.
                    if (exchange_rc(s, quiet) != 0 ||
                        s->exchanges[0].reply_len < static_cast<size_t>(CMD_OFF_PAYLOAD + 4 * n)) {
                        break;
                    }
                    for (int i = 0; i < n; ++i) {
                        entries.push_back(get_le32s(s->exchanges[0].payload() + 4 * i));
                    }
                    stored += n;
                }
                want_rc = stored < count ? -1 : 0;
                want_cnt = stored;
                std::stable_sort(entries.begin(), entries.end(),
                                 [](int32_t a, int32_t b) { return key(a) < key(b); });
            }
        }
        FUZZ_CHECK(r == nullptr || next >= r->sessions.size(),
                   "the listing made %zu sessions, %zu expected", r->sessions.size(), next);
        FUZZ_CHECK(rc == want_rc, "usb_cam_get_img_dir_info gave %d, expected %d", rc, want_rc);
        if (!null_cnt) {
            int32_t got;
            std::memcpy(&got, cnt.data(), sizeof(got));
            FUZZ_CHECK(cnt_written ? got == want_cnt : cnt.untouched(0, 4),
                       "dir_cnt %d, expected %d", got, want_cnt);
        }
        if (!null_items) {
            FUZZ_CHECK(same_bytes(items.data(), reinterpret_cast<const uint8_t*>(entries.data()),
                                  entries.size() * 4),
                       "the listing's %zu entries", entries.size());
            FUZZ_CHECK(items.untouched(entries.size() * 4, window),
                       "the listing wrote entries past the %zu it reported", entries.size());
        }
    }

    // A download's session frame: -1 when no session got a claimed camera.
    bool download_opened(const SessionRecord* s) const { return s != nullptr && s->claimed; }

    void op_get_img_package() {
        const int slot = pick_slot();
        const bool null_pkg = (in_.u8() & 0x3F) == 0;
        static Fenced pkg(static_cast<size_t>(DATA_CAPACITY));
        pkg.arm(kWindow);
        const bool lock_failed = lock_fails_next_;
        begin_call();
        const int rc = usb_cam_get_img_package(slot, null_pkg ? nullptr : pkg.data());
        const int cam = end_call("usb_cam_get_img_package", slot);
        FUZZ_CHECK(pkg.fences_intact(), "the package was written past the caller's buffer");
        const CallRecord* r = record_of(cam);
        const SessionRecord* s = session(r, 0);
        int want = -1;
        if (!lock_failed && download_opened(s)) {
            want = 0;
            if (null_pkg) {
                FUZZ_CHECK(s->exchanges.empty(), "a request for a null buffer");
            } else {
                const int n = recv_rc(*s, r->stream, silent(cam));
                const Stream& st = r->stream;
                FUZZ_CHECK(same_bytes(pkg.data(), st.bytes.data(), st.delivered) &&
                               pkg.untouched(st.delivered, kWindow),
                           "the caller's buffer does not hold exactly what arrived");
                if (n > 0) {
                    want = static_cast<int>(std::max<int64_t>(ref_package_size(st.bytes, n), 0));
                }
            }
        }
        FUZZ_CHECK(rc == want, "usb_cam_get_img_package gave %d, expected %d", rc, want);
        if (want <= 0 && !download_opened(s)) {
            FUZZ_CHECK(pkg.untouched(0, kWindow), "a failed open wrote the package buffer");
        }
    }

    void op_get_img_data() {
        const int slot = pick_slot();
        const uint8_t nulls = in_.u8();
        const bool null_data = (nulls & 3) == 0, null_size = (nulls & 12) == 0,
                   null_name = (nulls & 48) == 0;
        static Fenced data(static_cast<size_t>(DATA_CAPACITY - IMG_PKG_HDR_SIZE));
        data.arm(kWindow);
        Fenced size(sizeof(int)), name(IMG_NAME_SIZE);
        size.arm();
        name.arm();
        const bool lock_failed = lock_fails_next_;
        begin_call();
        const int rc =
            usb_cam_get_img_data(slot, null_data ? nullptr : data.data(),
                                 null_size ? nullptr : reinterpret_cast<int*>(size.data()),
                                 null_name ? nullptr : name.chars());
        const int cam = end_call("usb_cam_get_img_data", slot);
        FUZZ_CHECK(data.fences_intact() && size.fences_intact() && name.fences_intact(),
                   "usb_cam_get_img_data wrote past a caller's buffer");
        const CallRecord* r = record_of(cam);
        const SessionRecord* s = session(r, 0);
        if (lock_failed || !download_opened(s)) {
            FUZZ_CHECK(rc == -1 && data.untouched(0, kWindow) && size.untouched(0, 4) &&
                           name.untouched(0, IMG_NAME_SIZE),
                       "usb_cam_get_img_data without a camera gave %d or wrote", rc);
            return;
        }
        int want = 0;
        std::string want_name;
        if (!buffers_) {
            FUZZ_CHECK(s->exchanges.empty(), "a download into a missing buffer");
        } else {
            const int n = recv_rc(*s, r->stream, silent(cam));
            if (n > 0) {
                const int64_t img = ref_package_size(r->stream.bytes, n);
                if (img >= 0) {
                    want = static_cast<int>(img);
                    want_name = ref_short_name(r->stream.bytes.data());
                }
            }
        }
        FUZZ_CHECK(rc == want, "usb_cam_get_img_data gave %d, expected %d", rc, want);
        if (!null_data) {
            const size_t copied = static_cast<size_t>(want);
            FUZZ_CHECK(copied == 0 || same_bytes(data.data(),
                                                 r->stream.bytes.data() + IMG_PKG_HDR_SIZE, copied),
                       "the image bytes differ from what the camera sent");
            FUZZ_CHECK(data.untouched(copied, kWindow), "image bytes written past the image");
        }
        if (!null_size) {
            int32_t got;
            std::memcpy(&got, size.data(), 4);
            FUZZ_CHECK(got == want, "size %d, expected %d", got, want);
        }
        if (!null_name) {
            FUZZ_CHECK(name.terminated_within(IMG_NAME_SIZE) && want_name == name.chars(),
                       "short name '%.63s', expected '%s'", name.chars(), want_name.c_str());
        }
    }

    // Everything the download left under the host's root must be the one expected file (and
    // folders made for it directly inside the download directory); then it is removed.
    void check_and_clean_downloads(const std::string& want_path, const std::string& dir) {
        const Host& h = host();
        FUZZ_CHECK(list_dir(h.root) == std::vector<std::string>({"a"}),
                   "something was written next to the download directory");
        FUZZ_CHECK(list_dir(h.root + "/a") == std::vector<std::string>({"dl"}),
                   "something was written next to the download directory");
        for (const std::string& base : {h.dl, h.long_dir}) {
            for (const std::string& sub : list_dir(base)) {
                const std::string p = base + "/" + sub;
                if (p == h.long_dir) {
                    continue;
                }
                FUZZ_CHECK(is_dir(p), "a file %s directly in the download directory", p.c_str());
                for (const std::string& f : list_dir(p)) {
                    FUZZ_CHECK(p + "/" + f == want_path && base == dir, "an unexpected file %s/%s",
                               p.c_str(), f.c_str());
                }
                remove_tree(p);
            }
        }
    }

    void op_get_img_file() {
        const Host& h = host();
        const int slot = pick_slot();
        const uint8_t choice = in_.u8();
        const bool null_name = (choice & 0x30) == 0;
        const std::string* dirs[] = {nullptr, &h.dl, &h.long_dir, &h.missing_dir};
        const std::string* dir = dirs[choice & 3];
        Fenced name(IMG_NAME_SIZE);
        name.arm();
        const int seq_before = LibraryTestAccess::img_seq();
        const bool lock_failed = lock_fails_next_;
        begin_call();
        const int rc = usb_cam_get_img_file(slot, dir != nullptr ? dir->c_str() : nullptr,
                                            null_name ? nullptr : name.chars());
        const int cam = end_call("usb_cam_get_img_file", slot);
        FUZZ_CHECK(name.fences_intact(), "the file name was written past the caller's 64 bytes");
        const CallRecord* r = record_of(cam);
        const SessionRecord* s = session(r, 0);
        int want = -1;
        int seq_want = seq_before;
        std::string want_name, want_path;
        std::vector<uint8_t> want_bytes;
        if (!lock_failed && download_opened(s)) {
            if (dir == nullptr) {
                want = 0;
                FUZZ_CHECK(s->exchanges.empty(), "a download without a directory asked");
            } else if (!buffers_) {
                want = -1;
                FUZZ_CHECK(s->exchanges.empty(), "a download into a missing buffer");
            } else {
                const int n = recv_rc(*s, r->stream, silent(cam));
                want = n;
                const int64_t img = n > 0 ? ref_package_size(r->stream.bytes, n) : -1;
                if (n > 0 && img < 0) {
                    want = 0;
                } else if (n > 0) {
                    char sub[IMG_PART_SIZE];
                    char file[IMG_NAME_SIZE];
                    img_name_stored(r->stream.bytes.data(), sub, file, seq_want);
                    want_path = *dir + "/" + sub + "/" + file;
                    if (want_path.size() > static_cast<size_t>(IMG_PATH_SIZE - 1) ||
                        dir == &h.missing_dir) {
                        want = 0;
                        want_path.clear();
                    } else {
                        want_name = file;
                        want_bytes.assign(r->stream.bytes.begin() + IMG_PKG_HDR_SIZE,
                                          r->stream.bytes.begin() + IMG_PKG_HDR_SIZE +
                                              static_cast<ptrdiff_t>(img));
                    }
                }
            }
        }
        FUZZ_CHECK(rc == want, "usb_cam_get_img_file gave %d, expected %d", rc, want);
        FUZZ_CHECK(LibraryTestAccess::img_seq() == seq_want, "the image counter is %d, expected %d",
                   LibraryTestAccess::img_seq(), seq_want);
        if (!null_name) {
            if (want == -1 && (lock_failed || !download_opened(s))) {
                FUZZ_CHECK(name.untouched(0, IMG_NAME_SIZE), "a name without a camera");
            } else {
                FUZZ_CHECK(name.terminated_within(IMG_NAME_SIZE) && want_name == name.chars(),
                           "file name '%.63s', expected '%s'", name.chars(), want_name.c_str());
            }
        }
        if (!want_path.empty()) {
            FUZZ_CHECK(read_file(want_path) == want_bytes && exists(want_path),
                       "%s does not hold the image", want_path.c_str());
        }
        check_and_clean_downloads(want_path, dir != nullptr ? *dir : std::string());
    }

    void op_parse_img_header() {
        const uint8_t flags = in_.u8();
        std::unique_ptr<unsigned char[]> hdr(new unsigned char[IMG_PKG_HDR_SIZE]);
        in_.fill(hdr.get(), IMG_PKG_HDR_SIZE);
        if ((flags & 1) != 0) {
            put_le32(hdr.get(), IMG_PKG_MAGIC);
        }
        Fenced hs(sizeof(int)), is(sizeof(int)), nm(IMG_NAME_SIZE);
        hs.arm();
        is.arm();
        nm.arm();
        begin_call();
        const int rc = usb_cam_parse_img_header((flags & 2) != 0 ? nullptr : hdr.get(),
                                                reinterpret_cast<int*>(hs.data()),
                                                reinterpret_cast<int*>(is.data()), nm.chars());
        end_call("usb_cam_parse_img_header", 0);
        FUZZ_CHECK(hs.fences_intact() && is.fences_intact() && nm.fences_intact(),
                   "usb_cam_parse_img_header wrote past a caller's buffer");
        const bool valid = (flags & 2) == 0 && get_le32(hdr.get()) == IMG_PKG_MAGIC;
        FUZZ_CHECK(rc == (valid ? get_le32s(hdr.get() + IMG_PKG_OFF_IMG_SIZE) : 0),
                   "usb_cam_parse_img_header gave %d", rc);
        FUZZ_CHECK(nm.terminated_within(IMG_NAME_SIZE), "header name not terminated");
    }

    void op_get_log_file() {
        const Host& h = host();
        const int slot = pick_slot();
        const uint8_t choice = in_.u8() % 3;
        const std::string* paths[] = {nullptr, &h.log_path, &h.log_missing};
        const std::string* path = paths[choice];
        const bool lock_failed = lock_fails_next_;
        begin_call();
        const int rc = usb_cam_get_log_file(slot, path != nullptr ? path->c_str() : nullptr);
        const int cam = end_call("usb_cam_get_log_file", slot);
        const CallRecord* r = record_of(cam);
        const SessionRecord* s = session(r, 0);
        int want = -1;
        bool written = false;
        if (!lock_failed && download_opened(s)) {
            if (path == nullptr) {
                want = 0;
                FUZZ_CHECK(s->exchanges.empty(), "a log request without a path");
            } else if (!buffers_) {
                want = -4;
                FUZZ_CHECK(s->exchanges.empty(), "a log request into a missing buffer");
            } else {
                const int n = recv_rc(*s, r->stream, silent(cam));
                if (n <= 0) {
                    want = -4;
                } else if (path == &h.log_missing) {
                    want = -3;
                } else {
                    want = 0;
                    written = true;
                    const std::vector<uint8_t> log(r->stream.bytes.begin(),
                                                   r->stream.bytes.begin() + n);
                    FUZZ_CHECK(read_file(h.log_path) == log, "the log file differs from the log");
                }
            }
        }
        FUZZ_CHECK(rc == want, "usb_cam_get_log_file gave %d, expected %d", rc, want);
        FUZZ_CHECK(written == exists(h.log_path) && !exists(h.log_missing),
                   "a log file where none belongs");
        unlink(h.log_path.c_str());
    }

    void op_liveview() {
        const int slot = pick_slot();
        const uint8_t nulls = in_.u8();
        const bool null_bmp = (nulls & 0x0F) == 0, null_len = (nulls & 0xF0) == 0;
        static Fenced bmp(BMP_BUF_SIZE);
        bmp.arm();
        Fenced len(sizeof(int));
        len.arm();
        const bool lock_failed = lock_fails_next_;
        begin_call();
        const int rc =
            usb_cam_get_liveview_frame(slot, null_bmp ? nullptr : bmp.data(),
                                       null_len ? nullptr : reinterpret_cast<int*>(len.data()));
        const int cam = end_call("usb_cam_get_liveview_frame", slot);
        FUZZ_CHECK(bmp.fences_intact() && len.fences_intact(),
                   "the live view wrote past a caller's buffer");
        if (lock_failed) {
            FUZZ_CHECK(rc == -1 && len.untouched(0, 4) && bmp.untouched(0, bmp.size()),
                       "a live view without the lock");
            return;
        }
        const CallRecord* r = record_of(cam);
        const SessionRecord* s = session(r, 0);
        int64_t want_len = 0;
        int w = 0, hgt = 0;
        if (download_opened(s) && buffers_) {
            const int n = recv_rc(*s, r->stream, silent(cam));
            if (n >= 16) {
                w = get_le32s(r->stream.bytes.data());
                hgt = get_le32s(r->stream.bytes.data() + 4);
                if (ref_frame_fits(w, hgt, n, BGR_BUF_SIZE, BMP_BUF_SIZE)) {
                    want_len = 54 + ref_bmp_stride(w) * hgt;
                }
            }
        } else if (download_opened(s)) {
            FUZZ_CHECK(s->exchanges.empty(), "a frame request into a missing buffer");
        }
        FUZZ_CHECK(rc == 0, "usb_cam_get_liveview_frame gave %d", rc);
        if (!null_len) {
            int32_t got;
            std::memcpy(&got, len.data(), 4);
            FUZZ_CHECK(got == want_len, "bmp_len %d, expected %lld", got,
                       static_cast<long long>(want_len));
        }
        if (null_bmp) {
            return;
        }
        FUZZ_CHECK(bmp.untouched(static_cast<size_t>(want_len), bmp.size()),
                   "the BMP was written past its length");
        if (want_len == 0) {
            return;
        }
        const uint8_t* b = bmp.data();
        FUZZ_CHECK(b[0] == 'B' && b[1] == 'M' && get_le32(b + 2) == want_len &&
                       get_le32s(b + 18) == w && get_le32s(b + 22) == hgt,
                   "BMP header of a %dx%d frame", w, hgt);
        // The pixels of small frames against the documented formula, bottom row first.
        const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(hgt);
        if (pixels > 0 && pixels <= 320 * 240) {
            std::vector<unsigned char> bgr(3 * pixels);
            reference_yuv_to_bgr(r->stream.bytes.data() + 16, w, hgt, bgr.data());
            const size_t row = 3 * static_cast<size_t>(w);
            const size_t stride = static_cast<size_t>(ref_bmp_stride(w));
            for (int y = 0; y < hgt; ++y) {
                FUZZ_CHECK(same_bytes(b + 54 + stride * static_cast<size_t>(hgt - 1 - y),
                                      bgr.data() + row * static_cast<size_t>(y), row),
                           "BMP row of frame row %d", y);
            }
        }
    }

    // ---- firmware ----

    void op_check_upgrade() {
        const Host& h = host();
        const int slot = pick_slot();
        const uint8_t mode = in_.u8();
        const bool present = (mode & 3) != 0;
        if (present) {
            std::vector<uint8_t> file(in_.u16() % (FW_HEADER_SIZE + 100));
            in_.fill(file.data(), file.size());
            write_file(h.fw_path, file);
        }
        // The file named by directory and name, or by the name alone; or a path too long to
        // compose, which names no file.
        const bool by_dir = (mode & 4) != 0;
        const bool too_long = (mode & 0x38) == 0x38;
        std::string dir = h.root;
        std::string name = too_long ? std::string(FW_PATH_SIZE, 'n')
                           : by_dir ? "fw.bin"
                                    : h.fw_path;
        const bool lock_failed = lock_fails_next_;
        begin_call();
        const int rc = usb_cam_check_upgrade(slot, by_dir ? &dir[0] : nullptr, &name[0]);
        const int cam = end_call("usb_cam_check_upgrade", slot);
        FwHeader hdr;
        if (present) {
            std::vector<uint8_t> raw = read_file(h.fw_path);
            raw.resize(FW_HEADER_SIZE, 0);
            hdr = fw_header_parse(raw.data());
        }
        unlink(h.fw_path.c_str());
        const CallRecord* r = record_of(cam);
        int want = 0;
        size_t sessions_want = 0;
        if (present && !too_long && !lock_failed) {
            const bool quiet = silent(cam);
            const SessionRecord* m = session(r, 0);
            const int model_rc = exchange_rc(m, quiet);
            const SessionRecord* t = m != nullptr && m->claimed ? session(r, 1) : nullptr;
            const int type_rc = exchange_rc(t, quiet);
            sessions_want = r == nullptr ? 0 : std::min<size_t>(r->sessions.size(), 2);
            if (model_rc == 0 && type_rc == 0) {
                const Exchange& me = m->exchanges[0];
                const Exchange& te = t->exchanges[0];
                FUZZ_CHECK(me.request.command == CMD_GET_MODEL &&
                               te.request.command == CMD_GET_CAM_TYPE && te.request.value == 0,
                           "the check's queries");
                const std::string cam_model =
                    field_string(reinterpret_cast<const char*>(me.payload()));
                const FwRuleResult rule =
                    ref_rules(field_string(hdr.fw_model), hdr.func_num, cam_model, te.value());
                if (rule == FwRuleResult::CompareVersions) {
                    const SessionRecord* v = session(r, 2);
                    sessions_want = 3;
                    if (exchange_rc(v, quiet) == 0) {
                        FUZZ_CHECK(v->exchanges[0].request.command == CMD_GET_DEV_VER,
                                   "the check's version query");
                        want = ref_version_compare(
                            field_string(hdr.fw_version),
                            field_string(reinterpret_cast<const char*>(v->exchanges[0].payload())));
                    }
                }
            }
        }
        FUZZ_CHECK(r == nullptr || r->sessions.size() <= sessions_want,
                   "the check made %zu sessions, at most %zu expected", r->sessions.size(),
                   sessions_want);
        FUZZ_CHECK(rc == want, "usb_cam_check_upgrade gave %d, expected %d", rc, want);
    }

    void op_system_upgrade() {
        const Host& h = host();
        const int slot = pick_slot();
        const uint8_t mode = in_.u8();
        std::vector<uint8_t> file;
        static const size_t kSizes[] = {0, 1, 16383, 16384, 16385, 3 * 16384};
        const bool present = (mode & 7) != 7;
        if (present) {
            if ((mode & 7) == 6) {
                file.resize(in_.u16());
                in_.fill(file.data(), file.size());
            } else {
                file.resize(kSizes[mode & 7]);
                for (size_t i = 0; i < file.size(); ++i) {
                    file[i] = static_cast<uint8_t>(i * 131 + mode);
                }
            }
            write_file(h.push_path, file);
        }
        const bool null_name = (mode & 0x18) == 0x18;
        const bool by_dir = (mode & 0x20) != 0;
        const bool too_long = (mode & 0xC0) == 0xC0;  // a path that cannot be composed
        std::string dir = h.root;
        std::string name = too_long ? std::string(FW_PATH_SIZE, 'n')
                           : by_dir ? "push.bin"
                                    : h.push_path;
        const bool lock_failed = lock_fails_next_;
        begin_call();
        const int rc = usb_cam_system_upgrade(slot, by_dir ? &dir[0] : nullptr,
                                              null_name ? nullptr : &name[0]);
        const int cam = end_call("usb_cam_system_upgrade", slot);
        unlink(h.push_path.c_str());
        const CallRecord* r = record_of(cam);
        const SessionRecord* s = session(r, 0);
        const bool opened = !null_name && !lock_failed && download_opened(s);
        FUZZ_CHECK(rc == (opened ? 0 : -1), "usb_cam_system_upgrade gave %d", rc);
        if (null_name) {
            FUZZ_CHECK(cam < 0, "a push without a name reached the camera");
        }
        if (!opened || silent(cam)) {
            return;
        }
        // Nothing is sent without the transfer buffer or without the file.
        const Push& p = r->push;
        FUZZ_CHECK(p.header == (present && buffers_ && !too_long),
                   "file-push header sent: %d, file: %d", p.header, present);
        if (!p.header) {
            return;
        }
        FUZZ_CHECK(p.announced_size == static_cast<int32_t>(file.size()),
                   "announced %d bytes of %zu", p.announced_size, file.size());
        if (p.name_seen) {
            std::vector<uint8_t> want(FW_NAME_BLOCK_SIZE, 0);
            std::memcpy(want.data(), name.data(), name.size());
            FUZZ_CHECK(p.name_block == want, "the name block");
        }
        FUZZ_CHECK(
            p.data.size() <= file.size() && same_bytes(p.data.data(), file.data(), p.data.size()),
            "the chunks are not the file's bytes");
    }

    const HarnessConfig& cfg_;
    Script in_;
    // The devices of the story, owned by the stand-in until the next usb_standin_reset.
    std::vector<ScriptedCamera*> cams_;
    sim::ForeignDevice* foreign_ = nullptr;
    std::vector<int> faults_;  // USB_STANDIN_*
    int slots_[SLOT_COUNT] = {};
    int nslots_ = 0;
    int slot_cam_[SLOT_COUNT + 1] = {-1, -1, -1, -1, -1, -1};
    bool lock_fails_next_ = false;
    bool lifecycle_ = false;  // the story's one init, exit or both has run

    // The library's state as the calls so far left it (shared by all stories).
    static bool ctx_;
    static bool buffers_;
};

bool Story::ctx_ = true;
bool Story::buffers_ = true;

}  // namespace

void harness_init() {
    // The library's log lines are not the subject; USB_CAM_FUZZ_LOG=1 keeps them for triage.
    const char* keep = std::getenv("USB_CAM_FUZZ_LOG");
    if (keep == nullptr || keep[0] != '1') {
        std::freopen("/dev/null", "w", stdout);
    } else {
        std::setvbuf(stdout, nullptr, _IONBF, 0);  // a crash must not swallow the last lines
    }
    Host& h = host();
    char tmpl[] = "/tmp/usbcam-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl) != nullptr, "mkdtemp");
    h.root = tmpl;
    h.dl = h.root + "/a/dl";
    FUZZ_CHECK(mkdir((h.root + "/a").c_str(), 0700) == 0 && mkdir(h.dl.c_str(), 0700) == 0,
               "mkdir");
    // 104 characters: "Test" and an invented name (20) fit in 127, a few more do not.
    h.long_dir = h.dl + "/" + std::string(104 - h.dl.size() - 1, 'L');
    FUZZ_CHECK(mkdir(h.long_dir.c_str(), 0700) == 0, "mkdir");
    h.missing_dir = h.root + "/a/missing";
    h.log_path = h.root + "/log.bin";
    h.log_missing = h.root + "/nodir/log.bin";
    h.fw_path = h.root + "/fw.bin";
    h.push_path = h.root + "/push.bin";
    std::atexit(cleanup_host);
    failure_cleanup() = cleanup_host;
    __sanitizer_set_death_callback(cleanup_host);
    check_ops_cover_the_table();
    usb_cam_set_debug_level(0);
    FUZZ_CHECK(usb_cam_func_init() == 0, "usb_cam_func_init");
}

void run_story(const HarnessConfig& config, const uint8_t* data, size_t size) {
    Story story(config, data, size);
    story.run();
}

}  // namespace fuzz
