#include "sim_cameras.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "protocol/cmd_block.h"
#include "sample_jpeg.h"
#include "virtual/capture_stamp.h"
#include "virtual/demo_stock.h"

namespace usbcam_sim {
namespace {

using namespace usb_cam;

// The camera's name for its image `number` (1-based): the demo cameras' names, or (restart)
// numbered from 1 again in each folder as some cameras do.
std::string image_name(int number, bool restart) {
    if (!restart) {
        return sim::demo_picture_name(number);
    }
    char name[32];
    std::snprintf(name, sizeof name, "%03dIMAGE/PIC_%04d.JPG",
                  100 + (number - 1) / sim::kDemoPicturesPerFolder,
                  (number - 1) % sim::kDemoPicturesPerFolder + 1);
    return name;
}

std::vector<uint8_t> camera_log(int slot, int images) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "[   0.000] %s boot, firmware %s\n"
                  "[   0.184] sensor ready, %dx%d preview\n"
                  "[   0.412] card mounted: %d pictures stored, %d free\n"
                  "[   1.020] usb: host link up, slot %d\n",
                  sim::kDemoModel, sim::demo_version(slot), kImageWidth, kImageHeight, images,
                  std::max(0, sim::kDemoCardPictures - images), slot);
    return std::vector<uint8_t>(text, text + std::strlen(text));
}

// A camera as one on a desk reacts: a capture adds the next numbered image, the counts and the
// directory follow, and successive downloads bring the images in order, then start over (with
// --send-once, a camera that sends each image once and nothing after the last). The images are
// drawn when the host asks for them, so a card of thousands starts at once; one taken here
// carries a comment naming the camera, the capture and its time.
class SimCamera : public sim::VirtualCamera {
  public:
    SimCamera(int slot, const SimOptions& o)
        : images_(o.images), send_once_(o.send_once), restart_numbers_(o.restart_numbers) {
        sim::stock_demo_identity(*this, slot);
        set_liveview_pattern(kImageWidth, kImageHeight);
        set_log(camera_log(slot, o.images));
        publish_counts();
        if (o.mute == slot) {
            // The scan's two exchanges (number, clock) are answered; nothing after them is, and
            // no file-push chunk is acknowledged.
            inject(sim::Fault::reply(sim::XferStatus::Stall, 3).repeat(-1));
            inject(sim::Fault::ack_fail(sim::XferStatus::Stall).repeat(-1));
        }
        if (o.fail_push == slot) {
            inject(sim::Fault::ack_fail(sim::XferStatus::Stall).repeat(-1));
        }
        set_interface_busy(o.busy == slot);
        if (o.silent == slot) {
            set_hang_when_idle(true);
            inject(sim::Fault::silent());
        }
    }

    sim::XferResult bulk_out(uint8_t endpoint, const uint8_t* data, size_t len) override {
        const bool block = !in_push() && len == static_cast<size_t>(CMD_BLOCK_SIZE) &&
                           get_le32(data) == CMD_HEAD_MAGIC;
        const CmdBlock req = block ? CmdBlock::decode(data) : CmdBlock{};
        if (block && req.command == CMD_GET_IMG_PACKAGE) {
            queue_next_image();
        }
        const sim::XferResult r = VirtualCamera::bulk_out(endpoint, data, len);
        if (r.status == sim::XferStatus::Ok && block && req.direction == CMD_DIR_SET &&
            req.command == CMD_SET_CAPTURE) {
            ++images_;
            taken_[images_] =
                sim::capture_comment(slot_number(), static_cast<int>(taken_.size()) + 1,
                                     std::chrono::system_clock::now());
            publish_counts();
        }
        return r;
    }

  private:
    void queue_next_image() {
        if (packages_left() > 0 || images_ == 0 || (send_once_ && sent_ == images_)) {
            return;
        }
        const int number = send_once_ ? ++sent_ : next_ % images_ + 1;
        next_ = number % images_;
        std::vector<uint8_t> bytes = sample_jpeg(kImageWidth, kImageHeight, slot_number(), number);
        const auto taken = taken_.find(number);
        if (taken != taken_.end()) {
            bytes = sim::with_jpeg_comment(std::move(bytes), taken->second);
        }
        push_package(image_name(number, restart_numbers_), bytes);
    }

    void publish_counts() { sim::publish_demo_counts(*this, images_); }

    int images_;
    bool send_once_;
    bool restart_numbers_;
    int next_ = 0;                      // 0-based: the image the next download brings
    int sent_ = 0;                      // with send_once_: images sent so far
    std::map<int, std::string> taken_;  // image number: the comment of a capture made here
};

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
        auto cam = std::make_unique<SimCamera>(slot, options);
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
