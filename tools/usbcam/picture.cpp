#include "picture.h"

#ifdef USBCAM_WITH_ENCODERS
#include <png.h>
#include <turbojpeg.h>
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace usbcam {
namespace {

uint32_t le32(const unsigned char* b) {
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void put_le32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// 5 x 7 glyphs of the label's characters, a row a byte, the high five bits used.
struct Glyph {
    char c;
    unsigned char rows[7];
};
constexpr Glyph kGlyphs[] = {
    {'S', {0x78, 0x80, 0x80, 0x70, 0x08, 0x08, 0xF0}},
    {'L', {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xF8}},
    {'O', {0x70, 0x88, 0x88, 0x88, 0x88, 0x88, 0x70}},
    {'T', {0xF8, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20}},
    {'1', {0x20, 0x60, 0x20, 0x20, 0x20, 0x20, 0x70}},
    {'2', {0x70, 0x88, 0x08, 0x10, 0x20, 0x40, 0xF8}},
    {'3', {0xF8, 0x10, 0x20, 0x10, 0x08, 0x88, 0x70}},
    {'4', {0x10, 0x30, 0x50, 0x90, 0xF8, 0x10, 0x10}},
    {'5', {0xF8, 0x80, 0xF0, 0x08, 0x08, 0x88, 0x70}},
    {'N', {0x88, 0xC8, 0xA8, 0x98, 0x88, 0x88, 0x88}},
    {'I', {0x70, 0x20, 0x20, 0x20, 0x20, 0x20, 0x70}},
    {'G', {0x70, 0x88, 0x80, 0xB8, 0x88, 0x88, 0x78}},
    {'A', {0x70, 0x88, 0x88, 0xF8, 0x88, 0x88, 0x88}},
};

void fill(Picture& p, int x, int y, int w, int h, unsigned char v) {
    for (int row = std::max(0, y); row < std::min(p.height, y + h); ++row) {
        for (int col = std::max(0, x); col < std::min(p.width, x + w); ++col) {
            unsigned char* px = &p.rgb[(static_cast<size_t>(row) * p.width + col) * 3];
            px[0] = px[1] = px[2] = v;
        }
    }
}

// White text on a black box, each glyph pixel `scale` pixels wide.
void label(Picture& p, int x, int y, const std::string& text, int scale) {
    const int advance = 6 * scale;
    fill(p, x, y, static_cast<int>(text.size()) * advance + 2 * scale, 9 * scale, 0);
    for (size_t i = 0; i < text.size(); ++i) {
        for (const Glyph& g : kGlyphs) {
            if (g.c != text[i]) {
                continue;
            }
            for (int row = 0; row < 7; ++row) {
                for (int col = 0; col < 5; ++col) {
                    if ((g.rows[row] & (0x80 >> col)) != 0) {
                        fill(p, x + scale + static_cast<int>(i) * advance + col * scale,
                             y + scale + row * scale, scale, scale, 0xFF);
                    }
                }
            }
        }
    }
}

}  // namespace

Picture from_bmp(const unsigned char* b, size_t size) {
    Picture p;
    if (size < 54 || b[0] != 'B' || b[1] != 'M' || b[28] != 24) {
        return p;
    }
    const uint32_t offset = le32(b + 10);
    const auto width = static_cast<int32_t>(le32(b + 18));
    const auto height = static_cast<int32_t>(le32(b + 22));
    const int rows = height < 0 ? -height : height;
    if (width <= 0 || rows == 0 || width > 8192 || rows > 8192) {
        return p;
    }
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
    if (offset + stride * static_cast<size_t>(rows) > size) {
        return p;
    }
    p.width = width;
    p.height = rows;
    p.rgb.resize(static_cast<size_t>(width) * rows * 3);
    for (int y = 0; y < rows; ++y) {
        const int src_row =
            height > 0 ? rows - 1 - y : y;  // bottom-up unless the height is negative
        const unsigned char* src = b + offset + stride * static_cast<size_t>(src_row);
        unsigned char* dst = &p.rgb[static_cast<size_t>(y) * width * 3];
        for (int x = 0; x < width; ++x) {
            dst[x * 3] = src[x * 3 + 2];
            dst[x * 3 + 1] = src[x * 3 + 1];
            dst[x * 3 + 2] = src[x * 3];
        }
    }
    return p;
}

std::vector<unsigned char> to_bmp(const Picture& p) {
    const size_t stride = (static_cast<size_t>(p.width) * 3 + 3) / 4 * 4;
    std::vector<unsigned char> b(54 + stride * static_cast<size_t>(p.height), 0);
    b[0] = 'B';
    b[1] = 'M';
    put_le32(b, 2, static_cast<uint32_t>(b.size()));
    put_le32(b, 10, 54);
    put_le32(b, 14, 40);
    put_le32(b, 18, static_cast<uint32_t>(p.width));
    put_le32(b, 22, static_cast<uint32_t>(p.height));
    b[26] = 1;
    b[28] = 24;
    put_le32(b, 34, static_cast<uint32_t>(stride * static_cast<size_t>(p.height)));
    for (int y = 0; y < p.height; ++y) {
        const unsigned char* src = &p.rgb[static_cast<size_t>(p.height - 1 - y) * p.width * 3];
        unsigned char* dst = &b[54 + stride * static_cast<size_t>(y)];
        for (int x = 0; x < p.width; ++x) {
            dst[x * 3] = src[x * 3 + 2];
            dst[x * 3 + 1] = src[x * 3 + 1];
            dst[x * 3 + 2] = src[x * 3];
        }
    }
    return b;
}

#ifdef USBCAM_WITH_ENCODERS
std::vector<unsigned char> to_png(const Picture& p) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(p.width);
    image.height = static_cast<png_uint_32>(p.height);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    if (png_image_write_to_memory(&image, nullptr, &size, 0, p.rgb.data(), 0, nullptr) == 0) {
        throw std::runtime_error(std::string("cannot encode PNG: ") + image.message);
    }
    std::vector<unsigned char> out(size);
    if (png_image_write_to_memory(&image, out.data(), &size, 0, p.rgb.data(), 0, nullptr) == 0) {
        throw std::runtime_error(std::string("cannot encode PNG: ") + image.message);
    }
    out.resize(size);
    return out;
}

std::vector<unsigned char> to_jpeg(const Picture& p, int quality) {
    tjhandle tj = tjInitCompress();
    if (tj == nullptr) {
        throw std::runtime_error("cannot start the JPEG encoder");
    }
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int r = tjCompress2(tj, p.rgb.data(), p.width, 0, p.height, TJPF_RGB, &jpeg, &size,
                              TJSAMP_420, quality, TJFLAG_FASTDCT);
    std::vector<unsigned char> out;
    if (r == 0) {
        out.assign(jpeg, jpeg + size);
    }
    const std::string why = r == 0 ? "" : tjGetErrorStr2(tj);
    tjFree(jpeg);
    tjDestroy(tj);
    if (r != 0) {
        throw std::runtime_error("cannot encode JPEG: " + why);
    }
    return out;
}
#endif
// The Windows build encodes through the system's Windows Imaging Component: picture_wic.cpp.

int mosaic_columns(int n) {
    return n <= 1 ? 1 : n <= 4 ? 2 : 3;
}

Picture mosaic(const std::vector<Tile>& tiles) {
    int tw = 0;
    int th = 0;
    for (const Tile& t : tiles) {
        if (t.frame != nullptr) {
            tw = std::max(tw, t.frame->width);
            th = std::max(th, t.frame->height);
        }
    }
    tw = std::max(tw, 64);
    th = std::max(th, 48);
    const int n = static_cast<int>(tiles.size());
    const int cols = mosaic_columns(n);
    const int rows = (n + cols - 1) / cols;
    Picture m;
    m.width = cols * tw + (cols + 1) * kMosaicGap;
    m.height = rows * th + (rows + 1) * kMosaicGap;
    m.rgb.assign(static_cast<size_t>(m.width) * m.height * 3, kMosaicBackground);
    for (int i = 0; i < n; ++i) {
        const int x0 = kMosaicGap + (i % cols) * (tw + kMosaicGap);
        const int y0 = kMosaicGap + (i / cols) * (th + kMosaicGap);
        const Tile& t = tiles[static_cast<size_t>(i)];
        const Picture* f = t.frame;
        const bool framed = f != nullptr && !f->empty();
        if (framed) {
            for (int y = 0; y < f->height; ++y) {
                unsigned char* row = &m.rgb[(static_cast<size_t>(y0 + y) * m.width + x0) * 3];
                std::memcpy(row, &f->rgb[static_cast<size_t>(y) * f->width * 3],
                            static_cast<size_t>(f->width) * 3);
                if (t.stale) {  // greyed and dimmed: an old picture, not the camera's view
                    for (int x = 0; x < f->width; ++x) {
                        unsigned char* px = row + static_cast<size_t>(x) * 3;
                        const int grey = (px[0] + px[1] + px[2]) / 6 + kMosaicBackground;
                        px[0] = px[1] = px[2] = static_cast<unsigned char>(grey);
                    }
                }
            }
        }
        label(m, x0, y0, "SLOT " + std::to_string(t.slot), 2);
        if (t.stale || !framed) {
            label(m, x0, y0 + kNoSignalBelow, "NO SIGNAL", 2);
        }
    }
    return m;
}

}  // namespace usbcam
