// Live-view pictures as usbcam handles them: the library's BMP frames read into RGB, several
// cameras' frames laid out as one mosaic with slot labels, and the picture encoded as BMP, PNG
// (libpng) or JPEG (TurboJPEG); on Windows PNG and JPEG through the Windows Imaging Component.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usbcam {

// 8-bit RGB, top row first, no padding.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    bool empty() const { return width == 0 || height == 0; }
};

// A 24-bit BMP as the library writes its frames (bottom-up, rows padded to 4 bytes); an empty
// picture when the bytes are no such BMP.
Picture from_bmp(const unsigned char* bmp, size_t size);

std::vector<unsigned char> to_bmp(const Picture& p);
std::vector<unsigned char> to_png(const Picture& p);                // throws on failure
std::vector<unsigned char> to_jpeg(const Picture& p, int quality);  // throws on failure

// One tile per camera, left to right and top to bottom (two columns up to four cameras, three
// for five), each tile the size of the largest frame with the camera's frame at its top left
// and "SLOT n" written over its corner; kMosaicGap pixels of kMosaicBackground between and
// around them. A camera without a frame leaves its tile background, a stale one (its latest
// request brought none) shows its last frame greyed; both say "NO SIGNAL" under the slot label,
// kNoSignalBelow pixels below the tile's top.
constexpr int kMosaicGap = 4;
constexpr unsigned char kMosaicBackground = 0x20;
constexpr int kNoSignalBelow = 20;
struct Tile {
    int slot;
    const Picture* frame;  // may be null or empty
    bool stale = false;    // the frame is an earlier one: the latest request brought none
};
Picture mosaic(const std::vector<Tile>& tiles);

// The columns of the mosaic of n cameras.
int mosaic_columns(int n);

}  // namespace usbcam
