#include "sim_cameras.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/cmd_block.h"
#include "sample_jpeg.h"
#include "virtual/demo_stock.h"
#include "virtual/lifelike_camera.h"

namespace usbcam_sim {
namespace {

using namespace usb_cam;

std::string camera_log(int slot, int images) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "[   0.000] %s boot, firmware %s\n"
                  "[   0.184] sensor ready, %dx%d preview\n"
                  "[   0.412] card mounted: %d pictures stored, %d free\n"
                  "[   1.020] usb: host link up, slot %d\n",
                  sim::kDemoModel, sim::demo_version(slot), kImageWidth, kImageHeight, images,
                  std::max(0, sim::kDemoCardPictures - images), slot);
    return text;
}

// The demo camera of `slot` as usbcam-sim shows it: its pictures drawn when the host asks for
// them (a card of thousands starts at once), a live view of their size, a log that tells the
// card, and a card that clean and format leave as it was, the commands recorded for --trace with
// every pushed file; and the trait the options give this slot.
std::unique_ptr<usb_cam::LifelikeCamera> sim_camera(int slot, const SimOptions& o) {
    usb_cam::LifelikeOptions lo;
    lo.number = slot;
    lo.draw = [slot](int picture) { return sample_jpeg(kImageWidth, kImageHeight, slot, picture); };
    lo.images = o.images;
    lo.send_once = o.send_once;
    lo.restart_numbers = o.restart_numbers;
    lo.liveview_width = kImageWidth;
    lo.liveview_height = kImageHeight;
    lo.log = camera_log(slot, o.images);
    lo.obeys_clean = false;
    lo.adopts_firmware = false;
    lo.keep_pushes = true;
    auto cam = std::make_unique<usb_cam::LifelikeCamera>(std::move(lo));
    if (o.mute == slot) {
        // The scan's two exchanges (number, clock) are answered; nothing after them is, and
        // no file-push chunk is acknowledged.
        cam->inject(sim::Fault::reply(sim::XferStatus::Stall, 3).repeat(-1));
        cam->inject(sim::Fault::ack_fail(sim::XferStatus::Stall).repeat(-1));
    }
    if (o.fail_push == slot) {
        cam->inject(sim::Fault::ack_fail(sim::XferStatus::Stall).repeat(-1));
    }
    cam->set_interface_busy(o.busy == slot);
    if (o.silent == slot) {
        cam->set_hang_when_idle(true);
        cam->inject(sim::Fault::silent());
    }
    return cam;
}

// umockdev's sockets live under the temporary directory and their paths must fit 108 bytes.
void keep_tmpdir_short() {
    const char* t = std::getenv("TMPDIR");
    if (t == nullptr || std::strlen(t) > 48) {
        setenv("TMPDIR", "/tmp", 1);
    }
}

std::string payload_hex(const unsigned char* p, size_t n) {
    size_t last = n;
    while (last > 0 && p[last - 1] == 0) {
        --last;
    }
    std::string s;
    for (size_t i = 0; i < last; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += (i > 0 && i % 4 == 0 ? " " : "") + std::string(b);
    }
    return s;
}

}  // namespace

SimCameras::SimCameras(const SimOptions& options) {
    keep_tmpdir_short();
    bus_ = std::make_unique<sim::Bus>();
    for (int slot = 1; slot <= options.cameras; ++slot) {
        std::unique_ptr<sim::VirtualCamera> cam = sim_camera(slot, options);
        bus_->add(*cam);
        if (options.busy == slot) {
            hold_node(*cam);
        }
        if (options.deny == slot) {
            bus_->set_node_access(*cam, false);
            as_user_ = std::make_unique<sim::FilePermissionsApply>();
        }
        cameras_.push_back(std::move(cam));
    }
}

SimCameras::~SimCameras() {
    if (holder_ > 0) {
        kill(holder_, SIGTERM);
        waitpid(holder_, nullptr, 0);
    }
    bus_.reset();  // before the cameras it serves
}

// The program that holds the camera: a process of its own with the device node open (as a
// program that claimed the camera has it), until this one ends.
void SimCameras::hold_node(const sim::VirtualCamera& cam) {
    const std::string node = bus_->root_dir() + bus_->node_of(cam);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 3, node.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    char arg0[] = "sleep";
    char arg1[] = "600";
    char* argv[] = {arg0, arg1, nullptr};
    char* envp[] = {nullptr};
    if (posix_spawn(&holder_, "/bin/sleep", &fa, nullptr, argv, envp) != 0) {
        holder_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
}

void SimCameras::unplug(int slot) {
    for (const auto& cam : cameras_) {
        if (cam->slot_number() == slot) {
            cam->inject(sim::Fault::unplugged());
        }
    }
}

void SimCameras::print_trace(std::FILE* out) const {
    std::vector<const sim::VirtualCamera*> by_slot;
    for (const auto& c : cameras_) {
        by_slot.push_back(c.get());
    }
    std::sort(by_slot.begin(), by_slot.end(),
              [](auto* a, auto* b) { return a->slot_number() < b->slot_number(); });
    for (const sim::VirtualCamera* cam : by_slot) {
        const int slot = cam->slot_number();
        for (const CmdBlock& req : cam->requests()) {
            if (req.direction != CMD_DIR_SET || req.command == CMD_SET_TIME ||
                req.command == CMD_SET_SN || req.command == CMD_SEND_FILE) {
                continue;  // the scan's own traffic, and pushes (below)
            }
            const std::string hex = payload_hex(req.payload, sizeof req.payload);
            std::fprintf(out, "usbcam-sim: camera %d: set %d value %d%s%s\n", slot, req.command,
                         req.value, hex.empty() ? "" : " payload ", hex.c_str());
        }
        for (const sim::FilePush& p : cam->pushes()) {
            std::fprintf(out, "usbcam-sim: camera %d: push \"%s\" %zu of %d bytes%s\n", slot,
                         p.name.c_str(), p.data.size(), p.announced_size,
                         p.complete ? " complete" : " incomplete");
        }
    }
}

}  // namespace usbcam_sim
