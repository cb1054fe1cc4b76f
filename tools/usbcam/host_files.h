// Host files and directories as usbcam uses them; every failure is a Failure with
// kExitHostFile and the system's reason.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace usbcam {

// What joins a directory and a name in the host's paths; on Windows either separator splits one.
#ifdef _WIN32
constexpr const char* kPathSeparator = "\\";
constexpr const char* kPathSeparators = "\\/";
#else
constexpr const char* kPathSeparator = "/";
constexpr const char* kPathSeparators = "/";
#endif

// The local broken-down time of t (localtime_r, or localtime_s on Windows).
std::tm local_time(std::time_t t);

// Creates dir and its missing parents; then it must be a writable directory.
void make_writable_dir(const std::string& dir);

// Creates or replaces path with exactly these bytes; no partial file is left on failure.
void write_host_file(const std::string& path, const unsigned char* data, size_t size);

// The same, whole or not at all even for a reader watching the file: the bytes go to a temporary
// file beside it, synced to the disk, then renamed over it.
void write_file_synced(const std::string& path, const unsigned char* data, size_t size);

// Up to `limit` bytes from the start of the file; fails when it cannot be opened or read.
std::vector<unsigned char> read_host_file(const std::string& path, size_t limit);

// ": <reason>" for a path that cannot be written, as far as the system tells, or "".
std::string why_unwritable(const std::string& path);

// The path made absolute against the working directory ("." gives the directory itself).
std::string absolute_path(const std::string& path);
// path with the host's separator throughout: on Windows every "/" becomes "\\", so a path
// usbcam prints or reports in JSON never mixes the two.
std::string native_separators(std::string path);

// A new empty file in the temporary directory (TMPDIR, else /tmp), for a library call that
// writes to a path when the output is standard output.
std::string temporary_file(const std::string& tag);

// The directory part (empty when there is none) and the last component of a path.
struct PathParts {
    std::string dir;
    std::string base;
};
PathParts split_path(const std::string& path);

// A file name made from camera text: path separators and anything that could climb out of the
// directory become '_'; empty or dot-only text gives `fallback`.
std::string safe_file_name(const std::string& text, const std::string& fallback);

}  // namespace usbcam
