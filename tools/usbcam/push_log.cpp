#include "push_log.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace usbcam {
namespace {

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The push's own level-2 lines; anything else it writes is an error line (level 1).
bool is_progress_line(const std::string& s) {
    return starts_with(s, "usb_bulk_send_file ") || starts_with(s, "file_size = ") ||
           starts_with(s, "transfer_cnt = ") || starts_with(s, "sent - ") ||
           starts_with(s, "send done: ");
}

}  // namespace

PushLog::PushLog(const Context& ctx, int slot, uint64_t file_size)
    : ctx_(ctx), slot_(slot), size_(file_size) {
    std::fflush(stdout);
    int p[2];
#ifdef _WIN32
    // The library's msvcrt is the program's: its standard output is this descriptor 1 too.
    if (::_pipe(p, 1 << 16, _O_BINARY | _O_NOINHERIT) != 0) {
#else
    if (::pipe2(p, O_CLOEXEC) != 0) {
#endif
        throw Failure(kExitFailed, std::string("cannot follow the push: ") + std::strerror(errno));
    }
#ifdef _WIN32
    saved_fd_ = ::_dup(STDOUT_FILENO);
#else
    saved_fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
#endif
    if (saved_fd_ < 0 || ::dup2(p[1], STDOUT_FILENO) < 0) {
        const int err = errno;
        ::close(p[0]);
        ::close(p[1]);
        if (saved_fd_ >= 0) {
            ::close(saved_fd_);
        }
        throw Failure(kExitFailed, std::string("cannot follow the push: ") + std::strerror(err));
    }
    ::close(p[1]);  // standard output is now the pipe's only writer
    read_fd_ = p[0];
    reader_ = std::thread([this] { read_loop(); });
}

PushLog::~PushLog() {
    finish();
}

void PushLog::finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    std::fflush(stdout);
    ::dup2(saved_fd_, STDOUT_FILENO);  // closes the writer: the reader sees the end
    reader_.join();
    ::close(read_fd_);
    ::close(saved_fd_);
    if (drawn_) {
        std::fputs("\n", stdout);
    }
}

void PushLog::read_loop() {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n' || buf[i] == '\r') {
                on_line(pending, buf[i]);
                pending.clear();
            } else {
                pending += buf[i];
            }
        }
    }
    if (!pending.empty()) {
        on_line(pending, '\n');
    }
}

void PushLog::on_line(const std::string& text, char end) {
    const bool progress = is_progress_line(text);
    // What the user asked to see goes through as the library wrote it.
    if (ctx_.debug >= 2 || (!progress && ctx_.debug >= 1)) {
        write_fd(saved_fd_, text + end);
    }
    if (starts_with(text, "transfer_cnt = ")) {
        chunks_ = std::atoi(text.c_str() + 15);
    } else if (starts_with(text, "sent - ")) {
        ++progress_lines_;
        draw();
    } else if (starts_with(text, "send done: ")) {
        done_percent_ = std::atoi(text.c_str() + 11);
        draw();
    } else if (!progress) {
        errors_.push_back(text);
    }
}

int PushLog::acknowledged() const {
    if (chunks_ <= 0) {
        return 0;
    }
    if (complete()) {
        return chunks_;
    }
    const int step = (chunks_ + 99) / 100;  // chunks a progress line stands for
    return std::min(chunks_, progress_lines_ * step);
}

void PushLog::draw() {
    if (ctx_.json || ctx_.debug >= 2) {
        return;  // JSON stays clean; the library's own lines are on show instead
    }
    const int acked = acknowledged();
    const int percent = chunks_ > 0 ? acked * 100 / chunks_ : (complete() ? 100 : 0);
    const uint64_t sent = std::min<uint64_t>(size_, static_cast<uint64_t>(acked) * 16384);
    const std::string who = "slot " + std::to_string(slot_);
    if (ctx_.tty) {
        write_fd(saved_fd_, "\r\x1b[K" + who + " " + progress_bar(percent, 100, 30) + " " +
                                std::to_string(percent) + "%  " + human_bytes(sent) + " of " +
                                human_bytes(size_));
        drawn_ = true;
    } else if (percent >= last_plain_ + 25 || (percent == 100 && last_plain_ < 100)) {
        last_plain_ = percent - percent % 25;
        write_fd(saved_fd_,
                 who + ": sent " + std::to_string(percent) + "% (" + human_bytes(sent) + ")\n");
    }
}

}  // namespace usbcam
