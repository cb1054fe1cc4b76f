// usbcam-sim: usbcam against virtual cameras, for demos and for trying every subcommand on a
// machine without cameras. The virtual cameras live in this process on an emulated USB bus that
// the real libusb (and so the real library) enumerates; they vanish when it ends.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "cli.h"
#include "sim_cameras.h"

int main(int argc, char** argv) {
    usbcam_sim::SimOptions options;
    std::unique_ptr<usbcam_sim::SimCameras> cameras;

    // The options that give one camera a trait, by its slot.
    struct SlotOption {
        const char* name;
        int* slot;
        const char* help;
    };
    const SlotOption slot_options[] = {
        {"--mute", &options.mute, "The camera in this slot stops answering after the scan"},
        {"--fail-push", &options.fail_push,
         "The camera in this slot never acknowledges a pushed file's chunks"},
        {"--unplug", &options.unplug, "The camera in this slot is unplugged once the scan is done"},
        {"--deny", &options.deny,
         "The camera in this slot has a device node this user may not open (no udev rule)"},
        {"--busy", &options.busy,
         "The camera in this slot is held by another program (its interface is claimed)"},
        {"--silent", &options.silent,
         "The camera in this slot never answers, from the start (a scan waits for its replies "
         "to time out)"},
    };

    usbcam::Frontend frontend;
    frontend.name = "usbcam-sim";
    frontend.about =
        "usbcam against virtual cameras: starts N cameras stocked with sample images, a moving "
        "live view, a log and directory entries, then runs the subcommand against them";
    frontend.add_options = [&](CLI::App& app) {
        app.add_option("--cameras", options.cameras, "Virtual cameras to start (default 1)")
            ->check(CLI::Range(0, 5))
            ->option_text("N");
        app.add_option("--images", options.images, "Sample images per camera (default 6)")
            ->check(CLI::Range(0, 2000))
            ->option_text("N");
        for (const SlotOption& o : slot_options) {
            app.add_option(o.name, *o.slot, o.help)->check(CLI::Range(1, 5))->option_text("SLOT");
        }
        app.add_flag("--send-once", options.send_once,
                     "The cameras send each image once and nothing after the last (they do not "
                     "start over)");
        app.add_flag("--restart-numbers", options.restart_numbers,
                     "Each folder of 100 numbers its pictures from PIC_0001 again, as some cameras "
                     "do");
        app.add_flag("--trace", options.trace,
                     "At the end, print on stderr every command the cameras were sent");
        // The cameras here are the emulated bus's own: the library's virtual cameras are
        // usbcam's, not offered here.
        for (const char* name : {"--virtual", "--virtual-dir"}) {
            app.get_option(name)->group("");
        }
    };
    frontend.before_init = [&] {
        for (const SlotOption& o : slot_options) {
            const int slot = *o.slot;
            const std::string name = o.name;
            if (slot > options.cameras) {
                throw usbcam::Failure(usbcam::kExitUsage,
                                      std::string(name) + " " + std::to_string(slot) +
                                          ": there are only " + std::to_string(options.cameras) +
                                          " virtual cameras");
            }
        }
        try {
            cameras = std::make_unique<usbcam_sim::SimCameras>(options);
        } catch (const std::exception& e) {
            throw usbcam::Failure(usbcam::kExitFailed,
                                  std::string("cannot start the virtual cameras: ") + e.what());
        }
    };

    frontend.after_scan = [&] {
        if (options.unplug != 0) {
            cameras->unplug(options.unplug);
        }
    };

    const int status = usbcam::run(argc, argv, frontend);  // the library has stopped on return
    if (cameras && options.trace) {
        cameras->print_trace(stderr);
    }
    return status;
}
