// The three exchanges of 88-byte command blocks over an open, claimed camera link. They take no
// lock and allocate nothing; the caller's session holds the library-wide lock. A failure is
// written to the given library's log.
#pragma once

#include <cstdint>

#include "backend/backend.h"
#include "protocol/cmd_block.h"
#include "core/status.h"

namespace usb_cam {

class Library;

// Set request, then the reply (not examined). Ok; NotSent; NoReply.
Status usb_cmd_set(Library& library, const Link& link, int command, int value,
                   const unsigned char* payload);
// Get request carrying *value (0 when null); on success *value and answer[0..63] receive the
// reply's value and payload where given (a reply shorter than 88 bytes leaves the request's bytes
// in the fields it did not reach); *reply_len, when given, receives the reply's length.
// Ok; NotSent; NoReply. The reply is awaited reply_timeout_ms (a diagnosis asks with less
// patience than the exports, which keep the camera's own time).
Status usb_cmd_get(Library& library, const Link& link, int command, int* value,
                   unsigned char* answer, int* reply_len = nullptr,
                   unsigned reply_timeout_ms = REPLY_TIMEOUT_MS);

// What a data request brought: Ok with the count the camera announced (the stream is complete
// in dst when it is positive; 0 or negative, the camera's own count, means nothing came), or why
// nothing usable came: NoBuffer (dst null, nothing sent), NotSent, NoReply, BadReply (a reply too
// short to announce a length, or a count larger than dst, refused before a byte lands in dst),
// DataFailed (a data read failed before the count arrived).
struct Received {
    Status status;
    int32_t total;
};
Received usb_cmd_recv_data(Library& library, const Link& link, int command, unsigned char* dst,
                           long capacity);

// One bulk transfer, counted as failed when the backend reports an error or moves no byte.
// Returns the bytes moved (> 0) or the backend's code (<= 0) and stores it in *code for the log.
int bulk(const Link& link, unsigned char ep, unsigned char* data, int len, unsigned timeout,
         int* code);
// How a failed transfer is named in the host's error text: the backend's name of its code, or
// "no bytes moved" for a transfer that moved nothing.
const char* transfer_error_name(const Link& link, int code);

// The log lines and error text of a request that did not go out (code: the transfer's, 0 for
// one that moved nothing; send_failed: the line that names the exchange), and of a reply that
// did not come back.
void report_send_failure(Library& library, const Link& link, int command, int code,
                         const char* send_failed);
void report_reply_failure(Library& library, const Link& link, int command, int code,
                          const char* recv_failed);

}  // namespace usb_cam
