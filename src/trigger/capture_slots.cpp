// The synchronized trigger. Every camera is opened and claimed first, so the requests leave
// back to back in one batch of asynchronous transfers: how close the cameras fire is then the
// time the USB stack needs to put a few 88-byte blocks on the wire, not the sum of their sessions.
#include "trigger/capture_slots.h"

#include <optional>

#include "protocol/cmd_block.h"
#include "protocol/commands.h"
#include "core/exchange.h"
#include "core/last_error.h"
#include "core/log.h"
#include "core/log_texts.h"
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

}  // namespace

void capture_slots(Library& library, const int* slots, int count, Fired* out) {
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

    // Every request in one batch.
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
