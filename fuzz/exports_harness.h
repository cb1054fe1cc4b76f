// Drives the library's exports against cameras scripted by the fuzz input (scripted_camera.h)
// on the stand-in libusb (sim/transport/standin/standin.h), and judges every call.
//
// One input is one story: how many cameras are plugged, then a sequence of export calls chosen
// by the input, with their arguments, with the cameras' answers read from the same input as the
// library asks for them. Every caller buffer is fenced by canaries (fuzz_support.h). After each
// call:
//   - the result is the one the exchanges that took place call for (each export's own table),
//     and every output holds what the camera sent, cut to the documented size, or is untouched;
//   - nothing was written past a caller's buffer or past what the camera sent;
//   - no handle stays open, no descriptor is leaked, no dead libusb object is used, the lock is
//     free, and only the slot's camera was talked to;
//   - the wire protocol held (scripted_camera.h) and downloads landed inside their directory.
// After the story the library must let go of every device.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

struct HarnessConfig {
    bool raw_replies = false;        // every reply is raw bytes; sessions and writes always work
    bool only_get_commands = false;  // the calls whose replies carry answers, and the scan
    int max_cameras = 3;
};

// Runs one input. Aborts (a crash for libFuzzer) when a property fails.
void run_story(const HarnessConfig& config, const uint8_t* data, size_t size);

// Once per process, before the first story: the host directories and the library's init.
void harness_init();

}  // namespace fuzz
