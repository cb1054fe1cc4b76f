// Each thread's reason for its most recent failed call: which slot, which step, and what the USB
// stack or the host system said. Every export but usb_cam_last_error clears it on entry; the
// layers below set it where a step fails (the latest failure wins). Independent of the log
// level, and never printed: the log says the same things in its own frozen words.
#pragma once

namespace usb_cam {

constexpr int LAST_ERROR_SIZE = 512;

void clear_last_error();
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
// Sets the text, "slot N: " first while an ErrorSlot names one. Cut at LAST_ERROR_SIZE - 1.
void set_last_error(const char* format, ...);
// Sets the text only when no failure was recorded yet: for a generic reason that must not
// overwrite the precise one a lower layer gave.
void set_last_error_if_none(const char* text);
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
// Sets the text without the slot: for what the host system said about a host file.
void set_host_error(const char* format, ...);
const char* last_error_text();
int last_error_length();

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
};

}  // namespace usb_cam
