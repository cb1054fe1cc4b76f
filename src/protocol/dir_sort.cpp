#include "protocol/dir_sort.h"

#include <algorithm>
#include <cstring>

namespace usb_cam {

namespace {

// The key keeps the entry's sign bit, which is why folders numbered 0x8000 and up come first.
int32_t sort_key(int32_t entry) {
    return static_cast<int32_t>(static_cast<uint32_t>(entry) & 0xFFFF0000u);
}

bool key_less(int32_t a, int32_t b) {
    return sort_key(a) < sort_key(b);
}

// Runs this long are sorted by insertion before the merges begin.
constexpr int RUN = 16;

// Stable insertion sort of [first, last): an entry moves left only past strictly greater keys.
void insertion_sort(int32_t* first, int32_t* last) {
    for (int32_t* i = first + 1; i < last; ++i) {
        const int32_t e = *i;
        int32_t* j = i;
        for (; j > first && key_less(e, *(j - 1)); --j) {
            *j = *(j - 1);
        }
        *j = e;
    }
}

// Merges the sorted runs [a, a_end) and [b, b_end) into out; on equal keys the first run's
// entry goes first, which keeps the sort stable.
void merge_into(const int32_t* a, const int32_t* a_end, const int32_t* b, const int32_t* b_end,
                int32_t* out) {
    while (a < a_end && b < b_end) {
        *out++ = key_less(*b, *a) ? *b++ : *a++;
    }
    out = std::copy(a, a_end, out);
    std::copy(b, b_end, out);
}

// Merges the sorted runs [first, middle) and [middle, last) in place: the longer run is cut in
// half, the entries of the other run that belong before the cut are rotated in front of it, and
// both sides are merged the same way. Stable: equal keys of the second run never pass those of
// the first.
void merge_in_place(int32_t* first, int32_t* middle, int32_t* last) {
    const std::ptrdiff_t len1 = middle - first, len2 = last - middle;
    if (len1 == 0 || len2 == 0) {
        return;
    }
    if (len1 + len2 == 2) {
        if (key_less(*middle, *first)) {
            std::swap(*first, *middle);
        }
        return;
    }
    int32_t* cut1;
    int32_t* cut2;
    if (len1 > len2) {
        cut1 = first + len1 / 2;
        cut2 = std::lower_bound(middle, last, *cut1, key_less);
    } else {
        cut2 = middle + len2 / 2;
        cut1 = std::upper_bound(first, middle, *cut2, key_less);
    }
    int32_t* const joined = std::rotate(cut1, middle, cut2);
    merge_in_place(first, cut1, joined);
    merge_in_place(joined, cut2, last);
}

}  // namespace

int32_t dir_page_value(int page, int n) {
    uint32_t word =
        (static_cast<uint32_t>(page) & 0xFFFFu) << 16 | (static_cast<uint32_t>(n) & 0xFFFFu);
    return static_cast<int32_t>(word);
}

int dir_page_of(int32_t value) {
    return static_cast<int>(static_cast<uint32_t>(value) >> 16);
}

int dir_page_count_of(int32_t value) {
    return static_cast<int>(static_cast<uint32_t>(value) & 0xFFFFu);
}

bool dir_pages_addressable(int32_t count) {
    if (count <= 0) {
        return true;
    }
    int32_t last_page = (count - 1) / DIR_PAGE_ENTRIES;
    return last_page <= DIR_MAX_PAGE;
}

void dir_items_sort(int32_t* items, int count, int32_t* scratch) {
    if (items == nullptr || count < 2) {
        return;
    }
    for (int run = 0; run < count; run += RUN) {
        insertion_sort(items + run, items + std::min(count, run + RUN));
    }
    // Runs of `width` merged pairwise, doubling: from items into scratch and back again, or in
    // place when there is no scratch.
    int32_t* from = items;
    int32_t* to = scratch;
    for (int width = RUN; width < count; width *= 2) {
        for (int lo = 0; lo < count; lo += 2 * width) {
            const int mid = std::min(count, lo + width);
            const int hi = std::min(count, lo + 2 * width);
            if (to == nullptr) {
                merge_in_place(from + lo, from + mid, from + hi);
            } else {
                merge_into(from + lo, from + mid, from + mid, from + hi, to + lo);
            }
        }
        if (to != nullptr) {
            std::swap(from, to);
        }
    }
    if (from != items) {
        std::memcpy(items, from, sizeof(int32_t) * static_cast<size_t>(count));
    }
}

}  // namespace usb_cam
