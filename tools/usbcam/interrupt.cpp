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

// The signal may land on any thread (libusb and the USB emulation run their own), so the state
// is in lock-free atomics: safe in a signal handler and between threads alike.
std::atomic<int> g_presses{0};
std::atomic<int> g_stages{1};  // Ctrl-Cs that only ask; the next one ends the program
static_assert(std::atomic<int>::is_always_lock_free, "the Ctrl-C count must be lock-free");
std::atomic<const char*> g_notice[2] = {{""}, {""}};

#ifdef _WIN32
// The console runs its control handlers on a thread of their own: Ctrl-C and Ctrl-Break alike.
// Presses up to the job's stages are requests; the one after them is left to the default
// handler, which ends the program.
BOOL WINAPI on_console_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    const int press = ++g_presses;
    if (press > g_stages) {
        return FALSE;
    }
    if (press <= 2) {
        const char* notice = g_notice[press - 1];
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), notice, static_cast<DWORD>(std::strlen(notice)),
                  &written, nullptr);
    }
    return TRUE;
}
#else
extern "C" void on_sigint(int) {
    const int saved_errno = errno;  // the interrupted code may be about to read it
    const int press = ++g_presses;
    if (press >= g_stages) {
        // The next Ctrl-C finds the default action and ends the program (sigaction is safe in
        // a signal handler).
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGINT, &dfl, nullptr);
    }
    if (press <= 2) {
        const char* notice = g_notice[press - 1];
        // write() is safe in a signal handler; its result has nowhere to go.
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, notice, std::strlen(notice));
    }
    errno = saved_errno;
}
#endif

#ifdef _WIN32
void install(const char* notice, const char* second_notice, int stages) {
    g_presses = 0;
    g_stages = stages;
    g_notice[0] = notice;
    g_notice[1] = second_notice;
    SetConsoleCtrlHandler(on_console_control, TRUE);
}
#else
void install(const char* notice, const char* second_notice, int stages,
             struct sigaction* previous) {
    g_presses = 0;
    g_stages = stages;
    g_notice[0] = notice;
    g_notice[1] = second_notice;
    // A program started with Ctrl-C ignored (a shell's background job, a caller that shields
    // it) keeps ignoring it: catching it here would let a Ctrl-C meant for the foreground stop
    // this job.
    sigaction(SIGINT, nullptr, previous);
    if (previous->sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART: the library's transfers and file writes carry on undisturbed.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, previous);
}
#endif

}  // namespace

#ifdef _WIN32
StopOnCtrlC::StopOnCtrlC(const char* notice) {
    install(notice, "", 1);
}

StopOnCtrlC::StopOnCtrlC(const char* notice, const char* second_notice) {
    install(notice, second_notice, 2);
}
#else
StopOnCtrlC::StopOnCtrlC(const char* notice) {
    install(notice, "", 1, &previous_);
}

StopOnCtrlC::StopOnCtrlC(const char* notice, const char* second_notice) {
    install(notice, second_notice, 2, &previous_);
}
#endif

StopOnCtrlC::~StopOnCtrlC() {
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_control, FALSE);
#else
    sigaction(SIGINT, &previous_, nullptr);
#endif
}

bool StopOnCtrlC::requested() {
    return g_presses >= 1;
}

bool StopOnCtrlC::repeated() {
    return g_presses >= 2;
}

}  // namespace usbcam
