#include "core/last_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace usb_cam {
namespace {

struct ThreadError {
    char text[LAST_ERROR_SIZE];
    int length;
    int code;  // the ErrorKind's value, 0 while no failure is recorded
    int slot;
    int callback_depth;
};
thread_local ThreadError t_error = {{0}, 0, 0, 0, 0};

// The one place a failure is recorded: its text and its kind together.
void record(int code, bool with_slot, const char* format, va_list args) {
    int n = 0;
    if (with_slot && t_error.slot != 0) {
        n = std::snprintf(t_error.text, sizeof(t_error.text), "slot %d: ", t_error.slot);
    }
    const int m = std::vsnprintf(t_error.text + n, sizeof(t_error.text) - static_cast<size_t>(n),
                                 format, args);
    const int whole = n + (m < 0 ? 0 : m);
    t_error.length = whole < LAST_ERROR_SIZE ? whole : LAST_ERROR_SIZE - 1;
    t_error.code = code;
}

}  // namespace

void clear_last_error() {
    t_error.text[0] = '\0';
    t_error.length = 0;
    t_error.code = 0;
}

void set_last_error(ErrorKind kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(static_cast<int>(kind), true, format, args);
    va_end(args);
}

void set_host_error(ErrorKind kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(static_cast<int>(kind), false, format, args);
    va_end(args);
}

void set_last_note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    record(0, true, format, args);
    va_end(args);
}

void set_last_error_if_none(ErrorKind kind, const char* text) {
    if (t_error.length == 0) {
        set_last_error(kind, "%s", text);
    }
}

const char* last_error_text() {
    return t_error.text;
}

int last_error_length() {
    return t_error.length;
}

int last_error_code() {
    return t_error.code;
}

ErrorSlot::ErrorSlot(int slot) : saved_(t_error.slot) {
    t_error.slot = slot;
}

ErrorSlot::~ErrorSlot() {
    t_error.slot = saved_;
}

InCallback::InCallback() : saved_length_(t_error.length), saved_code_(t_error.code) {
    std::memcpy(saved_, t_error.text, static_cast<size_t>(t_error.length) + 1);
    ++t_error.callback_depth;
}

InCallback::~InCallback() {
    --t_error.callback_depth;
    std::memcpy(t_error.text, saved_, static_cast<size_t>(saved_length_) + 1);
    t_error.length = saved_length_;
    t_error.code = saved_code_;
}

bool InCallback::active() {
    return t_error.callback_depth > 0;
}

}  // namespace usb_cam
