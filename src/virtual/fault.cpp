/*
 * Counts events per fault kind and tells which armed fault fires: arm() turns the one-based `at`
 * into events to skip, and each take() is one event.
 */
#include "virtual/fault.h"

#include <algorithm>

namespace sim {

void FaultPlan::arm(const Fault& fault) {
    if (fault.times == 0) {
        return;
    }
    armed_.push_back({fault, std::max(0, fault.at - 1), fault.times});
}

void FaultPlan::clear() {
    armed_.clear();
}

void FaultPlan::clear(Fault::Kind kind) {
    armed_.erase(std::remove_if(armed_.begin(), armed_.end(),
                                [kind](const Armed& a) { return a.fault.kind == kind; }),
                 armed_.end());
}

// With `at` 3, two calls skip and the third fires. If several are due, each uses up a firing but
// the last armed is returned.
std::optional<Fault> FaultPlan::take(Fault::Kind kind) {
    std::optional<Fault> fired;
    for (auto it = armed_.begin(); it != armed_.end();) {
        if (it->fault.kind != kind) {
            ++it;
            continue;
        }
        if (it->skip > 0) {
            --it->skip;
            ++it;
            continue;
        }
        fired = it->fault;
        // A negative `times` never counts down, so that fault stays until cleared.
        if (it->left > 0 && --it->left == 0) {
            it = armed_.erase(it);
        } else {
            ++it;
        }
    }
    return fired;
}

}  // namespace sim
