#include "interrupt.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>

namespace usbcam {
namespace {

// The signal may land on any thread (libusb and the USB emulation run their own), so the flag is a
// lock-free atomic: safe in a signal handler and between threads alike.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "the Ctrl-C flag must be lock-free");
std::atomic<const char*> g_notice{""};
std::atomic<size_t> g_notice_len{0};

#ifdef _WIN32
// The console runs its control handlers on a thread of their own: Ctrl-C and Ctrl-Break alike.
// The first asks the job to stop; the second finds the flag already set and is left to the
// default handler, which ends the program.
BOOL WINAPI on_console_control(DWORD event) {
    if ((event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) || g_stop.exchange(1) != 0) {
        return FALSE;
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), g_notice.load(),
              static_cast<DWORD>(g_notice_len.load()), &written, nullptr);
    return TRUE;
}
#else
extern "C" void on_sigint(int) {
    const int saved_errno = errno;  // the interrupted code may be about to read it
    g_stop = 1;
    // write() is safe in a signal handler; its result has nowhere to go.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, g_notice.load(), g_notice_len.load());
    errno = saved_errno;
}
#endif

}  // namespace

StopOnCtrlC::StopOnCtrlC(const char* notice) {
    g_stop = 0;
    g_notice = notice;
    g_notice_len = std::strlen(notice);
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_control, TRUE);
#else
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND: the second Ctrl-C finds the default action and ends the program.
    // SA_RESTART: the library's transfers and file writes carry on undisturbed.
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &sa, &previous_);
#endif
}

StopOnCtrlC::~StopOnCtrlC() {
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_control, FALSE);
#else
    sigaction(SIGINT, &previous_, nullptr);
#endif
}

bool StopOnCtrlC::requested() {
    return g_stop != 0;
}

}  // namespace usbcam
