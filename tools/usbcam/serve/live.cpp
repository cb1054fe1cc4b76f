/*
 * Shares one reader thread per camera among everyone who wants its live view. A Viewer or a call
 * to next starts the reader on demand; the reader fetches a frame, encodes it and publishes it
 * under the camera's mutex, where next waits for a higher sequence number. The reader ends by
 * itself when nobody has wanted frames for a while, and a later request starts another.
 */
#include "live.h"

#include <algorithm>

#include "picture.h"
#include "usb_cam.h"

namespace usbcam::serve {
namespace {

using Clock = std::chrono::steady_clock;
// A reader with no viewer goes on this long after the last single-frame request, so a client
// polling live.jpg is served by one reader instead of starting one each time.
constexpr auto kLinger = std::chrono::seconds(3);

}  // namespace

LiveHub::LiveHub(std::function<bool(int)> paused, double max_fps)
    : paused_(std::move(paused)),
      period_(
          std::chrono::microseconds(static_cast<long long>(1e6 / (max_fps > 0 ? max_fps : 1)))) {}

LiveHub::~LiveHub() {
    stop();
}

void LiveHub::stop() {
    stopping_ = true;
    for (Camera& c : cams_) {
        std::thread t;
        {
            std::lock_guard<std::mutex> hold(c.mu);
            c.cv.notify_all();
            // The thread is moved out under the lock but joined after it is released, because the
            // reader needs c.mu to finish. A second stop, such as the destructor's, finds nothing
            // left to join.
            t = std::move(c.reader);
        }
        if (t.joinable()) {
            t.join();
        }
    }
}

void LiveHub::ensure_reader(Camera& c, int slot) {
    // Under c.mu.
    if (c.running || stopping_) {
        return;
    }
    if (c.reader.joinable()) {
        c.reader.join();  // it left its loop and let go of c.mu, which this thread holds
    }
    c.running = true;
    c.reader = std::thread([this, &c, slot] { read_loop(c, slot); });
}

void LiveHub::read_loop(Camera& c, int slot) {
    std::vector<unsigned char> bmp(USB_CAM_BMP_CAPACITY);
    auto due = Clock::now();
    while (!stopping_) {
        {
            std::unique_lock<std::mutex> hold(c.mu);
            if (c.viewers == 0 && Clock::now() - c.wanted > kLinger) {
                c.running = false;
                return;
            }
        }
        if (paused_(slot)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        std::this_thread::sleep_until(due);
        // A late reader does not catch up in a burst: with a 100 ms period and due at 100, waking
        // at 350 sets due to 350, not 200.
        due = std::max(due + period_, Clock::now());
        int len = 0;
        usb_cam_get_liveview_frame(slot, bmp.data(), &len);
        c.reads++;
        if (len <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        const Picture p = from_bmp(bmp.data(), static_cast<size_t>(len));
        if (p.empty()) {
            continue;
        }
        auto jpeg = std::make_shared<const std::vector<unsigned char>>(to_jpeg(p, 80));
        auto raw =
            std::make_shared<const std::vector<unsigned char>>(bmp.begin(), bmp.begin() + len);
        // Encoding is done before the lock is taken, so waiting clients are held up for the swap
        // of pointers alone.
        std::lock_guard<std::mutex> hold(c.mu);
        c.latest.seq++;
        c.latest.jpeg = std::move(jpeg);
        c.latest.bmp = std::move(raw);
        c.cv.notify_all();
    }
    std::lock_guard<std::mutex> hold(c.mu);
    c.running = false;
}

std::optional<Frame> LiveHub::next(int slot, uint64_t after, std::chrono::milliseconds wait) {
    if (slot < 1 || slot > 5) {
        return std::nullopt;
    }
    Camera& c = cams_[slot];
    std::unique_lock<std::mutex> hold(c.mu);
    // Set before the reader starts; with no viewer, a stale time would make it quit at once.
    c.wanted = Clock::now();
    ensure_reader(c, slot);
    if (!c.cv.wait_for(hold, wait, [&] { return stopping_ || c.latest.seq > after; }) ||
        stopping_) {
        return std::nullopt;
    }
    return c.latest;
}

LiveHub::Viewer::Viewer(LiveHub& hub, int slot) : hub_(hub), slot_(slot) {
    Camera& c = hub_.cams_[slot_];
    std::lock_guard<std::mutex> hold(c.mu);
    c.viewers++;
    hub_.ensure_reader(c, slot_);
}

LiveHub::Viewer::~Viewer() {
    Camera& c = hub_.cams_[slot_];
    std::lock_guard<std::mutex> hold(c.mu);
    c.viewers--;
    // The linger time counts from the last viewer's departure, so a quick reconnect finds the
    // reader still running.
    c.wanted = Clock::now();
}

uint64_t LiveHub::current(int slot) const {
    if (slot < 1 || slot > 5) {
        return 0;
    }
    // The cast is there to lock the mutex from a const method; the camera's data is only read.
    Camera& c = const_cast<Camera&>(cams_[slot]);
    std::lock_guard<std::mutex> hold(c.mu);
    return c.latest.seq;
}

uint64_t LiveHub::frames_read(int slot) const {
    return slot >= 1 && slot <= 5 ? cams_[slot].reads.load() : 0;
}

int LiveHub::viewers(int slot) const {
    if (slot < 1 || slot > 5) {
        return 0;
    }
    Camera& c = const_cast<Camera&>(cams_[slot]);
    std::lock_guard<std::mutex> hold(c.mu);
    return c.viewers;
}

}  // namespace usbcam::serve
