// The live-view conversion as the 32-bit Windows build compiles it, run under Wine: every path
// this build and processor offer (the same run-time choice the DLL makes), into BGR rows and in
// one pass into a BMP, over the exhaustive frames of support/yuv_exhaustive.h against the
// literal formula. The pure conversion alone: no DLL, no USB. Prints the paths it covered;
// exits 1 at the first difference.
#include <cstdio>
#include <string>
#include <vector>

#include "support/yuv_exhaustive.h"

int main() {
    using namespace usb_cam;
    const std::vector<YuvConverter> converters = available_yuv_converters();
    std::vector<unsigned char> got, scratch;
    bool same = true;
    for_each_exhaustive_frame([&](const unsigned char* src, int w, int h,
                                  const unsigned char* want) {
        got.resize(3 * static_cast<size_t>(w) * h);
        for (const YuvConverter& c : converters) {
            if (!c(src, w, h, got.data(), scratch)) {
                std::printf("%s: refused, or a malformed BMP, on %dx%d\n", c.name.c_str(), w, h);
                return same = false;
            }
            const std::string diff = yuv_first_difference(src, w, h, got.data(), want);
            if (!diff.empty()) {
                std::printf("%s: %s\n", c.name.c_str(), diff.c_str());
                return same = false;
            }
        }
        return true;
    });
    if (!same) {
        return 1;
    }
    std::printf("%d exhaustive frames match the formula on:", YuvExhaustiveFrames::COUNT);
    for (const YuvConverter& c : converters) {
        std::printf(" %s", c.name.c_str());
    }
    std::printf(" (shipped takes %s)\n", yuv_path_name(yuv_fastest_path()));
    return 0;
}
