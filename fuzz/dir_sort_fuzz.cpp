// The directory listing's page words and its sort, on entries the camera chose.
//
// Input: a count word (4 bytes), then entries as 32-bit little-endian words.
//
// What must hold: the sort touches only the entries it is given and a scratch of as many (both
// sit alone on the heap), is stable, orders by the signed high half and keeps every entry, with
// the scratch and merging in place alike; a page request's value word
// carries the page number and entry count the camera reads back; and a count is addressable
// exactly when its last page number fits 16 bits.
#include <algorithm>
#include <memory>
#include <vector>

#include "protocol/cmd_block.h"
#include "fuzz_support.h"
#include "protocol/dir_sort.h"

using namespace usb_cam;

namespace {

int32_t key(int32_t e) {
    return static_cast<int32_t>(static_cast<uint32_t>(e) & 0xFFFF0000u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Script in(data, size);
    const int32_t count = in.i32();
    const size_t n = in.remaining() / 4;
    std::vector<int32_t> entries(n);
    for (int32_t& e : entries) {
        e = in.i32();
    }

    // Sorting the first k entries, k from the count word when it is in range.
    const size_t k = count >= 0 && static_cast<size_t>(count) <= n ? static_cast<size_t>(count) : n;
    std::vector<int32_t> want(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(k));
    std::stable_sort(want.begin(), want.end(),
                     [](int32_t a, int32_t b) { return key(a) < key(b); });
    // With a scratch of exactly k entries (the library's way) and merging in place.
    for (bool with_scratch : {true, false}) {
        std::unique_ptr<int32_t[]> items(new int32_t[n > 0 ? n : 1]);
        std::unique_ptr<int32_t[]> scratch(new int32_t[k > 0 ? k : 1]);
        std::copy(entries.begin(), entries.end(), items.get());
        dir_items_sort(items.get(), static_cast<int>(k), with_scratch ? scratch.get() : nullptr);
        FUZZ_CHECK(std::equal(want.begin(), want.end(), items.get()), "sort of %zu entries (%s)", k,
                   with_scratch ? "scratch" : "in place");
        FUZZ_CHECK(std::equal(entries.begin() + static_cast<std::ptrdiff_t>(k), entries.end(),
                              items.get() + k),
                   "the sort touched entries past its count");
        dir_items_sort(nullptr, static_cast<int>(k), scratch.get());
        dir_items_sort(items.get(), -1, scratch.get());
    }

    // Page words: what the library asks for is what a camera reads back.
    for (size_t i = 0; i + 1 < n && i < 64; i += 2) {
        const int page = entries[i];
        const int cnt = entries[i + 1];
        const int32_t v = dir_page_value(page, cnt);
        FUZZ_CHECK(dir_page_of(v) == (page & 0xFFFF) && dir_page_count_of(v) == (cnt & 0xFFFF),
                   "page word of page %d, %d entries", page, cnt);
    }
    const bool addressable =
        count <= 0 || (static_cast<int64_t>(count) - 1) / DIR_PAGE_ENTRIES <= DIR_MAX_PAGE;
    FUZZ_CHECK(dir_pages_addressable(count) == addressable, "count %d addressable: %d", count,
               dir_pages_addressable(count));
    // The page plan of an addressable count: ten entries a page, the rest on the last one, every
    // page number inside 16 bits.
    if (count > 0 && addressable && count <= 100000) {
        int stored = 0;
        for (int page = 0; stored < count; ++page) {
            const int want_n = std::min(count - stored, DIR_PAGE_ENTRIES);
            const int32_t v = dir_page_value(page, want_n);
            FUZZ_CHECK(dir_page_of(v) == page && dir_page_count_of(v) == want_n,
                       "page %d of a listing of %d", page, count);
            stored += want_n;
        }
    }
    return 0;
}
