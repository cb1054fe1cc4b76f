// The rules every request meets before it reaches a camera, kept apart from the server so they
// can be tested and fuzzed alone: the route table and its matching, the Host header of a loopback
// bind, the bearer token, paths under the served root, and the JSON bodies the API takes.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace usbcam::serve {

using Json = nlohmann::ordered_json;

// The API's routes, each "METHOD /pattern" with {name} for one path segment and {path*} for the
// rest of the path.
enum class RouteId {
    OpenApi,
    Cameras,
    Camera,
    Scan,
    Capture,
    Pull,
    Jobs,
    Job,
    JobCancel,
    FilesRoot,
    Files,
    FileDelete,
    Dirs,
    ExposureGet,
    ExposureSet,
    CameraLog,
    LibraryLog,
    FirmwareUpload,
    FirmwareList,
    FirmwareCheck,
    FirmwarePush,
    Clean,
    Format,
    LiveMjpeg,
    LiveAll,
    LiveJpeg,
    LiveBmp,
    Events,
    Stats,
};

struct Route {
    RouteId id;
    const char* method;
    const char* pattern;
};
const std::vector<Route>& routes();

struct Match {
    const Route* route = nullptr;  // null: no route of that path (404), or of that method (405)
    bool path_known = false;       // some route has this path under another method
    std::vector<std::pair<std::string, std::string>> params;
    std::string param(const std::string& name) const;
};
Match match_route(const std::string& method, const std::string& path);

// A slot number from a path segment: "1" to "5".
std::optional<int> slot_param(const std::string& text);

// Whether a request's Host header names this server on a loopback bind: 127.0.0.1, localhost or
// [::1], with the port it listens on (or none). A page from another name that resolves to the
// loopback address (DNS rebinding) names that other host, and is refused.
bool host_allowed(const std::string& host, int port);

// "Bearer <token>", compared in constant time.
bool bearer_ok(const std::string& authorization, const std::string& token);

// A path below the served root as a request names it ("2027/slot1/PIC_0001.JPG"), cleaned of
// empty and "." segments: nullopt for an absolute path, a ".." segment, a backslash or a NUL.
std::optional<std::string> relative_path(const std::string& path);

// A request body that must be a JSON object (an empty body is an empty object). On failure,
// `error` says what is wrong.
struct Body {
    Json value = Json::object();
    std::string error;
};
Body parse_body(const std::string& text);

// The "slots" member: an array of distinct slot numbers 1 to 5; absent: `all` (every camera).
// On failure, `error` says what is wrong.
struct SlotList {
    std::vector<int> slots;
    std::string error;
};
SlotList slot_list(const Json& body, const std::vector<int>& all);

// A member that must be of one type when present. False (and `error` set) for another type.
bool optional_int(const Json& body, const char* key, std::optional<long long>& out,
                  std::string& error);
bool optional_bool(const Json& body, const char* key, bool& out, std::string& error);
bool optional_string(const Json& body, const char* key, std::string& out, std::string& error);

}  // namespace usbcam::serve
