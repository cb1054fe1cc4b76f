/*
 * Hands numbered events from publishing threads to waiting readers through a bounded backlog under
 * one mutex.
 */
#include "events.h"

namespace usbcam::serve {

uint64_t EventBus::publish(const std::string& type, Json data) {
    std::lock_guard<std::mutex> hold(mu_);
    const uint64_t id = next_++;
    kept_.push_back({id, type, data.dump()});
    while (kept_.size() > keep_) {
        kept_.pop_front();
    }
    cv_.notify_all();
    return id;
}

// With events 5 to 8 kept, a reader at 3 gets all four and a gap, since 4 is gone; a reader at 4
// gets them without one. A timeout gives an empty list.
std::vector<Event> EventBus::after(uint64_t after, std::chrono::milliseconds wait, bool* gap) {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait_for(hold, wait, [&] { return closed_ || next_ - 1 > after; });
    std::vector<Event> out;
    if (closed_) {
        return out;
    }
    if (gap != nullptr) {
        *gap = !kept_.empty() && kept_.front().id > after + 1;
    }
    for (const Event& e : kept_) {
        if (e.id > after) {
            out.push_back(e);
        }
    }
    return out;
}

uint64_t EventBus::last_id() const {
    std::lock_guard<std::mutex> hold(mu_);
    // 0 before the first event, as numbering starts at 1.
    return next_ - 1;
}

void EventBus::close() {
    std::lock_guard<std::mutex> hold(mu_);
    closed_ = true;
    cv_.notify_all();
}

bool EventBus::closed() const {
    std::lock_guard<std::mutex> hold(mu_);
    return closed_;
}

std::string sse_text(const Event& e) {
    // The blank line ends the event, so the data must not contain line breaks.
    return "id: " + std::to_string(e.id) + "\nevent: " + e.type + "\ndata: " + e.data + "\n\n";
}

}  // namespace usbcam::serve
