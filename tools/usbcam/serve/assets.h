// The dashboard's files and the API's OpenAPI description, built into the program
// (tools/usbcam/serve/assets/, embedded by embed_assets.cmake).
#pragma once

#include <cstddef>
#include <string>

namespace usbcam::serve {

struct Asset {
    const char* path;  // "/index.html"
    const char* type;  // its Content-Type
    const char* body;
    size_t size;
};

// nullptr for a path no asset has.
const Asset* find_asset(const std::string& path);

}  // namespace usbcam::serve
