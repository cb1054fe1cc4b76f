// How a subcommand declares itself. Each family's file (status_cmds.cpp, pull.cpp, ...) has one
// add_<name>(CLI::App&, Context&) per subcommand: it adds the subcommand with add_subcommand,
// binds its options to a struct of its own, and hands over the handler that runs when the
// command line chose it. subcommands.cpp lists the add_ functions in the order --help shows them:
// a new subcommand is its file (or a function in its family's file) and one line there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace usbcam {

// Whether the handler talks to cameras: then the library is started and the bus scanned first
// (Library: started, not scanned).
enum class Needs { Camera, Library, Nothing };

using Handler = std::function<int(Context& ctx)>;

// Adds `name` under `parent` (the program, or a group such as msh). The command table's rows
// placed after `name` in their group (table_commands.h) are added next, so --help lists them
// there.
CLI::App* add_subcommand(CLI::App& parent, Context& ctx, const char* name, const char* about,
                         Needs needs, Handler run);
// A group of subcommands (`msh param`): one of them is required.
CLI::App* add_group(CLI::App& parent, Context& ctx, const char* name, const char* about);

// The subcommands, in --help's order, each added by its family's add_ function.
void add_subcommands(CLI::App& app, Context& ctx);

// The slot argument: several (SLOTS: a slot, a list, a range or all) or one slot.
enum class Slots { Several, One };
void add_slots(CLI::App* sub, std::string& slot, Slots which);
// A count of 0 or more, and an image number (1 or more), said in words.
const CLI::Validator& count_arg();
const CLI::Validator& image_number();
// A number of seconds from `low` to `high`, said in words ("'abc' is not a number of seconds
// from 0 to 86400"): CLI11's own check prints the bounds as %f.
CLI::Validator seconds_arg(double low, double high);
// A fire instant as --at takes it: +SECONDS from now, or seconds since the Unix epoch (UTC), as
// microseconds since the epoch (`now_us` is this computer's clock now); nothing when `time` is
// neither.
std::optional<int64_t> fire_instant(const std::string& time, int64_t now_us);
// The naming and safety options of every command that saves downloaded images.
void add_save_options(CLI::App* sub, SaveOptions& save);
// The commands that run one thread per camera: the library runs the cameras apart
// (usb_cam_set_concurrency, ctx.per_camera) unless --serial, which sets `serial` and keeps the
// serial library.
void add_serial_flag(CLI::App* sub, Context& ctx, bool& serial, const std::string& help);

// The options a subcommand binds live as long as its handler: made here, held by both.
template <typename Options>
std::shared_ptr<Options> options() {
    return std::make_shared<Options>();
}

// The families (one file each) and what each one adds.
// status_cmds.cpp: what the cameras report about themselves.
void add_scan(CLI::App& app, Context& ctx);
void add_info(CLI::App& app, Context& ctx);
void add_exposure(CLI::App& app, Context& ctx);
void add_dirs(CLI::App& app, Context& ctx);
void add_log(CLI::App& app, Context& ctx);
// A read row of the command table for one subcommand's slots (msh count with no value).
struct InfoRead;
int read_table_row(Context& ctx, const InfoRead& read, const std::string& slot);
// doctor.cpp: everything a camera needs, each problem with its fix.
void add_doctor(CLI::App& app, Context& ctx);
// pull.cpp: images into host files, and saved packages read back.
void add_pull(CLI::App& app, Context& ctx);
void add_header(CLI::App& app, Context& ctx);
// liveview.cpp
void add_liveview(CLI::App& app, Context& ctx);
// upgrade.cpp
void add_upgrade(CLI::App& app, Context& ctx);
// control_cmds.cpp: one command to each camera named, and the command table's set rows.
void add_clean(CLI::App& app, Context& ctx);
void add_prepare(CLI::App& app, Context& ctx);
void add_msh(CLI::App& app, Context& ctx);
// The table's rows placed after `after` in `parent`'s group (add_subcommand calls it).
void add_table_rows_after(CLI::App& parent, Context& ctx, const std::string& after);
// serve/serve_cli.cpp (built where cpp-httplib is, USBCAM_WITH_SERVE): the dashboard and API
// server, and the watcher of new images.
void add_serve(CLI::App& app, Context& ctx);
void add_watch(CLI::App& app, Context& ctx);
// mqtt_rig_agent.cpp and mqtt_rig_controller.cpp (built where libmosquitto is, USBCAM_WITH_RIG;
// not in usbcam.exe): a rig's agent on each computer and its controller, over an MQTT broker.
void add_agent(CLI::App& app, Context& ctx);
void add_rig(CLI::App& app, Context& ctx);
// capture.cpp: the options the capture row takes beside its slots (--download, a time-lapse).
// The handler it gives runs the capture when they were given, and is empty-handed otherwise.
using RowRun = std::function<std::optional<int>(Context& ctx)>;
RowRun add_capture_options(CLI::App* sub, Context& ctx, const std::string& slot);

}  // namespace usbcam
