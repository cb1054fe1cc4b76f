// The virtual cameras usbcam-sim plugs in: stocked with sample images, a moving live view, a log
// and directory entries, on an emulated USB bus that the real libusb enumerates. A capture adds
// an image, and downloads bring the images in order, then start over.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "virtual/camera.h"
#include "sim/transport/umockdev/umockdev_bus.h"

namespace usbcam_sim {

struct SimOptions {
    int cameras = 1;
    int images = 6;          // per camera
    int mute = 0;            // slot of a camera that stops answering once the scan is done; 0: none
    int fail_push = 0;       // slot of a camera that never acknowledges a file-push chunk; 0: none
    int unplug = 0;          // slot of a camera unplugged once the scan is done; 0: none
    int deny = 0;            // slot of a camera whose device node this user may not open
    int busy = 0;            // slot of a camera whose interface another program holds
    int silent = 0;          // slot of a camera that never answers, from the start
    bool send_once = false;  // each image is sent once, then the cameras have nothing more
    bool restart_numbers = false;  // each folder numbers its pictures from PIC_0001 again
    bool trace = false;
};

// The size of every camera's pictures and live view. The cameras are the library's demo camera
// (virtual/lifelike_camera.h) with usbcam-sim's options.
constexpr int kImageWidth = 320;
constexpr int kImageHeight = 240;

class SimCameras {
  public:
    // Plugs the cameras in, camera i keeping slot number i. Must run before the library's init:
    // libusb learns of the bus when its context is created. Throws std::exception when the
    // emulated bus cannot be set up.
    explicit SimCameras(const SimOptions& options);
    ~SimCameras();
    SimCameras(const SimCameras&) = delete;
    SimCameras& operator=(const SimCameras&) = delete;

    // The camera of this slot is gone from now on: every call the host makes to it fails as
    // for a device no longer there.
    void unplug(int slot);

    // One line per command each camera was sent (scan traffic left out) and per file pushed.
    void print_trace(std::FILE* out) const;

  private:
    void hold_node(const sim::VirtualCamera& cam);

    std::vector<std::unique_ptr<sim::VirtualCamera>> cameras_;  // outlive the bus
    std::unique_ptr<sim::Bus> bus_;
    // With --deny: file permissions hold for the program's thread, as for an ordinary user.
    std::unique_ptr<sim::FilePermissionsApply> as_user_;
    // With --busy: the other program, a process that holds the camera's device node open.
    pid_t holder_ = -1;
};

}  // namespace usbcam_sim
