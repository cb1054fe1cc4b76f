/*
 * Turns the untrusted text of a request into checked values, working on strings and JSON alone.
 * match_route() splits a path once and tries it against the patterns of a constant table; the
 * params it captures are then read by name and narrowed by slot_param() or relative_path(). A body
 * goes through parse_body() first, because slot_list() and the optional_ functions look up members
 * in the object it yields. Refusals come back as values (a null route, nullopt, false or an error
 * text), which leaves the HTTP status to the caller.
 */
#include "rules.h"

#include <algorithm>
#include <cctype>

namespace usbcam::serve {

const std::vector<Route>& routes() {
    // Built on the first call and constant afterwards, so the pointer kept in Match::route stays
    // valid. A path served under two methods has two rows, and match_route() needs to walk past
    // the first to find the second.
    static const std::vector<Route> table = {
        {RouteId::OpenApi, "GET", "/api/v1/openapi.json"},
        {RouteId::Cameras, "GET", "/api/v1/cameras"},
        {RouteId::Camera, "GET", "/api/v1/cameras/{slot}"},
        {RouteId::Scan, "POST", "/api/v1/scan"},
        {RouteId::Capture, "POST", "/api/v1/capture"},
        {RouteId::Pull, "POST", "/api/v1/pull"},
        {RouteId::Jobs, "GET", "/api/v1/jobs"},
        {RouteId::Job, "GET", "/api/v1/jobs/{id}"},
        {RouteId::JobCancel, "POST", "/api/v1/jobs/{id}/cancel"},
        {RouteId::FilesRoot, "GET", "/api/v1/files"},
        {RouteId::Files, "GET", "/api/v1/files/{path*}"},
        {RouteId::FileDelete, "DELETE", "/api/v1/files/{path*}"},
        {RouteId::Dirs, "GET", "/api/v1/cameras/{slot}/dirs"},
        {RouteId::ExposureGet, "GET", "/api/v1/cameras/{slot}/exposure"},
        {RouteId::ExposureSet, "PUT", "/api/v1/cameras/{slot}/exposure"},
        {RouteId::CameraLog, "GET", "/api/v1/cameras/{slot}/log"},
        {RouteId::LibraryLog, "GET", "/api/v1/log"},
        {RouteId::FirmwareUpload, "POST", "/api/v1/firmware"},
        {RouteId::FirmwareList, "GET", "/api/v1/firmware"},
        {RouteId::FirmwareCheck, "POST", "/api/v1/firmware/{id}/check"},
        {RouteId::FirmwarePush, "POST", "/api/v1/firmware/{id}/push"},
        {RouteId::Clean, "POST", "/api/v1/cameras/{slot}/clean"},
        {RouteId::Format, "POST", "/api/v1/cameras/{slot}/format"},
        {RouteId::LiveMjpeg, "GET", "/api/v1/cameras/{slot}/live.mjpeg"},
        {RouteId::LiveAll, "GET", "/api/v1/live.mjpeg"},
        {RouteId::LiveJpeg, "GET", "/api/v1/cameras/{slot}/live.jpg"},
        {RouteId::LiveBmp, "GET", "/api/v1/cameras/{slot}/live.bmp"},
        {RouteId::Events, "GET", "/api/v1/events"},
        {RouteId::Stats, "GET", "/api/v1/stats"},
    };
    return table;
}

// A name the pattern did not capture gives an empty string, which slot_param() then refuses like
// any other bad text.
std::string Match::param(const std::string& name) const {
    for (const auto& [k, v] : params) {
        if (k == name) {
            return v;
        }
    }
    return {};
}

namespace {

// Reading starts at index 1, so the path must begin with '/'. Empty segments are kept: "/a//b"
// gives "a", "", "b", and "/" gives one empty segment. The <= in the loop lets a path that ends in
// a slash yield its last, empty segment.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 1;  // past the leading '/'
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        out.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return out;
}

// The pattern's segments against the path's: the params on a match.
bool fits(const char* pattern, const std::vector<std::string>& path,
          std::vector<std::pair<std::string, std::string>>& params) {
    // The params are cleared first because match_route() reuses one vector for all rows, and a row
    // that fails halfway leaves its captures behind.
    const std::vector<std::string> want = split(pattern);
    params.clear();
    for (size_t i = 0; i < want.size(); ++i) {
        const std::string& w = want[i];
        const bool named = w.size() > 2 && w.front() == '{' && w.back() == '}';
        // {path*} takes all that is left, joined with slashes again: /api/v1/files/2027/slot1
        // gives "2027/slot1". It returns at once, so it must be the last segment of a pattern.
        if (named && w[w.size() - 2] == '*') {
            if (i >= path.size()) {
                return false;
            }
            std::string rest;
            for (size_t j = i; j < path.size(); ++j) {
                rest += (j == i ? "" : "/") + path[j];
            }
            if (rest.empty()) {
                return false;
            }
            // Drops the "{" in front and the "*}" behind: "{path*}" has 7 characters, and the 4
            // from index 1 are "path".
            params.emplace_back(w.substr(1, w.size() - 3), rest);
            return true;
        }
        if (i >= path.size()) {
            return false;
        }
        if (named) {
            if (path[i].empty()) {
                return false;
            }
            params.emplace_back(w.substr(1, w.size() - 2), path[i]);
        } else if (w != path[i]) {
            return false;
        }
    }
    // The loop has shown only that the path is long enough. This refuses a longer one, so
    // /api/v1/cameras/2/dirs does not match /api/v1/cameras/{slot}.
    return want.size() == path.size();
}

}  // namespace

// Stops at the first row that fits in both path and method. A row that fits by path alone sets
// path_known and the search goes on: DELETE /api/v1/files/a.jpg passes the GET row and matches the
// next one.
Match match_route(const std::string& method, const std::string& path) {
    Match m;
    if (path.empty() || path[0] != '/') {
        return m;
    }
    // "/api/v1/files/" is "/api/v1/files": a trailing slash names the same thing.
    const std::vector<std::string> segments =
        split(path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path);
    std::vector<std::pair<std::string, std::string>> params;
    for (const Route& r : routes()) {
        if (!fits(r.pattern, segments, params)) {
            continue;
        }
        m.path_known = true;
        if (method == r.method) {
            m.route = &r;
            m.params = params;
            return m;
        }
    }
    return m;
}

// Exactly one character is taken, so "01" and "12" are refused and no number parsing or overflow
// comes into it.
std::optional<int> slot_param(const std::string& text) {
    if (text.size() != 1 || text[0] < '1' || text[0] > '5') {
        return std::nullopt;
    }
    return text[0] - '0';
}

// The whole header must be equal: with port 8080, "localhost" and "localhost:8080" pass, while
// "localhost:80" does not.
bool host_allowed(const std::string& host, int port) {
    const std::string names[] = {"127.0.0.1", "localhost", "[::1]"};
    for (const std::string& n : names) {
        if (host == n || host == n + ":" + std::to_string(port)) {
            return true;
        }
    }
    return false;
}

// The size test also keeps the loop below inside the header text. An empty token matches nothing,
// not even a bare "Bearer ".
bool bearer_ok(const std::string& authorization, const std::string& token) {
    const std::string scheme = "Bearer ";
    if (token.empty() || authorization.size() != scheme.size() + token.size() ||
        authorization.compare(0, scheme.size(), scheme) != 0) {
        return false;
    }
    // Differences are gathered over the whole token with no early exit, so the time taken does not
    // tell how many leading bytes were right.
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        diff |= static_cast<unsigned char>(authorization[scheme.size() + i] ^ token[i]);
    }
    return diff == 0;
}

// Looks at the text alone; symlinks are left to Server::inside_root(). "a//b/./c" becomes "a/b/c",
// and both "" and "." become "", the root itself. Only a segment equal to ".." is refused, so a
// name like "..a" passes.
std::optional<std::string> relative_path(const std::string& path) {
    if (path.empty()) {
        return std::string();
    }
    if (path[0] == '/' || path.find('\\') != std::string::npos ||
        path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        const std::string seg = path.substr(start, end - start);
        if (seg == "..") {
            return std::nullopt;
        }
        if (!seg.empty() && seg != ".") {
            out += (out.empty() ? "" : "/") + seg;
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return out;
}

// Blank text counts as an empty object, so routes whose members are all optional can be called
// without a body. After a failure the value is an empty object as well, which keeps later lookups
// valid.
Body parse_body(const std::string& text) {
    Body b;
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; })) {
        return b;
    }
    // Depth is bounded by the size limit on bodies; nlohmann parses without recursion limits, so
    // a body of nested brackets is refused before it reaches the parser.
    int depth = 0;
    for (char c : text) {
        depth += c == '[' || c == '{' ? 1 : 0;
        if (depth > 64) {
            b.error = "the body nests more than 64 levels";
            return b;
        }
        depth -= (c == ']' || c == '}') && depth > 0 ? 1 : 0;
    }
    // The false turns exceptions off: text that does not parse comes back as a discarded value,
    // tested next.
    b.value = Json::parse(text, nullptr, false);
    if (b.value.is_discarded()) {
        b.value = Json::object();
        b.error = "the body is not JSON";
    } else if (!b.value.is_object()) {
        b.value = Json::object();
        b.error = "the body must be a JSON object";
    }
    return b;
}

// The result is sorted, so [3, 1] gives 1, 3. Only a missing member means all slots; null or [] is
// an error. On an error the slots are emptied, so that a half-read list cannot be used.
SlotList slot_list(const Json& body, const std::vector<int>& all) {
    SlotList l;
    if (!body.contains("slots")) {
        l.slots = all;
        return l;
    }
    const Json& s = body["slots"];
    if (!s.is_array() || s.empty()) {
        l.error = "\"slots\" must be a non-empty array of slot numbers 1 to 5";
        return l;
    }
    for (const Json& v : s) {
        // The range is tested as long long before the cast to int, since 4294967297 would
        // otherwise wrap to slot 1. A number written 2.0 parses as a float and is refused.
        if (!v.is_number_integer() || v.get<long long>() < 1 || v.get<long long>() > 5) {
            l.error = "\"slots\" must hold slot numbers 1 to 5";
            l.slots.clear();
            return l;
        }
        const int slot = static_cast<int>(v.get<long long>());
        if (std::find(l.slots.begin(), l.slots.end(), slot) != l.slots.end()) {
            l.error = "\"slots\" names slot " + std::to_string(slot) + " twice";
            l.slots.clear();
            return l;
        }
        l.slots.push_back(slot);
    }
    std::sort(l.slots.begin(), l.slots.end());
    return l;
}

// A missing key returns true and leaves out as it was, so the caller's default stands. A null that
// is present is a wrong type, not a missing member. contains() has to come first, because
// operator[] on a const object requires the key to exist.
bool optional_int(const Json& body, const char* key, std::optional<long long>& out,
                  std::string& error) {
    if (!body.contains(key)) {
        return true;
    }
    if (!body[key].is_number_integer()) {
        error = std::string("\"") + key + "\" must be an integer";
        return false;
    }
    out = body[key].get<long long>();
    return true;
}

bool optional_bool(const Json& body, const char* key, bool& out, std::string& error) {
    if (!body.contains(key)) {
        return true;
    }
    if (!body[key].is_boolean()) {
        error = std::string("\"") + key + "\" must be true or false";
        return false;
    }
    out = body[key].get<bool>();
    return true;
}

bool optional_string(const Json& body, const char* key, std::string& out, std::string& error) {
    if (!body.contains(key)) {
        return true;
    }
    if (!body[key].is_string()) {
        error = std::string("\"") + key + "\" must be a string";
        return false;
    }
    out = body[key].get<std::string>();
    return true;
}

}  // namespace usbcam::serve
