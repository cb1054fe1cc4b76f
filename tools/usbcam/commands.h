// The subcommands of usbcam and what they share: the command line's values, the cameras the
// scan found, and the output (text for people, one JSON document for scripts).
#pragma once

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

// Every subcommand's values; each subcommand binds the fields it takes.
struct Args {
    std::string slot;  // SLOTS: "1", "1,3,5", "2-4" or "all"
    std::vector<int> values;

    // pull
    std::string dir;
    std::optional<long long> count;
    std::optional<int> from;
    std::optional<int> to;
    SaveOptions save;

    // capture
    std::string download;  // --download DIR
    std::optional<double> interval;
    std::optional<int> tl_frames;

    // liveview
    std::string output;
    int frames = 1;
    std::optional<double> fps;
    bool to_stdout = false;
    std::string format = "mjpeg";

    // log
    std::string file;

    // upgrade
    std::string firmware;
    bool check_only = false;
    bool force = false;

    // clean
    std::optional<int> clean_image;
    std::optional<int> clean_from;
    std::optional<int> clean_count;
    bool yes = false;

    // prepare, host-link, msh
    int value = 0;
    int num_1 = 0;
    int num_2 = 0;
    std::optional<int> opt_value;

    // header
    std::vector<std::string> files;
};

class Context {
  public:
    std::string prog = "usbcam";
    bool json = false;
    int debug = 0;
    bool tty = false;          // stdout is a terminal: progress is drawn in place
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

  private:
    int status_ = kExitOk;
};

// Status and identity
int cmd_scan(Context& ctx);
int cmd_info(Context& ctx, const Args& a);
int cmd_exposure(Context& ctx, const Args& a);
int cmd_dirs(Context& ctx, const Args& a);
int cmd_log(Context& ctx, const Args& a);

// Diagnosis (doctor.cpp)
struct DoctorOptions {
    int timeout_ms = 2000;    // how long each camera's answer is awaited
    std::string system_root;  // for tests: where /etc, /usr/lib and /lib are looked for
};
int cmd_doctor(Context& ctx, const DoctorOptions& o);
// Registers `doctor` on the program's command line; run() starts the library for it without a
// scan (a camera that never answers would hold a scan for a minute).
CLI::App* add_doctor(CLI::App& app, DoctorOptions& o);

// Control
enum class Control { Clean, Prepare };
int cmd_control(Context& ctx, Control what, const Args& a);

// The command table's rows (table_commands.h): a set command to each camera named, or one value
// each camera reads.
struct TableSubcommand;
struct InfoRead;
int cmd_table_set(Context& ctx, const TableSubcommand& sub, const Args& a);
int cmd_table_read(Context& ctx, const InfoRead& read, const Args& a);

// Images
int cmd_pull(Context& ctx, const Args& a);
int cmd_capture(Context& ctx, const Args& a);  // --download, --interval
int cmd_header(Context& ctx, const Args& a);   // needs no camera

// Live view
int cmd_liveview(Context& ctx, const Args& a);

// Firmware
int cmd_upgrade(Context& ctx, const Args& a);

}  // namespace usbcam
