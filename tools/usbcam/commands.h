// What the subcommands of usbcam share: the slots a command line names, the cameras the scan
// found, and the output (text for people, one JSON document for scripts). Each subcommand's own
// options and handler are in its family's file (subcommands.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "output.h"
#include "results.h"

namespace usbcam {

// The slots a command line names: "1", "1,3,5", "2-4" or "all".
struct SlotChoice {
    bool all = false;
    bool several = false;    // a list or a range, even of one slot
    std::vector<int> slots;  // ascending, each once; empty for all
};
// Empty when the text is none of those forms.
std::optional<SlotChoice> parse_slots(const std::string& text);
// The text names more than one camera's worth of slots (all, a list or a range): each camera's
// files then go into a folder of their own.
bool names_several(const std::string& arg);

// How downloaded images become host files (pull, capture --download).
struct SaveOptions {
    std::string mode = "file";  // file, data, package
    std::string pattern;        // --filename; empty: the mode's own naming
    bool skip_existing = false;
    bool overwrite = false;
    bool delete_after = false;
    std::string hook;
    bool hook_keep_going = false;
};

class Context {
  public:
    std::string prog = "usbcam";
    bool json = false;
    int debug = 0;
    bool tty = false;          // stdout is a terminal: progress is drawn in place
    bool per_camera = false;   // the subcommand runs each camera on its own thread
    std::vector<int> cameras;  // slot numbers of the last scan, ascending
    std::string scan_reason;   // why the scan left cameras it saw out ("" when it left none)
    Json doc = Json::object();

    // A line for people on stdout; nothing in JSON mode.
    void say(const std::string& line) const;
    // A failure of one camera among several: reported on stderr at once, the command goes on
    // and ends with `code` (the first failure's code is kept).
    void fail(int code, const std::string& message);
    // The same for a failed library result: "<who>: <what it means>".
    void fail(const std::string& who, const LibraryFailure& f) {
        fail(f.exit, who + ": " + f.message);
    }
    int status() const { return status_; }

    // "all" gives every camera found; a number gives that slot if the scan found a camera there.
    // Throws Failure (kExitNoCamera) otherwise.
    std::vector<int> slots(const std::string& arg) const;

    // The subcommands the program registered (subcommands.h), and the groups among them.
    struct Registered {
        CLI::App* app;
        bool needs_camera;
        std::function<int(Context&)> run;
        bool scan = true;  // with needs_camera: the bus is scanned before run
    };
    std::vector<Registered> registered;
    std::vector<CLI::App*> groups;

  private:
    int status_ = kExitOk;
};

}  // namespace usbcam
