// usbcam serve's request rules under hostile input: the route table's matching, the paths under
// the served folder, the Host and token checks and the JSON bodies. Input: a method byte, a path
// up to the first newline, then the body. Properties beside "no crash, no leak, no undefined
// behaviour": a matched route has the method asked for and a slot parameter that is a slot or
// nothing; a path let through never climbs out (no "..", no leading "/", no backslash or NUL) and
// is its own cleaned form; a body is an object or an error; a slot list is ascending, distinct,
// and 1 to 5.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rules.h"

using namespace usbcam::serve;

namespace {

void require(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void check_path(const std::string& p) {
    const std::optional<std::string> rel = relative_path(p);
    if (!rel) {
        return;
    }
    require(rel->empty() || (*rel)[0] != '/');
    require(rel->find('\\') == std::string::npos && rel->find('\0') == std::string::npos);
    require(*rel != ".." && rel->rfind("../", 0) != 0 && rel->find("/../") == std::string::npos &&
            (rel->size() < 3 || rel->compare(rel->size() - 3, 3, "/..") != 0));
    require(relative_path(*rel) == rel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    static const char* methods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
    const std::string method = methods[data[0] % 6];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nl = rest.find('\n');
    const std::string path = rest.substr(0, nl);
    const std::string body = nl == std::string::npos ? "" : rest.substr(nl + 1);

    const Match m = match_route(method, path);
    if (m.route != nullptr) {
        require(method == m.route->method);
        require(m.path_known);
        const std::string slot = m.param("slot");
        if (!slot.empty()) {
            const std::optional<int> s = slot_param(slot);
            require(!s || (*s >= 1 && *s <= 5));
        }
        const std::string file = m.param("path");
        if (!file.empty()) {
            check_path(file);
        }
    }
    check_path(path);
    check_path(body);

    host_allowed(path, 8080);
    require(!bearer_ok(path, ""));
    if (!path.empty() && path.find('\0') == std::string::npos) {
        require(bearer_ok("Bearer " + path, path));
    }

    const Body b = parse_body(body);
    require(b.value.is_object());
    const SlotList l = slot_list(b.value, {1, 2, 3});
    require(l.error.empty() || l.slots.empty());
    for (size_t i = 0; i < l.slots.size(); ++i) {
        require(l.slots[i] >= 1 && l.slots[i] <= 5);
        require(i == 0 || l.slots[i] > l.slots[i - 1]);
    }
    std::optional<long long> n;
    bool flag = false;
    std::string text;
    std::string error;
    optional_int(b.value, "from", n, error);
    optional_bool(b.value, "confirm", flag, error);
    optional_string(b.value, "dir", text, error);
    return 0;
}
