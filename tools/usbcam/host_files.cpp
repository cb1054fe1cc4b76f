#include "host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/statvfs.h>
#endif
#include <unistd.h>
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <windows.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"

namespace usbcam {
namespace {

#ifdef _WIN32
// What the POSIX calls below are called on Windows.
constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_TRUNC | O_BINARY;
int sync_file(int fd) {
    return ::_commit(fd);
}
// rename() on Windows refuses to replace an existing file; MoveFileEx does it.
int replace_file(const char* from, const char* to) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return 0;
    }
    // MoveFileEx reports through GetLastError, not errno, and the caller reads errno. Every failed
    // move therefore appears as "access denied".
    errno = EACCES;
    return -1;
}
bool is_absolute(const std::string& p) {
    return (p.size() >= 2 && p[1] == ':') || (!p.empty() && (p[0] == '\\' || p[0] == '/'));
}
#else
// O_TRUNC also empties a temporary file left by an earlier run, since its name depends only on the
// target path.
constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
int sync_file(int fd) {
    return ::fsync(fd);
}
int replace_file(const char* from, const char* to) {
    return ::rename(from, to);
}
bool is_absolute(const std::string& p) {
    return !p.empty() && p[0] == '/';
}
#endif

std::string reason(int err) {
    return std::strerror(err);
}

// Follows symbolic links, so a link to a directory counts; a path that cannot be examined gives
// false.
bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The search starts at index 1 so that a leading separator is not taken for a level: "/a/b" tries
// "/a", then "/a/b". The last round has pos at npos, which makes substr return the whole path.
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
        // EEXIST may also mean a plain file of that name, which is why the finished path is
        // checked with is_dir below.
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
    // Creating an entry in a POSIX directory takes search permission as well as write permission.
    const int usable = W_OK | X_OK;
#endif
    if (::access(dir.c_str(), usable) != 0) {
        throw Failure(kExitHostFile, "cannot write into " + dir + ": " + reason(errno));
    }
}

void write_host_file(const std::string& path, const unsigned char* data, size_t size) {
    // Opening with "wb" empties an existing file at once, so a failure after this point loses the
    // old contents too. write_file_synced keeps them.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        throw Failure(kExitHostFile, "cannot write " + path + ": " + reason(errno));
    }
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    const int write_err = errno;
    // fclose stands first so that it runs even after a failed write; it also flushes buffered
    // bytes, and so can fail itself.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::remove(path.c_str());
        throw Failure(kExitHostFile, "cannot write " + path + ": " + reason(write_err));
    }
}

void write_file_synced(const std::string& path, const unsigned char* data, size_t size) {
    const PathParts parts = split_path(path);
    // The temporary file sits in the target's own directory because a rename cannot cross file
    // systems. "/d/x.bmp" is written first as "/d/.usbcam-x.bmp.part".
    const std::string tmp =
        (parts.dir.empty() ? "." : parts.dir) + "/.usbcam-" + parts.base + ".part";
    const int fd = ::open(tmp.c_str(), kOpenFlags, 0666);
    if (fd < 0) {
        throw Failure(kExitHostFile, "cannot write " + path + ": " + reason(errno));
    }
    size_t off = 0;
    int err = 0;
    while (off < size && err == 0) {
        // One write may take only part of the data, so the loop goes on from off; a call
        // interrupted by a signal is repeated.
        const ssize_t n = ::write(fd, data + off, size - off);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A return of 0 sets no errno, so a full disk is reported in its place.
            err = n < 0 ? errno : ENOSPC;
        } else {
            off += static_cast<size_t>(n);
        }
    }
    // The sync must come before the rename, or a crash could leave the new name on incomplete
    // data. Each later step runs or records its error only while err is 0, so the first error is
    // the one reported.
    if (err == 0 && sync_file(fd) != 0) {
        err = errno;
    }
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && replace_file(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(tmp.c_str());
        throw Failure(kExitHostFile, "cannot write " + path + ": " + reason(err));
    }
}

// A longer file is cut off without an error: a result of exactly limit bytes may be only its
// beginning. The whole limit is allocated up front and then shrunk to what was read.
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
    // Saved before fclose, which may change errno.
    const int err = errno;
    std::fclose(f);
    if (failed) {
        throw Failure(kExitHostFile, "cannot read " + path + ": " + reason(err));
    }
    bytes.resize(n);
    return bytes;
}

// The path itself need not exist; apart from the directory test, the checks concern the directory
// that would hold it. An empty result means no obstacle was found, not that a later write must
// succeed.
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
#ifndef _WIN32
    struct statvfs fs {};
    if (::statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail == 0) {
        return ": " + reason(ENOSPC);
    }
#endif
    return "";
}

std::string absolute_path(const std::string& path) {
    std::string abs = path;
    if (!is_absolute(abs)) {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            throw Failure(kExitHostFile, "cannot tell the working directory: " + reason(errno));
        }
        abs = std::string(cwd) + (abs.empty() || abs == "." ? "" : kPathSeparator + abs);
    }
    while (abs.size() > 1 && (abs.back() == '/' || abs.back() == '\\')) {
        abs.pop_back();
    }
    return native_separators(abs);
}

std::string native_separators(std::string path) {
#ifdef _WIN32
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
#endif
    return path;
}

std::string temporary_file(const std::string& tag) {
#ifdef _WIN32
    char dir[MAX_PATH + 1];
    char path[MAX_PATH + 1];
    if (GetTempPathA(sizeof dir, dir) == 0 || GetTempFileNameA(dir, "uc", 0, path) == 0) {
        throw Failure(kExitHostFile, "cannot create a temporary file for " + tag);
    }
    return path;
#else
    const char* tmp = std::getenv("TMPDIR");
    std::string path =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/usbcam-" + tag + "-XXXXXX";
    // mkstemp replaces the X's in the string itself and creates the file, so path holds the real
    // name afterwards. Removing the file is left to the caller.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        throw Failure(kExitHostFile,
                      "cannot create a temporary file " + path + ": " + reason(errno));
    }
    ::close(fd);
    return path;
#endif
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

PathParts split_path(const std::string& path) {
    const size_t slash = path.find_last_of(kPathSeparators);
    if (slash == std::string::npos) {
        return {"", path};
    }
    // A file in the root keeps "/" as its directory, since an empty one would mean the working
    // directory: "/x" gives "/" and "x", "a/b" gives "a" and "b".
    return {slash == 0 ? path.substr(0, 1) : path.substr(0, slash), path.substr(slash + 1)};
}

std::string safe_file_name(const std::string& text, const std::string& fallback) {
    std::string name;
    // The unsigned type matters: as negative chars, the bytes of UTF-8 letters would pass for
    // control characters and become '_'. "a/b:c" becomes "a_b_c".
    for (unsigned char c : text) {
        // ':' too: on Windows "C:x" names a path on drive C, not a file here.
        name += (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) ? '_'
                                                                             : static_cast<char>(c);
    }
    if (name.find_first_not_of('.') == std::string::npos) {
        return fallback;  // "", "." and ".." name no file of their own
    }
    return name;
}

}  // namespace usbcam
