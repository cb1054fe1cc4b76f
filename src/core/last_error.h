// Each thread's reason for its most recent failed call: which slot, which step, and what the USB
// stack or the host system said, and the kind of failure it is (one of the USB_CAM_E_* codes).
// Every export but usb_cam_last_error and usb_cam_last_error_code clears both on entry; the
// layers below set them where a step fails (the latest failure wins), always together, so the
// kind a host program sorts failures by never depends on the words. Independent of the log
// level, and never printed: the log says the same things in its own frozen words.
#pragma once

namespace usb_cam {

constexpr int LAST_ERROR_SIZE = 512;

// The kinds of failure, with the values of the header's USB_CAM_E_* codes.
enum class ErrorKind : int {
    NoCamera = -1,   // no camera in the slot, or it could not be opened or reached
    HostFile = -2,   // a host file could not be opened, read or written, or is no regular file
    Argument = -3,   // a null or out-of-range argument, a path or name too long, a file too large
    Transfer = -4,   // a request, reply, data or acknowledgement transfer failed
    Refused = -5,    // the camera answered, but not as the protocol requires
    Cancelled = -6,  // the progress callback asked to stop
    Busy = -7,       // a call from inside a callback, or the library in a state that forbids it
};

void clear_last_error();
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
// Records a failure: its kind and its text, "slot N: " first while an ErrorSlot names one. Cut
// at LAST_ERROR_SIZE - 1.
void set_last_error(ErrorKind kind, const char* format, ...);
// Records a failure only when none was recorded yet: for a generic reason that must not
// overwrite the precise one a lower layer gave.
void set_last_error_if_none(ErrorKind kind, const char* text);
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
// Records the reason for a result that is no failure (a camera that holds nothing to send
// answered as it should): the text, with "slot N: " as for a failure, and no kind (0).
void set_last_note(const char* format, ...);
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
// Records a failure without the slot: for what the host system said about a host file.
void set_host_error(ErrorKind kind, const char* format, ...);
const char* last_error_text();
int last_error_length();
// The kind of the recorded failure as its USB_CAM_E_* value; 0 when none is recorded.
int last_error_code();

// The slot the failures of this thread are reported under while it lives (0: none).
class ErrorSlot {
  public:
    explicit ErrorSlot(int slot);
    ~ErrorSlot();
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;

  private:
    int saved_;
};

// While alive, this thread is inside a host's callback (log or progress): a call into the library
// that would take its lock, which the thread may already hold, returns at once instead.
// The thread's last error is kept across the callback: calls the callback makes do not replace
// the reason of the call it runs in.
class InCallback {
  public:
    InCallback();
    ~InCallback();
    InCallback(const InCallback&) = delete;
    InCallback& operator=(const InCallback&) = delete;
    static bool active();

  private:
    char saved_[LAST_ERROR_SIZE];
    int saved_length_;
    int saved_code_;
};

}  // namespace usb_cam
