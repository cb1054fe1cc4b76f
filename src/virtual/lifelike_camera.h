// A virtual camera that behaves like one on a desk: the virtual camera (camera.h),
// which speaks the camera's side of the protocol, stocked with a model, a version, real JPEG
// images, a moving live view, a log and directory entries, and reacting as a camera does:
// capture adds an image, clean removes them, a pushed firmware file of its model becomes its
// version. Its images come from the library's samples or from a folder of the host's JPEGs.
#pragma once

#include <string>
#include <vector>

#include "virtual/camera.h"
#include "virtual/demo_stock.h"

namespace usb_cam {

class LifelikeCamera : public sim::VirtualCamera {
  public:
    // Camera `number` (1 to 5, also its slot number). With a folder, its images are the JPEG
    // files in it (name order), and capture and clean change that folder.
    LifelikeCamera(int number, const std::string& folder);

    sim::XferResult bulk_out(uint8_t endpoint, const uint8_t* data, size_t len) override;
    // A picture taken with the camera's own button: as a capture command, with no command.
    void press_button() { capture(); }

    static constexpr const char* kModel = sim::kDemoModel;

  private:
    struct Image {
        std::string camera_name;  // 100IMAGE/PIC_0001.JPG
        std::string file;         // the host file it comes from (folder mode)
        std::vector<uint8_t> bytes;
    };
    void load_folder();
    void capture();
    void clean(int value, const unsigned char* payload);
    void after_push();
    void publish_counts();
    void queue_next_image();

    std::string folder_;
    std::vector<Image> images_;
    size_t next_ = 0;   // the image the next download brings
    int captures_ = 0;  // pictures taken since the camera started
};

}  // namespace usb_cam
