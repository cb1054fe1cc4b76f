// The synchronized trigger. Every camera is opened and claimed first, so the requests leave
// back to back in one batch of asynchronous transfers: how close the cameras fire is then the
// time the USB stack needs to put a few 88-byte blocks on the wire, not the sum of their sessions.
// Fired at an instant, the cameras are armed (opened, configured, claimed) before it, so the
// instant is when the requests leave, not when the sessions begin.
#include "trigger/capture_slots.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "protocol/cmd_block.h"
#include "protocol/commands.h"
#include "core/exchange.h"
#include "core/last_error.h"
#include "core/log.h"
#include "core/log_texts.h"
#include "core/platform.h"
#include "core/session.h"

namespace usb_cam {
namespace {

BulkJob block_job(const Link& link, unsigned char endpoint, unsigned char* block,
                  unsigned timeout_ms) {
    BulkJob j;
    j.handle = link.handle();
    j.endpoint = endpoint;
    j.data = block;
    j.length = CMD_BLOCK_SIZE;
    j.timeout_ms = timeout_ms;
    return j;
}

// How long before the instant the wait stops sleeping and reads the clock until it is there:
// the sleep's own lateness must fit in it (Windows' timer runs in steps of up to 15.6 ms).
#ifdef _WIN32
constexpr int64_t SPIN_US = 20000;
#else
constexpr int64_t SPIN_US = 2000;
#endif
// The longest single sleep, so a clock set forward or back while waiting is followed.
constexpr int64_t SLEEP_STEP_US = 100000;

// The steady clock's reading at the moment the wall clock showed (or shows) `wall_us`. The
// steady reading is taken between two wall readings and set against their middle; a pair that a
// preemption pulled apart is read again (a thread put off between two reads would otherwise move
// the moment back by as long as it waited, and every offset measured from it forward).
int64_t steady_at(int64_t wall_us) {
    constexpr int64_t TIGHT_US = 20;
    int64_t best_gap = INT64_MAX;
    int64_t best = 0;
    for (int tries = 0; tries < 16 && best_gap > TIGHT_US; ++tries) {
        const int64_t before = wall_now_us();
        const int64_t steady = steady_now_us();
        const int64_t after = wall_now_us();
        if (after - before < best_gap) {
            best_gap = after - before;
            best = steady - (before + (after - before) / 2 - wall_us);
        }
    }
    return best;
}

// Waits for `wall_us` on this computer's clock and returns the steady-clock moment of the
// instant itself: for one already past, or overshot by the last clock reading, that moment lies
// back by the lateness, so offsets measured from it show it.
int64_t wait_for(int64_t wall_us) {
    for (;;) {
        const int64_t left = wall_us - wall_now_us();
        if (left <= SPIN_US) {
            break;
        }
        sleep_us(std::min(left - SPIN_US, SLEEP_STEP_US));
    }
    while (wall_now_us() < wall_us) {
    }
    return steady_at(wall_us);
}

}  // namespace

void capture_slots(Library& library, const int* slots, int count, Fired* out, Instant* at) {
    SlotsLock hold(library, slots, count);
    std::optional<OpenDevice> open[SLOT_COUNT];
    unsigned char block[SLOT_COUNT][CMD_BLOCK_SIZE];
    BulkJob jobs[SLOT_COUNT];
    int job_of[SLOT_COUNT];  // the job of camera i, -1 for none

    // Open every camera, in the order named, as each one's own session would.
    for (int i = 0; i < count; ++i) {
        const ErrorSlot error_slot(slots[i]);
        out[i] = Fired{};
        BackendDevice* device = Session::lookup(library, slots[i]);
        open[i].emplace(library, device);
        if (!*open[i]) {
            // later calls on this slot fail at once, until the next scan
            library.devices().clear_slot(slots[i]);
        }
    }

    // Every request in one batch (at the instant, when there is one).
    int jobs_n = 0;
    for (int i = 0; i < count; ++i) {
        job_of[i] = -1;
        if (!*open[i]) {
            continue;
        }
        CmdBlock::make(CMD_DIR_SET, CMD_SET_CAPTURE, 0).encode(block[i]);
        jobs[jobs_n] = block_job(open[i]->link(), EP_OUT, block[i], REQUEST_TIMEOUT_MS);
        job_of[i] = jobs_n++;
    }
    if (at != nullptr && jobs_n > 0) {  // with no camera armed there is nothing to wait for
        at->steady_us = wait_for(at->wall_us);
    }
    if (jobs_n > 0) {
        library.backend().bulk_batch(jobs, jobs_n);
    }
    for (int i = 0; i < count; ++i) {
        if (job_of[i] < 0) {
            continue;
        }
        const ErrorSlot error_slot(slots[i]);
        BulkJob& j = jobs[job_of[i]];
        if (j.rc < 0 || j.moved <= 0) {
            report_send_failure(library, open[i]->link(), CMD_SET_CAPTURE, j.rc < 0 ? j.rc : 0,
                                TXT_SEND_FAILED);
            out[i].status = Status::NotSent;
            job_of[i] = -1;
        } else {
            out[i].sent_at_us = j.done_us;
        }
    }

    // Every reply in a second batch, each into its camera's block.
    int replies_n = 0;
    int reply_of[SLOT_COUNT];
    for (int i = 0; i < count; ++i) {
        reply_of[i] = -1;
        if (job_of[i] < 0) {
            continue;
        }
        jobs[replies_n] = block_job(open[i]->link(), EP_IN, block[i], REPLY_TIMEOUT_MS);
        reply_of[i] = replies_n++;
    }
    if (replies_n > 0) {
        library.backend().bulk_batch(jobs, replies_n);
    }
    for (int i = 0; i < count; ++i) {
        if (reply_of[i] < 0) {
            continue;
        }
        const ErrorSlot error_slot(slots[i]);
        const BulkJob& j = jobs[reply_of[i]];
        if (j.rc < 0 || j.moved <= 0) {
            report_reply_failure(library, open[i]->link(), CMD_SET_CAPTURE, j.rc < 0 ? j.rc : 0,
                                 TXT_RECV_FAILED);
            out[i].status = Status::NoReply;
        } else {
            out[i].status = Status::Ok;
        }
    }
    // Each camera released and closed as `open` goes, before the locks.
}

}  // namespace usb_cam
