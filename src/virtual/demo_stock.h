// What a demo camera is: the model, versions, counts, picture names and folders of the lifelike
// camera (lifelike_camera.h), which usbcam-sim's camera log names too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "virtual/camera.h"

namespace sim {

constexpr const char* kDemoModel = "UCAM-S200";
constexpr int kDemoCameraType = 1;
constexpr int kDemoCardPictures = 2000;
constexpr int kDemoPicturesPerFolder = 100;

// The firmware version of the camera in slot 1 to 5; they differ so one firmware file meets a
// newer, an older and an equal camera.
const char* demo_version(int slot);

// The camera's name of picture 1, 2, ...: 100IMAGE/PIC_0001.JPG, a folder per 100 pictures;
// with `restart_numbers`, each folder numbers its pictures from PIC_0001 again, as some cameras
// do (101IMAGE/PIC_0001.JPG is picture 101).
std::string demo_picture_name(int picture, bool restart_numbers = false);

// Sets what the camera in `slot` says about itself: its slot number, model, version, camera
// type, exposure and multi-shot values.
void stock_demo_identity(VirtualCamera& camera, int slot);

// Publishes a card holding `pictures`: the image count, the free pictures, whether one is ready,
// and one directory entry per folder, (folder number << 16) | pictures in it, newest folder first
// as a camera may keep them (the library hands them back sorted).
void publish_demo_counts(VirtualCamera& camera, int pictures);

}  // namespace sim
