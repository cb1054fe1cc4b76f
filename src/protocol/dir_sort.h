// The camera's image directory list: the page requests that fetch it and the order it is handed
// to the host in. Pure format code: no libusb, no globals, no I/O.
#pragma once

#include <cstdint>

namespace usb_cam {

// The camera answers a page request with up to this many 32-bit entries in one payload.
constexpr int DIR_PAGE_ENTRIES = 10;
// The page number and the entry count share one 32-bit value word, 16 bits each.
constexpr int DIR_MAX_PAGE = 0xFFFF;

// The value word of a page request: page number in bits 16 to 31, entries asked for in bits 0
// to 15. Both are taken modulo 2^16.
int32_t dir_page_value(int page, int n);

// The two halves of a page request's value word, as a camera reads them.
int dir_page_of(int32_t value);
int dir_page_count_of(int32_t value);

// True when every page of a listing of `count` entries has a number that fits 16 bits (the last
// page is at most DIR_MAX_PAGE, so at most 655,360 entries). A count of 0 or less asks for no
// page and passes.
bool dir_pages_addressable(int32_t count);

// The most entries a listing can address: ten on each of the pages 0 to DIR_MAX_PAGE.
constexpr int DIR_MAX_ENTRIES = (DIR_MAX_PAGE + 1) * DIR_PAGE_ENTRIES;

// Sorts the first `count` entries by their high 16 bits, read as the signed key
// (entry & 0xFFFF0000), stably: entries with equal high halves keep the camera's order, and a
// high half of 0x8000 or more sorts first. That is the order of a bubble sort that swaps
// neighbours only when the left key is strictly greater, which is how the order is defined.
// A merge sort: with `scratch` (room for `count` entries, apart from `items`) it takes
// O(n log n); with a null scratch it merges in place, O(n log^2 n). It allocates nothing either
// way. Does nothing for a null array or a count below 2.
void dir_items_sort(int32_t* items, int count, int32_t* scratch);

}  // namespace usb_cam
