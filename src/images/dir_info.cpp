// The camera's image directory list: a version gate, the entry count, pages of ten, sorted.
#include "images/dir_info.h"

#include <cstring>

#include "protocol/cmd_block.h"
#include "core/last_error.h"
#include "core/library.h"
#include "core/log.h"
#include "core/log_texts.h"
#include "core/session.h"
#include "protocol/dir_sort.h"

namespace usb_cam {
namespace {

// Cameras whose version string is longer than this do not list their directories this way.
constexpr size_t DIR_VERSION_MAX = 16;

static_assert(static_cast<long long>(DIR_MAX_ENTRIES) * 4 <= DATA_CAPACITY,
              "the transfer buffer holds the scratch of the largest listing");

// Sorts the listing with the slot's transfer buffer as the merge sort's scratch, so nothing is
// allocated. Other calls share that buffer, so the slot's lock is held while it serves here; when
// the library was ended meanwhile (or the slot's buffer could not be made) there is none and the
// sort merges in place.
void sort_entries(Library& library, int slot, int32_t* items, int count) {
    if (count < 2) {
        return;
    }
    const SlotLock hold(library, slot);
    dir_items_sort(items, count, reinterpret_cast<int32_t*>(library.data_buf(slot)));
}

}  // namespace

Status list_directory(Library& library, int slot, int* dir_cnt, int* dir_items) {
    unsigned char payload[CMD_PAYLOAD_SIZE] = {};
    // Every exchange of the listing with one camera: a rescan between two pages may give the slot
    // to another camera, whose entries must not be taken for this one's.
    PinnedCamera camera(slot);
    cam_cmd_get(library, camera, CMD_GET_DEV_VER, nullptr, payload);  // failure: "", which passes
    if (strnlen(reinterpret_cast<const char*>(payload), CMD_PAYLOAD_SIZE) > DIR_VERSION_MAX) {
        set_last_error(ErrorKind::Refused,
                       "slot %d: a camera whose version is over %d characters lists no directory",
                       slot, static_cast<int>(DIR_VERSION_MAX));
        return Status::Unsupported;
    }

    int count = 0;
    cam_cmd_get(library, camera, CMD_GET_IMG_DIR_INFO, &count, nullptr);  // failure: 0
    USB_CAM_LOG(library, LOG_DETAIL, TXT_DIR_PARAM, static_cast<unsigned>(count));
    if (count <= 0 || !dir_pages_addressable(count)) {
        if (last_error_length() == 0 && count == 0) {
            // a camera with no entries answered as it should: the reason, no failure
            set_last_note("slot %d: the camera lists 0 directory entries", slot);
        } else if (last_error_length() == 0) {
            set_last_error(ErrorKind::Refused,
                           count < 0 ? "slot %d: the camera lists %d directory entries"
                                     : "slot %d: the camera lists %d directory entries, more "
                                       "than a listing can address",
                           slot, count);
        }
        if (dir_cnt != nullptr) {
            *dir_cnt = 0;
        }
        return Status::BadData;
    }
    if (dir_cnt != nullptr) {
        *dir_cnt = count;
    }
    if (dir_items == nullptr) {
        return Status::Ok;  // nowhere to store entries: no page is asked for
    }

    // Pages arrive in order; the first one that fails ends the listing, so no stale payload of an
    // earlier page is ever taken for entries, and the host learns how many did arrive.
    int stored = 0;
    for (int page = 0; stored < count; ++page) {
        const int n = count - stored < DIR_PAGE_ENTRIES ? count - stored : DIR_PAGE_ENTRIES;
        int value = dir_page_value(page, n);
        int reply_len = 0;
        std::memset(payload, 0, sizeof(payload));
        // A reply that stops before the last entry asked for did not deliver the page.
        if (cam_cmd_get(library, camera, CMD_GET_IMG_DIR_INFO, &value, payload, &reply_len) !=
                Status::Ok ||
            reply_len < CMD_OFF_PAYLOAD + 4 * n) {
            break;
        }
        for (int i = 0; i < n; ++i) {
            dir_items[stored + i] = get_le32s(payload + 4 * i);
        }
        stored += n;
    }
    sort_entries(library, slot, reinterpret_cast<int32_t*>(dir_items), stored);
    if (stored < count) {
        if (dir_cnt != nullptr) {
            *dir_cnt = stored;
        }
        return Status::DataFailed;
    }
    return Status::Ok;
}

}  // namespace usb_cam
