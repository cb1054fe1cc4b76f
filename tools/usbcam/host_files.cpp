#include "host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
    for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        const std::string level = dir.substr(0, pos);
        if (!level.empty() && ::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) {
            throw Failure(kExitHostFile, "cannot create directory " + level + ": " + reason(errno));
        }
        if (pos == std::string::npos) {
            break;
        }
    }
    if (!is_dir(dir)) {
        throw Failure(kExitHostFile, "cannot use " + dir + ": " + reason(ENOTDIR));
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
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

void write_file_synced(const std::string& path, const unsigned char* data, size_t size) {
    const PathParts parts = split_path(path);
    const std::string tmp =
        (parts.dir.empty() ? "." : parts.dir) + "/.usbcam-" + parts.base + ".part";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw Failure(kExitHostFile, "cannot write " + path + ": " + reason(errno));
    }
    size_t off = 0;
    int err = 0;
    while (off < size && err == 0) {
        const ssize_t n = ::write(fd, data + off, size - off);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
        } else {
            off += static_cast<size_t>(n);
        }
    }
    if (err == 0 && ::fsync(fd) != 0) {
        err = errno;
    }
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(tmp.c_str());
        throw Failure(kExitHostFile, "cannot write " + path + ": " + reason(err));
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
    struct statvfs fs {};
    if (::statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail == 0) {
        return ": " + reason(ENOSPC);
    }
    return "";
}

std::string absolute_path(const std::string& path) {
    std::string abs = path;
    if (abs.empty() || abs[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            throw Failure(kExitHostFile, "cannot tell the working directory: " + reason(errno));
        }
        abs = std::string(cwd) + (abs.empty() || abs == "." ? "" : "/" + abs);
    }
    while (abs.size() > 1 && abs.back() == '/') {
        abs.pop_back();
    }
    return abs;
}

std::string temporary_file(const std::string& tag) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/usbcam-" + tag + "-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        throw Failure(kExitHostFile,
                      "cannot create a temporary file " + path + ": " + reason(errno));
    }
    ::close(fd);
    return path;
}

PathParts split_path(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {"", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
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
