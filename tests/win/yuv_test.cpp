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
    std::vector<unsigned char> src, want, got, scratch;
    for (int n = 0; n < YuvExhaustiveFrames::COUNT; ++n) {
        const int w = YuvExhaustiveFrames::width(n), h = YuvExhaustiveFrames::height(n);
        YuvExhaustiveFrames::fill(n, src);
        want.resize(3 * static_cast<size_t>(w) * h);
        got.resize(want.size());
        reference_yuv_to_bgr(src.data(), w, h, want.data());
        for (const YuvConverter& c : converters) {
            if (!c(src.data(), w, h, got.data(), scratch)) {
                std::printf("%s: refused or malformed BMP on frame %d\n", c.name.c_str(), n);
                return 1;
            }
            const std::string diff =
                yuv_first_difference(src.data(), w, h, got.data(), want.data());
            if (!diff.empty()) {
                std::printf("%s: %s\n", c.name.c_str(), diff.c_str());
                return 1;
            }
        }
    }
    std::printf("%d exhaustive frames match the formula on:", YuvExhaustiveFrames::COUNT);
    for (const YuvConverter& c : converters) {
        std::printf(" %s", c.name.c_str());
    }
    std::printf(" (shipped takes %s)\n", yuv_path_name(yuv_fastest_path()));
    return 0;
}
