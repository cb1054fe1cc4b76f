// Filling the libusb table: linked functions on Linux, a libusb-1.0.dll found at init on Windows.
#include "backend/libusb/libusb_api.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace usb_cam {

#if !defined(_WIN32)

bool load_libusb(LibusbApi* api, std::string* /*why*/) {
#define USB_CAM_LIBUSB_BIND(name) api->name = &::name;
    USB_CAM_LIBUSB_FUNCTIONS(USB_CAM_LIBUSB_BIND)
#undef USB_CAM_LIBUSB_BIND
    return true;
}

void unload_libusb(LibusbApi* api) {
    *api = LibusbApi{};
}

#else

namespace {

constexpr wchar_t kLibusbName[] = L"libusb-1.0.dll";

std::string utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                            nullptr, nullptr);
    }
    return out;
}

// The folder usb_cam.dll was loaded from, with its trailing backslash ("" when unknown).
std::wstring own_folder() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&own_folder), &self)) {
        return {};
    }
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(self, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);  // cut short: a long path
    }
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// Looks every function up in module; the first one missing, or null when all were found.
const char* resolve(HMODULE module, LibusbApi* api) {
#define USB_CAM_LIBUSB_LOOKUP(name)                              \
    api->name = reinterpret_cast<decltype(&::name)>(             \
        reinterpret_cast<void*>(GetProcAddress(module, #name))); \
    if (api->name == nullptr) {                                  \
        return #name;                                            \
    }
    USB_CAM_LIBUSB_FUNCTIONS(USB_CAM_LIBUSB_LOOKUP)
#undef USB_CAM_LIBUSB_LOOKUP
    return nullptr;
}

}  // namespace

bool load_libusb(LibusbApi* api, std::string* why) {
    *api = LibusbApi{};
    // usb_cam.dll's own folder first, by full path: the loader's search starts at the program's
    // folder, which is not this DLL's when a host loads it by full path. Its dependencies are
    // looked for beside it too.
    const std::wstring folder = own_folder();
    std::string tried;
    HMODULE module = nullptr;
    if (!folder.empty()) {
        const std::wstring beside = folder + kLibusbName;
        module = LoadLibraryExW(beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (module == nullptr) {
            tried = utf8(beside) + " (error " + std::to_string(GetLastError()) + ")";
        }
    }
    // Then wherever the system's search finds one (the program's folder, System32, PATH).
    if (module == nullptr) {
        module = LoadLibraryExW(kLibusbName, nullptr, 0);
        if (module == nullptr) {
            const DWORD error = GetLastError();
            *why = "libusb-1.0.dll not found: looked for " +
                   (tried.empty() ? std::string() : tried + " and ") +
                   "libusb-1.0.dll on the DLL search path (error " + std::to_string(error) + ")";
            return false;
        }
    }
    if (const char* missing = resolve(module, api)) {
        std::wstring path(MAX_PATH, L'\0');
        path.resize(GetModuleFileNameW(module, &path[0], static_cast<DWORD>(path.size())));
        *why = utf8(path) + " has no " + missing + ": not a libusb 1.0 this library can use";
        FreeLibrary(module);
        *api = LibusbApi{};
        return false;
    }
    api->module = module;
    return true;
}

void unload_libusb(LibusbApi* api) {
    if (api->module != nullptr) {
        FreeLibrary(static_cast<HMODULE>(api->module));
    }
    *api = LibusbApi{};
}

#endif

}  // namespace usb_cam
