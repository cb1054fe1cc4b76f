// The server's events: numbered from 1 in the order they happen, the last `keep` of them kept so a
// client that reconnects with the last number it saw (Last-Event-ID) gets what it missed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "rules.h"

namespace usbcam::serve {

struct Event {
    uint64_t id;
    std::string type;  // "capture.done", "image.saved", ...
    std::string data;  // one line of JSON
};

class EventBus {
  public:
    explicit EventBus(size_t keep) : keep_(keep) {}

    // Numbers the event, keeps it and wakes every waiting reader. Returns its number.
    uint64_t publish(const std::string& type, Json data);

    // The kept events numbered after `after`, waiting up to `wait` for one when there are none.
    // `gap` is set when events after `after` were already dropped from the backlog. Empty after
    // close().
    std::vector<Event> after(uint64_t after, std::chrono::milliseconds wait, bool* gap);

    uint64_t last_id() const;
    void close();  // wakes every reader for good
    bool closed() const;

  private:
    const size_t keep_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> kept_;
    uint64_t next_ = 1;
    bool closed_ = false;
};

// "id: N\nevent: TYPE\ndata: JSON\n\n"
std::string sse_text(const Event& e);

}  // namespace usbcam::serve
