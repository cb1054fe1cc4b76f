// A virtual camera that behaves like one on a desk: the virtual camera (camera.h), which speaks
// the camera's side of the protocol, stocked with a model, a version, real JPEG images, a moving
// live view, a log and directory entries, and reacting as a camera does: capture adds an image,
// clean removes them, a pushed firmware file of its model becomes its version. It is the one
// demo camera: the library's virtual backend, usbcam-sim and the benchmarks build it, each with
// its own options (LifelikeOptions).
//
// Its images come from the library's samples, from a folder of the host's JPEGs, or from a
// picture source the caller supplies (usbcam-sim draws its pictures). Apart from a folder's, an
// image is made when the host downloads it, so a card of thousands starts at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "virtual/camera.h"
#include "virtual/demo_stock.h"

namespace usb_cam {

struct LifelikeOptions {
    int number = 1;  // 1 to 5, also its slot number

    // Where the images come from. A folder: its JPEG files (name order), and capture and clean
    // change that folder. Else `draw`, when given: the bytes of picture 1, 2, ..., the same for
    // the same number. Else the library's samples, in turn.
    std::string folder;
    std::function<std::vector<uint8_t>(int picture)> draw;
    int images = 3;  // pictures on the card at the start, without a folder

    bool send_once = false;        // each image is sent once, then nothing after the last
    bool restart_numbers = false;  // each folder numbers its pictures from PIC_0001 again

    // The live view's size; a width of 0 is 320 + 16 per camera after the first, so a host
    // showing several tells them apart.
    int liveview_width = 0;
    int liveview_height = 240;

    std::string log;  // the camera log; empty: its boot log naming model, version and number

    // Clean and format take pictures off the card (a folder's files too); off, the commands are
    // answered and recorded and the card stays as it was.
    bool obeys_clean = true;
    // A complete push of a firmware file of this model becomes the camera's version.
    bool adopts_firmware = true;
    // The pushed files stay in pushes(); off, each is forgotten once it is complete, so a host
    // pushing many large files holds none of them.
    bool keep_pushes = false;
};

class LifelikeCamera : public sim::VirtualCamera {
  public:
    explicit LifelikeCamera(LifelikeOptions options);
    // The library's own: camera `number` with the samples, or with the JPEGs of `folder`.
    LifelikeCamera(int number, const std::string& folder);

    sim::XferResult bulk_out(uint8_t endpoint, const uint8_t* data, size_t len) override;
    // A picture taken with the camera's own button: as a capture command, with no command.
    void press_button();

    static constexpr const char* kModel = sim::kDemoModel;

  private:
    struct Image {
        int picture = 0;   // 1-based: its name's number and the bytes drawn for it
        std::string name;  // 100IMAGE/PIC_0001.JPG
        std::string file;  // the host file it comes from (folder mode)
        // Taken here: the camera's slot number and count of captures then (0: not taken), and when.
        int slot = 0;
        int capture = 0;
        std::chrono::system_clock::time_point taken;
    };
    Image image(int picture, std::string file) const;
    std::vector<uint8_t> bytes_of(const Image& img) const;
    void load_folder();
    void capture();
    void clean(int value, const unsigned char* payload);
    void after_push();
    void publish_counts();
    void queue_next_image();

    const LifelikeOptions options_;
    std::mutex mu_;  // the stock below; taken before the camera's own lock, never after
    std::vector<Image> images_;
    size_t next_ = 0;   // the image the next download brings
    size_t sent_ = 0;   // with send_once: images sent so far
    int captures_ = 0;  // pictures taken since the camera started
};

}  // namespace usb_cam
