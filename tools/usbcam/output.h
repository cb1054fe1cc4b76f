// What usbcam prints: JSON documents for scripts, aligned tables and progress for people.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace usbcam {

// A JSON value that keeps object keys in the order they were set, so a document reads in the
// same order as the text output beside it.
class Json {
  public:
    Json() = default;  // null
    Json(std::nullptr_t) {}
    Json(bool b) : type_(Type::Bool), int_(b ? 1 : 0) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Json(T v) : type_(Type::Int), int_(static_cast<int64_t>(v)) {}
    Json(double d) : type_(Type::Double), double_(d) {}
    Json(const char* s) : type_(Type::String), string_(s != nullptr ? s : "") {}
    Json(std::string s) : type_(Type::String), string_(std::move(s)) {}

    static Json array();
    static Json object();

    Json& push(Json v);                         // appends to an array
    Json& set(const std::string& key, Json v);  // sets a key of an object (replaces)
    bool is_null() const { return type_ == Type::Null; }
    bool is_empty() const { return items_.empty() && members_.empty(); }

    // Indented text, two spaces a level, ending without a newline.
    std::string dump() const;

  private:
    enum class Type { Null, Bool, Int, Double, String, Array, Object };
    void dump_to(std::string& out, int indent) const;

    Type type_ = Type::Null;
    int64_t int_ = 0;
    double double_ = 0;
    std::string string_;
    std::vector<Json> items_;
    std::vector<std::pair<std::string, Json>> members_;
};

// "512 B", "4.6 KiB", "1.20 MiB".
std::string human_bytes(uint64_t bytes);

// Columns padded to their widest cell, two spaces apart, one line a row (no final newline).
std::string format_table(const std::vector<std::vector<std::string>>& rows);

// A progress bar "[#####-----]" of `width` characters for done out of total.
std::string progress_bar(uint64_t done, uint64_t total, int width);

// The width of the terminal on fd in columns; 80 when it does not tell.
int terminal_columns(int fd);

// A line drawn in place: "\r\x1b[K" and the text, cut to fit `columns` - 1 characters so the
// terminal never wraps it.
std::string in_place(const std::string& text, int columns);

// Writes all of text to a file descriptor (retrying short writes and interrupted calls).
void write_fd(int fd, const std::string& text);
// The same, false when not all of it could be written (the reader closed a pipe: EPIPE).
bool write_all(int fd, const std::string& text);

// From now on fd carries bytes unchanged: on Windows a standard stream starts in text mode, which
// puts "\r" before every "\n" written (and drops "\r" and stops at ^Z when read). Called where a
// binary stream on standard input or output begins; nothing to do elsewhere.
void binary_stream(int fd);

}  // namespace usbcam
