// The benchmarks' camera: the library's lifelike camera (virtual/lifelike_camera.h), the one demo
// camera, with nothing on its card unless a benchmark asks for a count, so that each benchmark
// queues exactly the bytes it measures. It keeps every pushed file for the benchmark to check
// (and forget), and stays at its own version whatever is pushed.
#pragma once

#include "virtual/lifelike_camera.h"

inline usb_cam::LifelikeOptions bench_camera(int slot = 1, int images = 0) {
    usb_cam::LifelikeOptions o;
    o.number = slot;
    o.images = images;
    o.keep_pushes = true;
    o.adopts_firmware = false;
    return o;
}
