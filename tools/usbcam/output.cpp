#include "output.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

namespace usbcam {

Json Json::array() {
    Json j;
    j.type_ = Type::Array;
    return j;
}

Json Json::object() {
    Json j;
    j.type_ = Type::Object;
    return j;
}

Json& Json::push(Json v) {
    if (type_ != Type::Array) {
        *this = array();
    }
    items_.push_back(std::move(v));
    return *this;
}

Json& Json::set(const std::string& key, Json v) {
    if (type_ != Type::Object) {
        *this = object();
    }
    for (auto& m : members_) {
        if (m.first == key) {
            m.second = std::move(v);
            return *this;
        }
    }
    members_.emplace_back(key, std::move(v));
    return *this;
}

namespace {

// Camera strings are 8-bit text of no declared encoding: every byte outside printable ASCII is
// written as the code point of the same number, so the document stays valid UTF-8 and a reader
// gets every byte back.
void escape_to(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void newline(std::string& out, int indent) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * 2, ' ');
}

}  // namespace

void Json::dump_to(std::string& out, int indent) const {
    switch (type_) {
        case Type::Null:
            out += "null";
            break;
        case Type::Bool:
            out += int_ != 0 ? "true" : "false";
            break;
        case Type::Int:
            out += std::to_string(int_);
            break;
        case Type::Double: {
            if (!std::isfinite(double_)) {
                out += "null";
                break;
            }
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.6g", double_);
            out += buf;
            break;
        }
        case Type::String:
            escape_to(out, string_);
            break;
        case Type::Array:
            if (items_.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            for (size_t i = 0; i < items_.size(); ++i) {
                newline(out, indent + 1);
                items_[i].dump_to(out, indent + 1);
                if (i + 1 < items_.size()) {
                    out += ',';
                }
            }
            newline(out, indent);
            out += ']';
            break;
        case Type::Object:
            if (members_.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            for (size_t i = 0; i < members_.size(); ++i) {
                newline(out, indent + 1);
                escape_to(out, members_[i].first);
                out += ": ";
                members_[i].second.dump_to(out, indent + 1);
                if (i + 1 < members_.size()) {
                    out += ',';
                }
            }
            newline(out, indent);
            out += '}';
            break;
    }
}

std::string Json::dump() const {
    std::string out;
    dump_to(out, 0);
    return out;
}

std::string human_bytes(uint64_t bytes) {
    char buf[32];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    } else {
        std::snprintf(buf, sizeof buf, "%.2f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    }
    return buf;
}

std::string format_table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) {
            widths.resize(row.size(), 0);
        }
        for (size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], row[c].size());
        }
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) {
                line.append(widths[c] - row[c].size() + 2, ' ');
            }
        }
        out += (out.empty() ? "" : "\n") + line;
    }
    return out;
}

std::string progress_bar(uint64_t done, uint64_t total, int width) {
    const uint64_t filled =
        total == 0 ? static_cast<uint64_t>(width)
                   : std::min<uint64_t>(static_cast<uint64_t>(width), done * width / total);
    std::string bar = "[";
    bar.append(filled, '#');
    bar.append(static_cast<size_t>(width) - filled, '-');
    bar += ']';
    return bar;
}

int terminal_columns(int fd) {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (!GetConsoleScreenBufferInfo(h, &info)) {
        return 80;
    }
    return info.srWindow.Right - info.srWindow.Left + 1;
#else
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) {
        return 80;
    }
    return ws.ws_col;
#endif
}

std::string in_place(const std::string& text, int columns) {
    const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 1;
    return "\r\x1b[K" + (text.size() > room ? text.substr(0, room) : text);
}

void write_fd(int fd, const std::string& text) {
    write_all(fd, text);  // nowhere left to report to when it fails
}

bool write_all(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

void binary_stream(int fd) {
#ifdef _WIN32
    _setmode(fd, _O_BINARY);
#else
    (void)fd;
#endif
}

}  // namespace usbcam
