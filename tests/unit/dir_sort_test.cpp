// The directory listing's page requests and the order the entries reach the host in.
//
// The faults hunted: a sort keyed on the whole entry (low halves reordering equal folders) or on
// an unsigned key (folders from 0x8000 on sorting last), an unstable merge or insertion on equal
// keys, a run or merge boundary off by one (an entry lost, doubled or left unmerged at the end
// of a count that is no power of two), a result left in the scratch instead of the array, a
// write past the count in the array or the scratch, and a page word whose halves overlap or
// overflow.
#include "protocol/dir_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace usb_cam {
namespace {

int32_t entry(uint32_t high, uint32_t low) {
    return static_cast<int32_t>(high << 16 | low);
}

// The order as the camera's hosts have always had it: a bubble sort that swaps neighbours only
// when the left key, the entry with its low half cleared, is strictly greater. The oracle.
std::vector<int32_t> bubble_sorted(std::vector<int32_t> v) {
    const auto key = [](int32_t e) {
        return static_cast<int32_t>(static_cast<uint32_t>(e) & 0xFFFF0000u);
    };
    for (size_t pass = 0; pass + 1 < v.size(); ++pass) {
        for (size_t i = 0; i + 1 < v.size() - pass; ++i) {
            if (key(v[i]) > key(v[i + 1])) {
                std::swap(v[i], v[i + 1]);
            }
        }
    }
    return v;
}

// How the sort is handed its scratch: the library's way (a buffer of its own) or none.
enum class Scratch { Buffer, None };

constexpr int32_t kGuard = 0x6D6D6D6D;

// Sorts a copy of v, with a scratch of v.size() entries followed by guard entries, and checks
// that nothing past the count was written in either.
std::vector<int32_t> sorted(std::vector<int32_t> v, Scratch how = Scratch::Buffer) {
    const size_t n = v.size();
    v.resize(n + 4, kGuard);
    std::vector<int32_t> scratch(n + 4, kGuard);
    dir_items_sort(v.data(), static_cast<int>(n),
                   how == Scratch::Buffer ? scratch.data() : nullptr);
    EXPECT_EQ(std::vector<int32_t>(v.begin() + static_cast<std::ptrdiff_t>(n), v.end()),
              std::vector<int32_t>(4, kGuard))
        << "written past the count";
    EXPECT_EQ(std::vector<int32_t>(scratch.begin() + static_cast<std::ptrdiff_t>(n), scratch.end()),
              std::vector<int32_t>(4, kGuard))
        << "scratch written past the count";
    v.resize(n);
    return v;
}

TEST(DirItemsSort, OrdersByHighHalfAndKeepsTheCameraOrderOfEqualHalves) {
    for (Scratch how : {Scratch::Buffer, Scratch::None}) {
        EXPECT_EQ(sorted({entry(3, 1), entry(1, 5), entry(3, 0), entry(2, 2)}, how),
                  (std::vector<int32_t>{entry(1, 5), entry(2, 2), entry(3, 1), entry(3, 0)}));
    }
}

TEST(DirItemsSort, HighHalvesFrom0x8000SortFirst) {
    for (Scratch how : {Scratch::Buffer, Scratch::None}) {
        EXPECT_EQ(sorted({entry(1, 0), entry(0x8000, 0)}, how),
                  (std::vector<int32_t>{entry(0x8000, 0), entry(1, 0)}));
        EXPECT_EQ(sorted({entry(0x7FFF, 9), entry(0, 1), entry(0xFFFF, 2), entry(0x8000, 3)}, how),
                  (std::vector<int32_t>{entry(0x8000, 3), entry(0xFFFF, 2), entry(0, 1),
                                        entry(0x7FFF, 9)}));
    }
}

TEST(DirItemsSort, SortsOnlyTheCountGivenAndNothingForTinyCounts) {
    for (Scratch how : {Scratch::Buffer, Scratch::None}) {
        std::vector<int32_t> v = {entry(5, 0), entry(4, 0), entry(3, 0), entry(1, 0)};
        std::vector<int32_t> scratch(4, kGuard);
        int32_t* s = how == Scratch::Buffer ? scratch.data() : nullptr;
        dir_items_sort(v.data(), 3, s);
        EXPECT_EQ(v, (std::vector<int32_t>{entry(3, 0), entry(4, 0), entry(5, 0), entry(1, 0)}));
        dir_items_sort(v.data(), 1, s);
        dir_items_sort(v.data(), 0, s);
        dir_items_sort(v.data(), -4, s);
        EXPECT_EQ(v, (std::vector<int32_t>{entry(3, 0), entry(4, 0), entry(5, 0), entry(1, 0)}));
        dir_items_sort(nullptr, 5, s);
    }
}

// Against the bubble sort, over random lists with many equal high halves (the low half numbers
// the entry, so any reordering of equals shows), of every length up to a few runs and lengths
// around the run and merge boundaries up to a listing of many pages, with and without scratch.
TEST(DirItemsSort, GivesTheBubbleSortsOrderForEveryLength) {
    std::mt19937 rng(7u);
    const uint32_t highs[] = {0, 1, 2, 0x7FFF, 0x8000, 0xFFFF};
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 70; ++n) {
        lengths.push_back(n);
    }
    for (size_t n : {127u, 128u, 129u, 255u, 256u, 257u, 1000u, 1023u, 1025u, 3001u}) {
        lengths.push_back(n);
    }
    for (size_t n : lengths) {
        for (int round = 0; round < 4; ++round) {
            // Round 0: few distinct keys; 1: the six extreme ones; 2: every key distinct-ish;
            // 3: already sorted in reverse.
            std::vector<int32_t> v(n);
            for (size_t i = 0; i < n; ++i) {
                const uint32_t high = round == 0   ? rng() % 3
                                      : round == 1 ? highs[rng() % 6]
                                      : round == 2 ? rng() & 0xFFFF
                                                   : static_cast<uint32_t>(n - i) / 3;
                v[i] = entry(high, static_cast<uint32_t>(i));
            }
            const std::vector<int32_t> want = bubble_sorted(v);
            ASSERT_EQ(sorted(v, Scratch::Buffer), want) << n << " entries, round " << round;
            ASSERT_EQ(sorted(v, Scratch::None), want) << n << " entries, round " << round;
        }
    }
}

TEST(DirPageValue, PageInTheHighHalfCountInTheLowHalf) {
    // A listing of 25: pages 0 and 1 of 10, page 2 of 5.
    EXPECT_EQ(dir_page_value(0, 10), 0x0000000A);
    EXPECT_EQ(dir_page_value(1, 10), 0x0001000A);
    EXPECT_EQ(dir_page_value(2, 5), 0x00020005);
    EXPECT_EQ(static_cast<uint32_t>(dir_page_value(0xFFFF, 9)), 0xFFFF0009u);
    // Halves never spill into each other.
    EXPECT_EQ(dir_page_value(3, 0x10007), 0x00030007);

    int32_t v = dir_page_value(0xFFFF, 7);
    EXPECT_EQ(dir_page_of(v), 0xFFFF);
    EXPECT_EQ(dir_page_count_of(v), 7);
}

TEST(DirPagesAddressable, LastPageMustFitSixteenBits) {
    EXPECT_TRUE(dir_pages_addressable(0));
    EXPECT_TRUE(dir_pages_addressable(-3));
    EXPECT_TRUE(dir_pages_addressable(1));
    // 655,360 entries end on page 0xFFFF; one more needs page 0x10000.
    EXPECT_TRUE(dir_pages_addressable(655360));
    EXPECT_FALSE(dir_pages_addressable(655361));
    EXPECT_EQ(DIR_MAX_ENTRIES, 655360);
    EXPECT_FALSE(dir_pages_addressable(INT32_MAX));
}

}  // namespace
}  // namespace usb_cam
