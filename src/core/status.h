// What became of a conversation with a camera, as the exchange and session layers report it.
// Each export turns it into its own documented result codes at the C boundary (src/api/).
#pragma once

namespace usb_cam {

enum class Status {
    Ok,
    NoCamera,     // the slot names no camera, or it could not be opened and claimed
    NoBuffer,     // not initialised: a working buffer (or the caller's destination) is missing
    NotSent,      // the request block did not go out
    NoReply,      // no reply block came back
    BadReply,     // a reply block that announces no usable stream: too short, or larger than the
                  // destination
    DataFailed,   // a data read failed before the announced count arrived
    BadData,      // the stream arrived but is not what it must be (no package, no frame)
    Unsupported,  // the camera says it does not serve this request (e.g. by its version)
    HostFile,     // a host file could not be opened, written or named (path too long)
    BadArgument,  // a null or unusable argument: nothing was asked of the camera
};

}  // namespace usb_cam
