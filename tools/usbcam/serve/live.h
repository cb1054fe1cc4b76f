// Live view for any number of viewers: one reader thread per camera takes frames while someone
// watches (and for a moment after the last single-frame request), encodes each once as JPEG, and
// every viewer of that camera is handed the same frame. The camera is read once per frame,
// whatever the number of viewers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace usbcam::serve {

struct Frame {
    uint64_t seq = 0;  // 1 for the camera's first frame since the server started
    std::shared_ptr<const std::vector<unsigned char>> jpeg;
    std::shared_ptr<const std::vector<unsigned char>> bmp;  // the library's BMP, as it came
};

class LiveHub {
  public:
    // paused(slot): the camera is busy with a job, so no frame is taken. max_fps caps each
    // camera's reader.
    LiveHub(std::function<bool(int)> paused, double max_fps);
    ~LiveHub();

    // A frame of the camera numbered after `after`, waiting up to `wait` for it (starting the
    // camera's reader if it is not running). nullopt when none came in time or the hub stopped.
    std::optional<Frame> next(int slot, uint64_t after, std::chrono::milliseconds wait);

    // While a Viewer lives, its camera's reader keeps running.
    class Viewer {
      public:
        Viewer(LiveHub& hub, int slot);
        ~Viewer();
        Viewer(const Viewer&) = delete;
        Viewer& operator=(const Viewer&) = delete;

      private:
        LiveHub& hub_;
        int slot_;
    };

    uint64_t current(int slot) const;      // the number of the camera's latest frame (0: none)
    uint64_t frames_read(int slot) const;  // frames taken from the camera
    int viewers(int slot) const;
    void stop();  // ends every reader and wakes every waiting viewer

  private:
    struct Camera {
        std::mutex mu;
        std::condition_variable cv;
        Frame latest;
        int viewers = 0;
        std::chrono::steady_clock::time_point wanted{};  // the last single-frame request
        bool running = false;
        std::thread reader;
        std::atomic<uint64_t> reads{0};
    };
    void ensure_reader(Camera& c, int slot);
    void read_loop(Camera& c, int slot);

    std::function<bool(int)> paused_;
    std::chrono::microseconds period_;
    std::atomic<bool> stopping_{false};
    Camera cams_[6];
};

}  // namespace usbcam::serve
