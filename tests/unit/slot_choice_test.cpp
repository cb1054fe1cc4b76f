// The scan's slot assignment on its own: a camera keeps the number it holds when that names a
// free slot, any other takes the lowest free one and is told it, and a sixth gets nothing. The
// faults hunted: a number out of range taken as a slot, a taken slot handed out twice, a camera
// renumbered to the number it already holds, the highest free slot taken for the lowest.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "discovery/slot_choice.h"

namespace {

using namespace usb_cam;

struct ChoiceCase {
    const char* what;
    int number;              // the camera's answer to the slot query
    std::vector<int> taken;  // slots this scan handed out before
    int slot;
    bool renumber;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.what;
}

class SlotChoiceCases : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(SlotChoiceCases, GiveTheSlotAndWhetherToRenumber) {
    int used[SLOT_COUNT + 1] = {};
    for (int s : GetParam().taken) {
        used[s] = 1;
    }
    const SlotChoice c = choose_slot(GetParam().number, used);
    EXPECT_EQ(c.slot, GetParam().slot);
    EXPECT_EQ(c.renumber, GetParam().renumber);
}

INSTANTIATE_TEST_SUITE_P(
    Scan, SlotChoiceCases,
    ::testing::Values(ChoiceCase{"KeepsItsFreeNumber", 3, {1, 2}, 3, false},
                      ChoiceCase{"KeepsTheLastSlot", 5, {}, 5, false},
                      ChoiceCase{"TakenNumberGetsTheLowestFree", 2, {1, 2, 4}, 3, true},
                      ChoiceCase{"QueryValueGetsTheLowestFree", 241, {}, 1, true},
                      ChoiceCase{"ZeroIsNoSlot", 0, {1}, 2, true},
                      ChoiceCase{"NegativeIsNoSlot", -1, {}, 1, true},
                      ChoiceCase{"SixIsNoSlot", 6, {1, 2, 3, 4}, 5, true},
                      ChoiceCase{"AllTakenGivesNone", 3, {1, 2, 3, 4, 5}, 0, false},
                      ChoiceCase{"AllTakenOutOfRangeGivesNone", 9, {1, 2, 3, 4, 5}, 0, false}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
