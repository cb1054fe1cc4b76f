// What a demo camera is.
#include "virtual/demo_stock.h"

#include <algorithm>
#include <cstdio>

#include "protocol/commands.h"

namespace sim {

// Slots count from 1, so slot 1 takes the first entry and slot 6 wraps round to it again. A slot
// below 1 would index before the table.
const char* demo_version(int slot) {
    static const char* const kVersions[] = {"2.1.0", "2.2.0", "2.1.3", "2.0.9", "2.1.1"};
    return kVersions[(slot - 1) % 5];
}

// Subtracting 1 first keeps picture 100 in folder 100 and starts folder 101 with picture 101.
// Without restarts the number wraps to stay four digits wide, so picture 10000 is PIC_0000.
std::string demo_picture_name(int picture, bool restart_numbers) {
    char name[32];
    std::snprintf(name, sizeof name, "%03dIMAGE/PIC_%04d.JPG",
                  100 + (picture - 1) / kDemoPicturesPerFolder,
                  restart_numbers ? (picture - 1) % kDemoPicturesPerFolder + 1 : picture % 10000);
    return name;
}

void stock_demo_identity(VirtualCamera& camera, int slot) {
    camera.set_slot_number(slot);
    camera.set_model(kDemoModel);
    camera.set_version(demo_version(slot));
    camera.set_number(usb_cam::CMD_GET_CAM_TYPE, kDemoCameraType);
    camera.set_number(usb_cam::CMD_GET_EXPOSURE_1, 4000);
    camera.set_number(usb_cam::CMD_GET_EXPOSURE_2, 100);
    camera.set_number(usb_cam::CMD_GET_MSH_CNT, 0);
}

void publish_demo_counts(VirtualCamera& camera, int pictures) {
    camera.set_number(usb_cam::CMD_GET_IMG_CNT, pictures);
    // More pictures than the card holds report 0 free, not a negative count.
    camera.set_number(usb_cam::CMD_GET_FREE_PIC_CNT, std::max(0, kDemoCardPictures - pictures));
    camera.set_number(usb_cam::CMD_GET_IMG_READY, pictures > 0 ? 1 : 0);
    std::vector<uint32_t> entries;
    // 250 pictures give folders 100, 101 and 102 with 100, 100 and 50. Inserting at the front puts
    // 102 first, and 0 pictures leave the list empty.
    for (int first = 1; first <= pictures; first += kDemoPicturesPerFolder) {
        const int folder = 100 + (first - 1) / kDemoPicturesPerFolder;
        const int count = std::min(kDemoPicturesPerFolder, pictures - first + 1);
        entries.insert(entries.begin(),
                       static_cast<uint32_t>(folder) << 16 | static_cast<uint32_t>(count));
    }
    camera.set_dir_entries(entries);
}

}  // namespace sim
