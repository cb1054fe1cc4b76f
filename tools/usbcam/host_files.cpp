#include "host_files.h"

#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <direct.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli.h"

namespace usbcam {
namespace {

std::string reason(int err) {
    return std::strerror(err);
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void make_writable_dir(const std::string& dir) {
    if (dir.empty()) {
        throw Failure(kExitHostFile, "no directory given");
    }
    // Each level in turn, so the message names the level that could not be made.
    for (size_t pos = dir.find_first_of(kPathSeparators, 1);;
         pos = dir.find_first_of(kPathSeparators, pos + 1)) {
        const std::string level = dir.substr(0, pos);
#ifdef _WIN32
        // A drive ("C:") is there or not; it is never made.
        const bool made = level.empty() || level.back() == ':' || ::_mkdir(level.c_str()) == 0;
#else
        const bool made = level.empty() || ::mkdir(level.c_str(), 0777) == 0;
#endif
        if (!made && errno != EEXIST) {
            throw Failure(kExitHostFile, "cannot create directory " + level + ": " + reason(errno));
        }
        if (pos == std::string::npos) {
            break;
        }
    }
    if (!is_dir(dir)) {
        throw Failure(kExitHostFile, "cannot use " + dir + ": " + reason(ENOTDIR));
    }
#ifdef _WIN32
    const int usable = W_OK;  // a directory has no execute permission there
#else
    const int usable = W_OK | X_OK;
#endif
    if (::access(dir.c_str(), usable) != 0) {
        throw Failure(kExitHostFile, "cannot write into " + dir + ": " + reason(errno));
    }
}

void write_host_file(const std::string& path, const unsigned char* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        throw Failure(kExitHostFile, "cannot write " + path + ": " + reason(errno));
    }
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    const int write_err = errno;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::remove(path.c_str());
        throw Failure(kExitHostFile, "cannot write " + path + ": " + reason(write_err));
    }
}

std::vector<unsigned char> read_host_file(const std::string& path, size_t limit) {
    if (is_dir(path)) {
        throw Failure(kExitHostFile, "cannot read " + path + ": " + reason(EISDIR));
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        throw Failure(kExitHostFile, "cannot read " + path + ": " + reason(errno));
    }
    std::vector<unsigned char> bytes(limit);
    const size_t n = std::fread(bytes.data(), 1, limit, f);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) {
        throw Failure(kExitHostFile, "cannot read " + path + ": " + reason(err));
    }
    bytes.resize(n);
    return bytes;
}

std::string why_unwritable(const std::string& path) {
    if (is_dir(path)) {
        return ": " + reason(EISDIR);
    }
    const PathParts parts = split_path(path);
    const std::string dir = parts.dir.empty() ? "." : parts.dir;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return ": " + reason(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return ": " + reason(ENOTDIR);
    }
    if (::access(dir.c_str(), W_OK) != 0) {
        return ": " + reason(errno);
    }
    return "";
}

PathParts split_path(const std::string& path) {
    const size_t slash = path.find_last_of(kPathSeparators);
    if (slash == std::string::npos) {
        return {"", path};
    }
    return {slash == 0 ? path.substr(0, 1) : path.substr(0, slash), path.substr(slash + 1)};
}

std::string safe_file_name(const std::string& text, const std::string& fallback) {
    std::string name;
    for (unsigned char c : text) {
        name += (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) ? '_' : static_cast<char>(c);
    }
    if (name.find_first_not_of('.') == std::string::npos) {
        return fallback;  // "", "." and ".." name no file of their own
    }
    return name;
}

}  // namespace usbcam
