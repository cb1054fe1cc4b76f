// The camera's image directory listing through usb_cam_get_img_dir_info against a virtual camera:
// the version gate, the count, the pages of ten and the order the entries reach the host in.
// The faults hunted: a page word with the page and the count in the wrong halves, a remainder
// page asked for when there is none (or missed), a gate off by one character, entries written
// past the count or when the gate refused, a failed page filled from the previous page's payload
// and reported as a complete listing, a count whose page numbers no longer fit their 16 bits
// (pages that wrap to page 0), and the caller's count left stale when the camera has none.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/cmd_block.h"
#include "core/test_access.h"
#include "protocol/dir_sort.h"
#include "support/fixture.h"

namespace {

using namespace usb_cam;
using rig::capture_stdout;
using sim::Fault;
using sim::XferStatus;

constexpr int kMark = 0x5EE5EE5E;  // in the caller's array where nothing may be stored

uint32_t entry(uint32_t high, uint32_t low) {
    return high << 16 | low;
}

// Entries already in order, each with its index in the low half, so any misplaced page shows.
std::vector<uint32_t> ascending(int n) {
    std::vector<uint32_t> v;
    for (int i = 0; i < n; ++i) {
        v.push_back(entry(static_cast<uint32_t>(100 + i), static_cast<uint32_t>(i)));
    }
    return v;
}

class DirInfo : public rig::OneCamera {
  protected:
    // The value words of every CMD_GET_IMG_DIR_INFO request, the count query's 0 first.
    std::vector<int32_t> dir_values() const { return cameras_[0]->values_sent(149); }
    std::vector<int> items_ = std::vector<int>(40, kMark);
};

struct PageCase {
    int count;
    std::vector<int32_t> values;  // the count query, then one word per page
    int result;
    int dir_cnt;
};
void PrintTo(const PageCase& p, std::ostream* os) {
    *os << "count " << p.count;
}

class DirPages : public DirInfo, public ::testing::WithParamInterface<PageCase> {};

TEST_P(DirPages, PagesOfTenThenTheRemainder) {
    const PageCase& p = GetParam();
    const std::vector<uint32_t> entries = ascending(p.count);
    c().set_dir_entries(entries);
    int dir_cnt = 99;
    EXPECT_EQ(usb_cam_get_img_dir_info(1, &dir_cnt, items_.data()), p.result);
    EXPECT_EQ(dir_cnt, p.dir_cnt);
    EXPECT_EQ(dir_values(), p.values);
    for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
        const int want = i < p.count ? static_cast<int>(entries[i]) : kMark;
        EXPECT_EQ(items_[i], want) << "index " << i;
    }
    // The version query comes first, with value 0.
    const auto req = c().requests();
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req[0].command, 143);
    EXPECT_EQ(req[0].direction, CMD_DIR_GET);
    EXPECT_EQ(req[0].value, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, DirPages,
    ::testing::Values(PageCase{25, {0, 0x0000000A, 0x0001000A, 0x00020005}, 0, 25},
                      PageCase{20, {0, 0x0000000A, 0x0001000A}, 0, 20},
                      PageCase{7, {0, 0x00000007}, 0, 7}, PageCase{10, {0, 0x0000000A}, 0, 10},
                      PageCase{1, {0, 0x00000001}, 0, 1}, PageCase{0, {0}, -1, 0}),
    [](const auto& info) { return "Count" + std::to_string(info.param.count); });

TEST_F(DirInfo, EntriesAreSortedByTheirSignedHighHalf) {
    c().set_dir_entries(
        {entry(3, 1), entry(1, 5), entry(3, 0), entry(2, 2), entry(1, 0), entry(0x8000, 7)});
    int dir_cnt = 0;
    ASSERT_EQ(usb_cam_get_img_dir_info(1, &dir_cnt, items_.data()), 0);
    ASSERT_EQ(dir_cnt, 6);
    const std::vector<int> want = {static_cast<int>(entry(0x8000, 7)),
                                   static_cast<int>(entry(1, 5)),
                                   static_cast<int>(entry(1, 0)),
                                   static_cast<int>(entry(2, 2)),
                                   static_cast<int>(entry(3, 1)),
                                   static_cast<int>(entry(3, 0)),
                                   kMark};
    EXPECT_EQ(std::vector<int>(items_.begin(), items_.begin() + 7), want);
}

TEST_F(DirInfo, SortRunsOverEveryPageNotEachPageAlone) {
    std::vector<uint32_t> entries;
    for (int i = 0; i < 23; ++i) {
        entries.push_back(entry(static_cast<uint32_t>(23 - i), static_cast<uint32_t>(i)));
    }
    c().set_dir_entries(entries);
    int dir_cnt = 0;
    ASSERT_EQ(usb_cam_get_img_dir_info(1, &dir_cnt, items_.data()), 0);
    for (int i = 0; i < 23; ++i) {
        EXPECT_EQ(items_[i], static_cast<int>(entries[22 - i])) << i;
    }
    EXPECT_EQ(items_[23], kMark);
}

// ---------------------------------------------------------------------------------------------
// The version gate

struct GateCase {
    const char* what;
    std::vector<uint8_t> version;  // the 64 payload bytes, zero-padded
    int result;
};
void PrintTo(const GateCase& g, std::ostream* os) {
    *os << g.what;
}

class VersionGate : public DirInfo, public ::testing::WithParamInterface<GateCase> {};

TEST_P(VersionGate, LongerThanSixteenCharactersIsRefusedBeforeTheCount) {
    const GateCase& g = GetParam();
    sim::Payload p{};
    std::copy(g.version.begin(), g.version.end(), p.begin());
    c().set_payload_answer(CMD_GET_DEV_VER, p);
    c().set_dir_entries(ascending(3));
    int dir_cnt = 77;
    EXPECT_EQ(usb_cam_get_img_dir_info(1, &dir_cnt, items_.data()), g.result);
    if (g.result == -11) {
        EXPECT_EQ(dir_cnt, 77);
        EXPECT_TRUE(dir_values().empty());
        EXPECT_EQ(items_[0], kMark);
    } else {
        EXPECT_EQ(dir_cnt, 3);
        EXPECT_EQ(dir_values(), (std::vector<int32_t>{0, 3}));
    }
}

std::vector<uint8_t> text(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionGate,
    ::testing::Values(GateCase{"Sixteen", text("V1.2.3-abcdefghi"), 0},
                      GateCase{"Seventeen", text("V1.2.3-abcdefghij"), -11},
                      GateCase{"Empty", {}, 0},
                      // No zero byte anywhere in the payload: longer than sixteen.
                      GateCase{"Unterminated", std::vector<uint8_t>(64, 'V'), -11},
                      // What follows the zero is not part of the string.
                      GateCase{"ShortThenJunk",
                               text(std::string("V1") + '\0' + std::string(40, 'x')), 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DirInfo, FailedVersionQueryLeavesAnEmptyStringWhichPasses) {
    sim::Payload long_version;
    long_version.fill('V');
    c().set_payload_answer(CMD_GET_DEV_VER, long_version);
    c().set_dir_entries(ascending(2));
    c().inject(Fault::reply(XferStatus::Stall));  // the version reply: its payload never arrives
    int dir_cnt = 0;
    EXPECT_EQ(usb_cam_get_img_dir_info(1, &dir_cnt, items_.data()), 0);
    EXPECT_EQ(dir_cnt, 2);
}

// ---------------------------------------------------------------------------------------------
// Counts that give no listing

TEST_F(DirInfo, NoCountStoresZeroAndAsksForNoPage) {
    struct {
        const char* what;
        std::function<void()> arm;
    } cases[] = {
        {"negative count", [&] { c().force_dir_count(-3); }},
        {"count query not sent", [&] { c().inject(Fault::request_write(XferStatus::Stall, 2)); }},
        {"no count reply", [&] { c().inject(Fault::reply(XferStatus::IoError, 2)); }},
    };
    c().set_dir_entries(ascending(5));
    for (auto& k : cases) {
        clear_records();
        k.arm();
        int dir_cnt = 99;
        EXPECT_EQ(usb_cam_get_img_dir_info(1, &dir_cnt, items_.data()), -1) << k.what;
        EXPECT_EQ(dir_cnt, 0) << k.what;
        EXPECT_LE(dir_values().size(), 1u) << k.what;
        EXPECT_EQ(items_[0], kMark) << k.what;
        c().force_dir_count(std::nullopt);
    }
}

TEST_F(DirInfo, NoCameraStoresZeroAndClearsTheSlot) {
    int dir_cnt = 99;
    EXPECT_EQ(usb_cam_get_img_dir_info(2, &dir_cnt, items_.data()), -1);  // never scanned
    EXPECT_EQ(dir_cnt, 0);
    dir_cnt = 99;
    EXPECT_EQ(usb_cam_get_img_dir_info(0, &dir_cnt, items_.data()), -1);
    EXPECT_EQ(dir_cnt, 0);

    bus_->unplug(c());
    usb_cam_set_debug_level(1);
    dir_cnt = 99;
    const std::string out = capture_stdout(
        [&] { EXPECT_EQ(usb_cam_get_img_dir_info(1, &dir_cnt, items_.data()), -1); });
    // The version step fails loudly and clears the slot; the count step then finds no camera.
    EXPECT_EQ(out, "libusb_open fail, return (-4)\n");
    EXPECT_EQ(dir_cnt, 0);
    EXPECT_FALSE(LibraryTestAccess::slot_known(1));
    EXPECT_EQ(items_[0], kMark);
}

TEST_F(DirInfo, WithoutAnArrayOnlyTheCountIsRead) {
    c().set_dir_entries(ascending(25));
    int dir_cnt = 0;
    EXPECT_EQ(usb_cam_get_img_dir_info(1, &dir_cnt, nullptr), 0);
    EXPECT_EQ(dir_cnt, 25);
    EXPECT_EQ(dir_values(), (std::vector<int32_t>{0}));
}

TEST_F(DirInfo, CountIsLoggedInHexAtDetailLevel) {
    c().set_dir_entries(ascending(25));
    int dir_cnt = 0;
    usb_cam_set_debug_level(2);
    std::string out = capture_stdout([&] { usb_cam_get_img_dir_info(1, &dir_cnt, nullptr); });
    EXPECT_EQ(out, "");
    usb_cam_set_debug_level(3);
    out = capture_stdout([&] { usb_cam_get_img_dir_info(1, &dir_cnt, nullptr); });
    EXPECT_EQ(out, "get configuration (3)\nget configuration (3)\nparam = 0x19\n");
}

// ---------------------------------------------------------------------------------------------
// Safety: pages that never arrived, and pages that cannot be addressed

struct PageFault {
    const char* what;
    Fault fault;
    int dir_cnt;  // entries that arrived before the failed page
    int pages;    // page requests that reached the camera
};
void PrintTo(const PageFault& f, std::ostream* os) {
    *os << f.what;
}

class FailedPage : public DirInfo, public ::testing::WithParamInterface<PageFault> {};

TEST_P(FailedPage, EndsTheListingWithTheEntriesThatArrived) {
    const PageFault& f = GetParam();
    const std::vector<uint32_t> entries = ascending(25);
    c().set_dir_entries(entries);
    c().inject(f.fault);
    int dir_cnt = 99;
    EXPECT_EQ(usb_cam_get_img_dir_info(1, &dir_cnt, items_.data()), -1);
    EXPECT_EQ(dir_cnt, f.dir_cnt);
    for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
        // Never the previous page's payload in place of the missing one.
        const int want = i < f.dir_cnt ? static_cast<int>(entries[i]) : kMark;
        EXPECT_EQ(items_[i], want) << "index " << i;
    }
    // No page after the failed one is asked for.
    EXPECT_EQ(dir_values().size(), static_cast<size_t>(1 + f.pages));
}

// Exchanges of one listing: 1 version, 2 count, 3 page 0, 4 page 1, 5 page 2.
INSTANTIATE_TEST_SUITE_P(
    Pages, FailedPage,
    ::testing::Values(PageFault{"FirstPageNoReply", Fault::reply(XferStatus::Stall, 3), 0, 1},
                      PageFault{"SecondPageNoReply", Fault::reply(XferStatus::Stall, 4), 10, 2},
                      PageFault{"LastPageNoReply", Fault::reply(XferStatus::IoError, 5), 20, 3},
                      // 48 bytes: the reply stops after 7 of the 10 entries asked for.
                      PageFault{"SecondPageCutShort", Fault::reply_short(40, 4), 10, 2},
                      PageFault{"SecondPageNotSent", Fault::request_write(XferStatus::Stall, 4), 10,
                                1}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DirInfo, FailedPageStillSortsWhatArrived) {
    std::vector<uint32_t> entries;
    for (int i = 0; i < 15; ++i) {
        entries.push_back(entry(static_cast<uint32_t>(50 - i), static_cast<uint32_t>(i)));
    }
    c().set_dir_entries(entries);
    c().inject(Fault::reply(XferStatus::Stall, 4));
    int dir_cnt = 0;
    EXPECT_EQ(usb_cam_get_img_dir_info(1, &dir_cnt, items_.data()), -1);
    ASSERT_EQ(dir_cnt, 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(items_[i], static_cast<int>(entries[9 - i])) << i;
    }
    EXPECT_EQ(items_[10], kMark);
}

// A rescan between two pages may give the slot to another camera (a camera that could not be
// given its number takes the lowest free slot): the pages after it are not this camera's, so the
// listing ends there as a failed page, with the entries that arrived before (found by the
// hot-plug soak, where a listing reported success with pages of two cameras). A rescan that
// leaves the slot to its camera changes nothing.
class DirInfoRescan : public rig::Rig {
  protected:
    // Lists camera 1's 25 entries; just before page 1 takes the lock, another call rescans,
    // after swap numbers the cameras or not.
    int list_with_rescan(bool swap, int* dir_cnt) {
        sim::VirtualCamera& a = add_camera(1);
        sim::VirtualCamera& b = add_camera(2);
        start_and_scan();
        a.set_dir_entries(ascending(25));
        b.set_dir_entries(std::vector<uint32_t>(25, 0x7777));
        int locks = 0;
        bool rescanned = false;
        // The listing's sessions take the lock in turn: version, count, page 0, page 1, page 2.
        LibraryTestAccess::hooks().lock_fails = [&] {
            if (!rescanned && ++locks == 4) {
                rescanned = true;
                if (swap) {
                    a.set_slot_number(2);
                    b.set_slot_number(1);
                }
                EXPECT_EQ(usb_cam_scan_devices(nullptr), 2);
            }
            return false;
        };
        const int result = usb_cam_get_img_dir_info(1, dir_cnt, items_.data());
        LibraryTestAccess::hooks().lock_fails = nullptr;
        EXPECT_TRUE(rescanned);
        return result;
    }
    std::vector<int> items_ = std::vector<int>(40, kMark);
};

TEST_F(DirInfoRescan, AnotherCameraTakingTheSlotEndsTheListing) {
    int dir_cnt = 99;
    EXPECT_EQ(list_with_rescan(true, &dir_cnt), -1);
    EXPECT_EQ(dir_cnt, 10);  // page 0 only
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(items_[i], 0x7777) << i;
    }
    EXPECT_EQ(items_[10], kMark);
    char why[256];
    usb_cam_last_error(why, sizeof why);
    EXPECT_STREQ(why, "slot 1: another camera took the slot during the call");
}

TEST_F(DirInfoRescan, TheSameCameraKeepingTheSlotListsOn) {
    int dir_cnt = 99;
    EXPECT_EQ(list_with_rescan(false, &dir_cnt), 0);
    EXPECT_EQ(dir_cnt, 25);
}

// The largest listing there is, 655,360 entries on pages 0 to 0xFFFF, into a real array end to
// end: every page is asked for once and stored, and the whole listing is sorted in the camera's
// order of equal folders. Nothing here bounds the time; the call has to end, which a quadratic
// sort of this many entries does not do in any reasonable time. Its 65,536 sessions on the
// emulated bus take minutes: the suites under sanitizers and valgrind leave the Slow suite out
// (the plain run keeps it).
class DirInfoSlow : public DirInfo {};
TEST_F(DirInfoSlow, LargestAddressableListingArrivesWholeAndSorted) {
    std::vector<uint32_t> entries(DIR_MAX_ENTRIES);
    uint32_t mix = 12345;
    for (size_t i = 0; i < entries.size(); ++i) {
        mix = mix * 1103515245u + 12345u;
        // 300 folders, numbered across the sign bit; the low half numbers the entry.
        entries[i] = entry(((mix >> 16) % 300) * 0xDA, static_cast<uint32_t>(i & 0xFFFF));
    }
    c().set_dir_entries(entries);
    std::vector<int> items(entries.size() + 1, kMark);
    int dir_cnt = 0;
    ASSERT_EQ(usb_cam_get_img_dir_info(1, &dir_cnt, items.data()), 0);
    EXPECT_EQ(dir_cnt, DIR_MAX_ENTRIES);
    const std::vector<int32_t> values = dir_values();
    ASSERT_EQ(values.size(), 1u + 0x10000u);
    EXPECT_EQ(values[1], dir_page_value(0, 10));
    EXPECT_EQ(static_cast<uint32_t>(values.back()), 0xFFFF000Au);
    std::vector<int> want(entries.begin(), entries.end());
    std::stable_sort(want.begin(), want.end(), [](int a, int b) {
        return static_cast<int16_t>(static_cast<uint32_t>(a) >> 16) <
               static_cast<int16_t>(static_cast<uint32_t>(b) >> 16);
    });
    EXPECT_TRUE(std::equal(want.begin(), want.end(), items.begin()));
    EXPECT_EQ(items.back(), kMark);
}

TEST_F(DirInfo, CountWhosePagesOutgrowSixteenBitsIsRefused) {
    // 655,360 entries end on page 0xFFFF; one more would need page 0x10000, which the value word
    // would carry as page 0.
    c().force_dir_count(655360);
    int dir_cnt = 0;
    EXPECT_EQ(usb_cam_get_img_dir_info(1, &dir_cnt, nullptr), 0);
    EXPECT_EQ(dir_cnt, 655360);

    clear_records();
    c().force_dir_count(655361);
    dir_cnt = 99;
    EXPECT_EQ(usb_cam_get_img_dir_info(1, &dir_cnt, nullptr), -1);
    EXPECT_EQ(dir_cnt, 0);
    EXPECT_EQ(dir_values(), (std::vector<int32_t>{0}));
    c().force_dir_count(INT32_MAX);
    EXPECT_EQ(usb_cam_get_img_dir_info(1, &dir_cnt, nullptr), -1);
    EXPECT_EQ(dir_cnt, 0);
}

}  // namespace
