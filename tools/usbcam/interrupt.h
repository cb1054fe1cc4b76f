// Ctrl-C between steps of a long job. A library call cannot be cut short without leaving the
// camera mid-transfer, so the first Ctrl-C only asks the job to stop before its next step. After
// it, a job of one stage ends the program at the next Ctrl-C; a job of two stages (a file push,
// which can stop cleanly only between its chunks) takes a second Ctrl-C as a second request, and
// the third ends the program. A program started with SIGINT ignored leaves it ignored.
#pragma once

#include <csignal>

namespace usbcam {

class StopOnCtrlC {
  public:
    // notice: printed on stderr at the first Ctrl-C; the second ends the program at once.
    explicit StopOnCtrlC(const char* notice);
    // second_notice: printed at the second Ctrl-C, which repeated() then reports.
    StopOnCtrlC(const char* notice, const char* second_notice);
    ~StopOnCtrlC();
    StopOnCtrlC(const StopOnCtrlC&) = delete;
    StopOnCtrlC& operator=(const StopOnCtrlC&) = delete;

    static bool requested();  // Ctrl-C was pressed since the guard was made
    static bool repeated();   // a second time, for a job of two stages

  private:
#ifndef _WIN32
    struct sigaction previous_ {};
#endif
};

}  // namespace usbcam
