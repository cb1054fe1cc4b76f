// Ctrl-C between steps of a long job. A library call cannot be cut short without leaving the
// camera mid-transfer, so the first Ctrl-C only asks the job to stop before its next step; a
// second one ends the program at once.
#pragma once

#include <csignal>

namespace usbcam {

class StopOnCtrlC {
  public:
    explicit StopOnCtrlC(const char* notice);  // notice: printed on stderr at the first Ctrl-C
    ~StopOnCtrlC();
    StopOnCtrlC(const StopOnCtrlC&) = delete;
    StopOnCtrlC& operator=(const StopOnCtrlC&) = delete;

    static bool requested();

  private:
#ifndef _WIN32
    struct sigaction previous_ {};
#endif
};

}  // namespace usbcam
