/*
 * Turns the slot text of a command line into slot numbers, and reports results and failures to
 * people, the exit status and the JSON document. parse_slots judges only the form of the text.
 * Context::slots then holds its answer against cameras, so the scan must have filled that list
 * first.
 */
#include <cstdio>
#include <mutex>

#include "commands.h"

namespace usbcam {
namespace {

// One camera's thread may report while another does: each line whole, the first failure kept.
std::mutex g_report;

}  // namespace

void Context::say(const std::string& line) const {
    const std::lock_guard<std::mutex> hold(g_report);
    if (!json) {
        std::fputs((line + "\n").c_str(), stdout);
    }
}

void Context::fail(int code, const std::string& message) {
    const std::lock_guard<std::mutex> hold(g_report);
    std::fputs((prog + ": " + message + "\n").c_str(), stderr);
    // kExitOk doubles as "no failure yet", so code must be a different value for the first error
    // to stay.
    if (status_ == kExitOk) {
        status_ = code;
        doc.set("error", message);  // the first failure is the document's error
    }
}

namespace {

std::string slot_list(const std::vector<int>& slots) {
    std::string s;
    for (int n : slots) {
        s += (s.empty() ? "" : ", ") + std::to_string(n);
    }
    return s;
}

// Leaves *slot alone on refusal; "", "0", "6" and "12" are all refused.
bool one_digit_slot(const std::string& s, int* slot) {
    if (s.size() != 1 || s[0] < '1' || s[0] > '5') {
        return false;
    }
    *slot = s[0] - '0';
    return true;
}

}  // namespace

std::optional<SlotChoice> parse_slots(const std::string& text) {
    SlotChoice chosen;
    if (text == "all") {
        chosen.all = true;
        return chosen;
    }
    // Indexed by slot number, with index 0 unused. Marking drops duplicates and sorts: "3,1-2,3"
    // gives 1, 2, 3.
    bool named[6] = {};
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? comma : comma - start);
        const size_t dash = item.find('-');
        int first = 0;
        int last = 0;
        // Only the first dash splits, so "1-2-3" fails on "2-3".
        if (dash == std::string::npos) {
            if (!one_digit_slot(item, &first)) {
                return std::nullopt;
            }
            last = first;
        } else if (!one_digit_slot(item.substr(0, dash), &first) ||
                   !one_digit_slot(item.substr(dash + 1), &last) || last < first) {
            return std::nullopt;
        }
        for (int s = first; s <= last; ++s) {
            named[s] = true;
        }
        if (comma == std::string::npos) {
            break;
        }
        // After a trailing comma start equals the text's size, which substr accepts; the empty
        // item is then refused.
        start = comma + 1;
    }
    for (int s = 1; s <= 5; ++s) {
        if (named[s]) {
            chosen.slots.push_back(s);
        }
    }
    // "2-2" yields one slot but still counts as several.
    chosen.several = chosen.slots.size() > 1 || text.find_first_of(",-") != std::string::npos;
    return chosen;
}

std::vector<int> Context::slots(const std::string& arg) const {
    if (cameras.empty()) {
        throw Failure(kExitNoCamera, "no camera found");
    }
    const std::optional<SlotChoice> chosen = parse_slots(arg);
    if (!chosen) {
        throw Failure(kExitUsage, "'" + arg + "' names no slots");  // the command line checks it
    }
    if (chosen->all) {
        return cameras;
    }
    // A list is all or nothing: with cameras in 1 and 3, "1-3" throws for slot 2.
    for (int slot : chosen->slots) {
        bool found = false;
        for (int n : cameras) {
            found = found || n == slot;
        }
        if (!found) {
            throw Failure(kExitNoCamera,
                          "no camera in slot " + std::to_string(slot) + " (cameras found in slot" +
                              (cameras.size() > 1 ? "s " : " ") + slot_list(cameras) + ")");
        }
    }
    return chosen->slots;
}

bool names_several(const std::string& arg) {
    const std::optional<SlotChoice> chosen = parse_slots(arg);
    // Malformed text gives false here, where Context::slots throws.
    return chosen && (chosen->all || chosen->several);
}

}  // namespace usbcam
