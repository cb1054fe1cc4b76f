// usbcam serve: the HTTP server. Every request passes the same gate (the Host header on a
// loopback bind, the bearer token on /api/), then the route table; handlers speak to the
// cameras through the Rig and answer JSON, files, frames or a stream of events.
#include <httplib.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "assets.h"
#include "host_files.h"
#include "interrupt.h"
#include "live.h"
#include "rig.h"
#include "rules.h"
#include "saving.h"
#include "serve.h"
#include "usb_cam.h"

namespace usbcam {
namespace serve {
namespace {

using Clock = std::chrono::steady_clock;

// 65536 bytes. handle() applies it to the routes other than the firmware upload, whose body is the
// file itself and meets only --max-upload.
constexpr size_t kMaxJsonBody = 64 * 1024;
// Must stay well below the 200 threads that install() gives the pool: 120 streams leave 80 for
// other requests.
constexpr int kMaxStreams = 120;  // MJPEG viewers and event streams at once
constexpr size_t kLogLines = 500;

// A signal handler may do very little, so on_sigterm() only sets this flag and the loop in
// cmd_serve() polls it.
std::atomic<bool> g_terminated{false};
void on_sigterm(int) {
    g_terminated = true;
}

// 32 hex digits of 4 bits each make 128 bits. Hex needs no escaping in the "#token=" part of the
// address that cmd_serve() prints.
std::string random_token() {
    std::random_device rd;
    static const char* hex = "0123456789abcdef";
    std::string t;
    for (int i = 0; i < 32; ++i) {
        t += hex[rd() & 15];
    }
    return t;
}

// Takes the host as parse_listen() leaves it, without brackets: "::1" and not "[::1]". The answer
// decides whether gate() checks the Host header.
bool loopback_address(const std::string& host) {
    return host == "localhost" || host == "::1" || host.compare(0, 4, "127.") == 0;
}

struct Listen {
    std::string host;
    int port = 0;
};

// Splits at the last colon, as an IPv6 address holds colons of its own: "[::1]:8080" gives host
// "::1" and port 8080. A missing port ("localhost:") and a missing host (":8080") are both usage
// errors.
Listen parse_listen(const std::string& text) {
    Listen l;
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        throw Failure(kExitUsage, "--listen " + text + ": not ADDR:PORT");
    }
    l.host = text.substr(0, colon);
    if (l.host.size() > 2 && l.host.front() == '[' && l.host.back() == ']') {
        l.host = l.host.substr(1, l.host.size() - 2);
    }
    char* end = nullptr;
    const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    // *end catches text after the digits, as in "80x". A number too large for long comes back as
    // LONG_MAX and fails the 65535 test, so the cast below keeps the value.
    if (*end != '\0' || port < 0 || port > 65535 || l.host.empty()) {
        throw Failure(kExitUsage, "--listen " + text + ": not ADDR:PORT");
    }
    l.port = static_cast<int>(port);
    return l;
}

// The extension is lowercased, so PIC_0001.JPG is image/jpeg. Other types go out as plain bytes,
// and the nosniff header that gate() sets keeps a browser from guessing.
const char* content_type_of(const std::string& path) {
    std::string ext;
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos) {
        for (char c : path.substr(dot + 1)) {
            ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (ext == "jpg" || ext == "jpeg")
        return "image/jpeg";
    if (ext == "bmp")
        return "image/bmp";
    if (ext == "png")
        return "image/png";
    if (ext == "txt" || ext == "log")
        return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Puts refusals by the gate, the handlers and httplib into one shape, {"error": {"status", "kind",
// "reason"}}: kind is the short word a program can test, reason the text for people.
void send_error(httplib::Response& res, int status, const std::string& kind,
                const std::string& reason) {
    send_json(res, status,
              Json{{"error", {{"status", status}, {"kind", kind}, {"reason", reason}}}});
}

// The library's log lines: kept for GET /api/v1/log, published as events, and copied to stderr.
struct LogTap {
    // Set before the library gets the callback and cleared after it is taken back, so on_log()
    // reads it without the lock.
    EventBus* bus = nullptr;
    std::mutex mu;
    std::deque<Json> lines;
};
// on_log() is a plain function registered with a null user pointer, so it finds its state here. mu
// guards lines between that callback and requests for the log.
LogTap g_log;

void USB_CAM_CALL on_log(void*, int level, const char* text) {
    std::string line = text;
    write_fd(STDERR_FILENO, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (line.empty()) {
        return;
    }
    Json entry{{"level", level}, {"text", line}};
    {
        std::lock_guard<std::mutex> hold(g_log.mu);
        g_log.lines.push_back(entry);
        while (g_log.lines.size() > kLogLines) {
            g_log.lines.pop_front();
        }
    }
    // Published after the lock is released, so that a request for the log does not wait for the
    // bus.
    if (g_log.bus != nullptr) {
        g_log.bus->publish("log", entry);
    }
}

// Joins httplib to the Rig. A request passes gate(), then handle(), which serves a page or matches
// a route and calls route(); failures on the way are thrown as ApiFailure and turned into JSON in
// handle(). Handlers run on many threads at once, so what they change here is atomic, and port_ is
// set before listening starts. The object holds references to the rig, bus and live hub, which
// must outlive it, and jobs it starts keep using it after their request has been answered.
class Server {
  public:
    Server(const ServeArgs& a, Rig& rig, EventBus& bus, LiveHub& live, std::string token,
           bool loopback)
        : a_(a), rig_(rig), bus_(bus), live_(live), token_(std::move(token)), loopback_(loopback) {
        // The resolved root is what inside_root() compares against. canonical() needs an existing
        // folder, so cmd_serve() creates it before making the Server.
        std::error_code ec;
        real_root_ = std::filesystem::canonical(rig_.options().root, ec).string();
    }

    // Called after the port is bound, because with --listen port 0 the real port is known only
    // then and host_allowed() needs it. It must be done before the server starts to listen.
    void install(httplib::Server& svr, int port) {
        port_ = port;
        svr.set_payload_max_length(static_cast<size_t>(a_.max_upload));
        svr.set_keep_alive_timeout(2);
        svr.set_read_timeout(10);
        svr.set_write_timeout(10);
        // A stream keeps its thread for as long as it runs, so the pool is sized for kMaxStreams
        // and ordinary requests together.
        svr.new_task_queue = [] { return new httplib::ThreadPool(200); };
        svr.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) { return gate(req, res); });
        const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res);
        };
        // One handler takes these methods for any path, so that match_route() can tell a wrong
        // method (405) from an unknown path (404) and both answers are JSON.
        svr.Get(".*", handler);
        svr.Post(".*", handler);
        svr.Put(".*", handler);
        svr.Delete(".*", handler);
        svr.Patch(".*", handler);
        svr.Options(".*", handler);
        // Fills in a body for refusals made by httplib itself, such as 413 for a body over the
        // payload limit. Answers that already have a body, or that are streams, are left as they
        // are.
        svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty() && !res.is_chunked_content_provider_) {
                const int s = res.status;
                send_error(res, s,
                           s == 413   ? "too_large"
                           : s == 404 ? "not_found"
                                      : "bad_request",
                           "the request was refused (HTTP " + std::to_string(s) + ")");
            }
        });
        // handle() already catches standard exceptions; this also covers other thrown types, so a
        // client still gets JSON with status 500.
        svr.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
                try {
                    std::rethrow_exception(ep);
                } catch (const std::exception& e) {
                    send_error(res, 500, "internal", e.what());
                } catch (...) {
                    send_error(res, 500, "internal", "unknown failure");
                }
            });
    }

    void stop() { stopping_ = true; }

  private:
    // Runs before the handlers; Handled ends the request here with the answer already set. The
    // headers come first so that refusals carry them too.
    httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("Cache-Control", "no-store");
        // Checked for pages as well as the API, but only on a loopback bind: on another address,
        // clients may reach the server under names it does not know.
        if (loopback_ && !host_allowed(req.get_header_value("Host"), port_)) {
            send_error(
                res, 403, "forbidden_host",
                "the Host header does not name this server (" + req.get_header_value("Host") + ")");
            return R::Handled;
        }
        // Paths outside /api/ need no token, because a browser has to load the page before any
        // script can add the Authorization header.
        if (req.path.compare(0, 5, "/api/") == 0 &&
            !bearer_ok(req.get_header_value("Authorization"), token_)) {
            res.set_header("WWW-Authenticate", "Bearer");
            send_error(res, 401, "unauthorized",
                       req.has_header("Authorization") ? "the token is wrong"
                                                       : "the request carries no token");
            return R::Handled;
        }
        return R::Unhandled;
    }

    // The catch clauses are tried in order, so the specific ones must stay in front: an ApiFailure
    // brings its own status and body, while other failures become 500.
    void handle(const httplib::Request& req, httplib::Response& res) {
        try {
            if (req.path.compare(0, 5, "/api/") != 0) {
                page(req, res);
                return;
            }
            const Match m = match_route(req.method, req.path);
            if (m.route == nullptr) {
                if (m.path_known) {
                    throw ApiFailure(405, "method_not_allowed",
                                     req.method + " is not served on " + req.path);
                }
                throw ApiFailure(404, "not_found", "no route " + req.path);
            }
            // Tested after the route is known, since only the route tells whether the body is JSON
            // or a firmware file.
            if (m.route->id != RouteId::FirmwareUpload && req.body.size() > kMaxJsonBody) {
                throw ApiFailure(
                    413, "too_large",
                    "the body is larger than " + std::to_string(kMaxJsonBody) + " bytes");
            }
            route(m, req, res);
        } catch (const ApiFailure& f) {
            send_json(res, f.status(), f.body());
        } catch (const Failure& f) {
            send_error(res, 500, "failed", f.what());
        } catch (const std::exception& e) {
            send_error(res, 500, "internal", e.what());
        }
    }

    // Pages come from the asset table by their exact path, with "/" standing for "/index.html", so
    // no request path reaches the disk here.
    void page(const httplib::Request& req, httplib::Response& res) {
        if (req.method != "GET") {
            throw ApiFailure(405, "method_not_allowed", "pages are read with GET");
        }
        const Asset* asset = find_asset(req.path == "/" ? "/index.html" : req.path);
        if (asset == nullptr) {
            throw ApiFailure(404, "not_found", "no page " + req.path);
        }
        // With this policy the page runs scripts and styles from this server's own files, not
        // inline ones, and talks only to this server. Images may also be blob: or data: URLs.
        // frame-ancestors 'none' keeps other sites from framing it.
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' blob: data:; connect-src 'self'; "
                       "style-src 'self'; script-src 'self'; frame-ancestors 'none'");
        res.set_content(asset->body, asset->size, asset->type);
    }

    // Also called where no member is read (scan, cancel, delete), so that a malformed body is
    // refused with 400 before anything is done.
    static Json body_of(const httplib::Request& req) {
        Body b = parse_body(req.body);
        if (!b.error.empty()) {
            throw ApiFailure(400, "bad_json", b.error);
        }
        return b.value;
    }

    // Text that is no slot is a 404 and not a 400, since the slot is part of the path.
    // need_camera() is asked before the number is returned.
    int slot_of(const Match& m) const {
        const std::optional<int> slot = slot_param(m.param("slot"));
        if (!slot) {
            throw ApiFailure(404, "no_camera", "'" + m.param("slot") + "' is no slot (1 to 5)");
        }
        rig_.need_camera(*slot);
        return *slot;
    }

    // Without "slots" the list is the rig's cameras, which may be empty, and that is a 404. A list
    // from the body is never empty once slot_list() accepts it, but it may name slots without a
    // camera, so need_camera() is asked for each.
    std::vector<int> slots_of(const Json& body) const {
        const SlotList l = slot_list(body, rig_.cameras());
        if (!l.error.empty()) {
            throw ApiFailure(400, "bad_request", l.error);
        }
        if (l.slots.empty()) {
            throw ApiFailure(404, "no_camera", "no camera found");
        }
        for (int s : l.slots) {
            rig_.need_camera(s);
        }
        return l.slots;
    }

    // error must stay a reference. Callers pass the very string that the first argument's calls
    // fill in, so a copy could be made before the text is there.
    static void need(bool ok, const std::string& error) {
        if (!ok) {
            throw ApiFailure(400, "bad_request", error);
        }
    }

    // strtoull() accepts a minus sign and wraps the value, so "-1" would become the largest id;
    // hence the test on the first character. Text after the digits, as in "12x", is refused
    // through *end.
    uint64_t id_of(const Match& m) const {
        const std::string t = m.param("id");
        char* end = nullptr;
        const unsigned long long id = std::strtoull(t.c_str(), &end, 10);
        if (t.empty() || *end != '\0' || t[0] == '-') {
            throw ApiFailure(404, "not_found", "no such id: " + t);
        }
        return id;
    }

    // Picks the handler for a matched route. Cases return on their own, and the throw after the
    // switch answers a RouteId that has no case here.
    void route(const Match& m, const httplib::Request& req, httplib::Response& res) {
        switch (m.route->id) {
            case RouteId::OpenApi:
                res.set_content(find_asset("/openapi.json")->body, "application/json");
                return;
            case RouteId::Cameras: {
                Json out = Json::array();
                for (int s : rig_.cameras()) {
                    out.push_back(rig_.summary(s));
                }
                send_json(res, 200, Json{{"cameras", out}});
                return;
            }
            case RouteId::Camera:
                send_json(res, 200, rig_.info(slot_of(m)));
                return;
            case RouteId::Scan: {
                // Called only for its check; the members are not used.
                body_of(req);
                Json out = Json::array();
                for (int s : rig_.rescan()) {
                    out.push_back(rig_.summary(s));
                }
                send_json(res, 200, Json{{"cameras", out}});
                return;
            }
            case RouteId::Capture:
                send_json(res, 200, rig_.capture(slots_of(body_of(req))));
                return;
            case RouteId::Pull:
                pull(req, res);
                return;
            case RouteId::Jobs:
                send_json(res, 200, Json{{"jobs", rig_.jobs()}});
                return;
            case RouteId::Job:
            case RouteId::JobCancel: {
                auto job = rig_.job(id_of(m));
                if (!job) {
                    throw ApiFailure(404, "not_found", "no job " + m.param("id"));
                }
                if (m.route->id == RouteId::JobCancel) {
                    body_of(req);
                    // A job that has ended is refused with 409. For a running one the flag is only
                    // a request: the job looks at it between slots and in its progress calls, so
                    // the answer is 202 and the state may still read "running".
                    if (job->describe()["state"] != "running") {
                        throw ApiFailure(409, "not_running", "job " + m.param("id") + " has ended");
                    }
                    job->cancel = true;
                    send_json(res, 202, job->describe());
                    return;
                }
                send_json(res, 200, job->describe());
                return;
            }
            case RouteId::FilesRoot:
                files(std::string(), req, res);
                return;
            case RouteId::Files:
            case RouteId::FileDelete:
                files(m.param("path"), req, res);
                return;
            case RouteId::Dirs:
                dirs(slot_of(m), res);
                return;
            case RouteId::ExposureGet: {
                const int slot = slot_of(m);
                int e1 = -1;
                int e2 = -1;
                usb_cam_get_exposure_param(slot, &e1, &e2);
                send_json(res, 200, Json{{"slot", slot}, {"exposure_1", e1}, {"exposure_2", e2}});
                return;
            }
            case RouteId::ExposureSet: {
                const int slot = slot_of(m);
                const Json body = body_of(req);
                std::optional<long long> e1;
                std::optional<long long> e2;
                std::string error;
                // The && stops at the first member of a wrong type, so error holds the text for
                // that one.
                need(optional_int(body, "exposure_1", e1, error) &&
                         optional_int(body, "exposure_2", e2, error),
                     error);
                // Must come before the next check, which dereferences both values.
                need(e1 && e2, "\"exposure_1\" and \"exposure_2\" are both needed");
                // The casts below go to int, so a value such as 2147483648 is refused here and not
                // wrapped to a negative one.
                need(*e1 >= INT_MIN && *e1 <= INT_MAX && *e2 >= INT_MIN && *e2 <= INT_MAX,
                     "the exposure values must fit in 32 bits");
                // Taken after the input checks, so a bad request claims nothing, and it stays in
                // scope until the event and the answer are out.
                Rig::Claim held = rig_.claim({slot}, "exposure");
                usb_cam_set_exposure_param(slot, static_cast<int>(*e1), static_cast<int>(*e2));
                Json out{{"slot", slot}, {"exposure_1", *e1}, {"exposure_2", *e2}};
                bus_.publish("exposure.set", out);
                send_json(res, 200, out);
                return;
            }
            case RouteId::CameraLog:
                camera_log(slot_of(m), res);
                return;
            case RouteId::LibraryLog: {
                // Held while the lines are copied, as on_log() may add and drop lines from another
                // thread.
                std::lock_guard<std::mutex> hold(g_log.mu);
                Json lines = Json::array();
                for (const Json& l : g_log.lines) {
                    lines.push_back(l);
                }
                send_json(res, 200, Json{{"lines", lines}});
                return;
            }
            case RouteId::FirmwareUpload: {
                // The request body is the file itself, so its name comes as the ?name= parameter,
                // with a fixed name when there is none.
                const std::string name =
                    req.has_param("name") ? req.get_param_value("name") : "firmware.bin";
                const Rig::Firmware fw = rig_.add_firmware(name, req.body);
                Json out{{"id", fw.id},        {"name", fw.name},       {"size", fw.size},
                         {"model", fw.model},  {"version", fw.version}, {"func_num", fw.func_num},
                         {"sha256", fw.sha256}};
                bus_.publish("firmware.uploaded", out);
                send_json(res, 201, out);
                return;
            }
            case RouteId::FirmwareList:
                send_json(res, 200, Json{{"firmware", rig_.firmware_list()}});
                return;
            case RouteId::FirmwareCheck:
            case RouteId::FirmwarePush:
                firmware(m, req, res);
                return;
            case RouteId::Clean:
            case RouteId::Format:
                clean_or_format(m, req, res);
                return;
            case RouteId::LiveJpeg:
            case RouteId::LiveBmp: {
                // Asks for a frame newer than the current one, so a snapshot shows the scene after
                // the request and not an old picture. If none comes within 5 seconds, the answer
                // is 502.
                const int slot = slot_of(m);
                const std::optional<Frame> f =
                    live_.next(slot, live_.current(slot), std::chrono::seconds(5));
                if (!f) {
                    throw ApiFailure(502, "camera_failed",
                                     "slot " + std::to_string(slot) + ": no live-view frame came");
                }
                const bool jpeg = m.route->id == RouteId::LiveJpeg;
                const auto& bytes = jpeg ? *f->jpeg : *f->bmp;
                res.set_header("X-Frame", std::to_string(f->seq));
                // set_content() copies the bytes into the response, so the frame may be let go
                // when this returns.
                res.set_content(reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                                jpeg ? "image/jpeg" : "image/bmp");
                return;
            }
            case RouteId::LiveMjpeg:
                mjpeg({slot_of(m)}, res);
                return;
            case RouteId::LiveAll: {
                std::vector<int> slots;
                if (req.has_param("slots")) {
                    const std::optional<SlotChoice> chosen =
                        parse_slots(req.get_param_value("slots"));
                    // Must come before the line below, which reads chosen. A choice of "all"
                    // becomes the cameras the rig has now, while listed slots are each put to
                    // need_camera().
                    need(chosen.has_value(), "?slots= is a slot, a list (1,3,5), a range or all");
                    slots = chosen->all ? rig_.cameras() : chosen->slots;
                    for (int s : slots) {
                        rig_.need_camera(s);
                    }
                } else {
                    slots = rig_.cameras();
                }
                need(!slots.empty(), "no camera to show");
                mjpeg(slots, res);
                return;
            }
            case RouteId::Events:
                events(req, res);
                return;
            case RouteId::Stats: {
                Json live = Json::object();
                for (int s : rig_.cameras()) {
                    live[std::to_string(s)] =
                        Json{{"frames_read", live_.frames_read(s)}, {"viewers", live_.viewers(s)}};
                }
                send_json(res, 200,
                          Json{{"live", live},
                               {"last_event", bus_.last_id()},
                               {"streams", streams_.load()}});
                return;
            }
        }
        throw ApiFailure(404, "not_found", "no route " + req.path);
    }

    // A stream holds one of the server's threads for as long as it runs: at most kMaxStreams,
    // so the API always has threads left.
    struct StreamTicket {
        // Counts up when made and down when destroyed, so the number stays right when a handler
        // throws after taking a ticket, as events() does for a bad Last-Event-ID.
        std::atomic<int>& n;
        explicit StreamTicket(std::atomic<int>& count) : n(count) { n++; }
        ~StreamTicket() { n--; }
    };
    // Called before the response is set up, so a refusal is still an ordinary 503 with a JSON body
    // and not a broken stream.
    std::shared_ptr<StreamTicket> ticket() {
        if (streams_.load() >= kMaxStreams) {
            throw ApiFailure(
                503, "too_many_streams",
                "the server already serves " + std::to_string(kMaxStreams) + " streams");
        }
        return std::make_shared<StreamTicket>(streams_);
    }

    // One camera's frames, or several cameras' frames in one stream (each part names its slot
    // in X-Slot): a browser keeps few connections open to one server, so a page showing every
    // camera takes them all through one.
    void mjpeg(const std::vector<int>& slots, httplib::Response& res) {
        // Shared by the two callbacks below, which run after this function has returned. seq[i] is
        // the number of the last frame sent from slots[i], so a frame is not sent twice.
        struct State {
            std::shared_ptr<StreamTicket> ticket;
            std::vector<std::unique_ptr<LiveHub::Viewer>> viewers;
            std::vector<uint64_t> seq;
        };
        auto st = std::make_shared<State>();
        st->ticket = ticket();
        for (int slot : slots) {
            st->viewers.push_back(std::make_unique<LiveHub::Viewer>(live_, slot));
            st->seq.push_back(0);
        }
        res.set_chunked_content_provider(
            "multipart/x-mixed-replace; boundary=usbcamframe",
            [this, st, slots](size_t, httplib::DataSink& sink) {
                // httplib calls this again and again until it returns false. One call sends a
                // round of frames or gives up after about a second without any, so a client that
                // has gone is noticed even when no frames come.
                const auto until = Clock::now() + std::chrono::seconds(1);
                while (!stopping_) {
                    bool sent = false;
                    for (size_t i = 0; i < slots.size(); ++i) {
                        // One camera waits for its next frame; several are looked at in turn.
                        const std::optional<Frame> f =
                            live_.next(slots[i], st->seq[i],
                                       std::chrono::milliseconds(slots.size() == 1 ? 1000 : 0));
                        if (!f) {
                            continue;
                        }
                        st->seq[i] = f->seq;
                        // Content-Length lets a client cut the part out without searching the
                        // image for the boundary.
                        const std::string head =
                            "--usbcamframe\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                            std::to_string(f->jpeg->size()) +
                            "\r\nX-Slot: " + std::to_string(slots[i]) +
                            "\r\nX-Frame: " + std::to_string(f->seq) + "\r\n\r\n";
                        // A failed write means the client is gone. Returning false ends the
                        // stream, and the release callback below then gives up the viewers and the
                        // ticket.
                        if (!sink.write(head.data(), head.size()) ||
                            !sink.write(reinterpret_cast<const char*>(f->jpeg->data()),
                                        f->jpeg->size()) ||
                            !sink.write("\r\n", 2)) {
                            return false;
                        }
                        sent = true;
                    }
                    if (sent || Clock::now() > until) {
                        return sink.is_writable();
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                return false;
            },
            [st](bool) {
                // Cleared by hand because the sending callback holds the same state, so letting go
                // of one pointer would not free it. The viewers go before the ticket.
                st->viewers.clear();
                st->ticket.reset();
            });
    }

    // Streams the bus as server-sent events. st->last is the client's place in the stream: it is
    // set from the request, moved on with each event, and used for the next wait.
    void events(const httplib::Request& req, httplib::Response& res) {
        struct State {
            std::shared_ptr<StreamTicket> ticket;
            uint64_t last = 0;
            bool started = false;
        };
        auto st = std::make_shared<State>();
        st->ticket = ticket();
        // A browser's EventSource sends Last-Event-ID by itself when it reconnects, so the header
        // goes before ?after=, which stays the same in the address and would repeat old events.
        const std::string from = req.has_header("Last-Event-ID")
                                     ? req.get_header_value("Last-Event-ID")
                                     : req.get_param_value("after");
        if (!from.empty()) {
            char* end = nullptr;
            st->last = std::strtoull(from.c_str(), &end, 10);
            // The minus sign is tested apart because strtoull() would wrap it to a huge number,
            // and no later event would then count as new.
            if (*end != '\0' || from[0] == '-') {
                throw ApiFailure(400, "bad_request", "Last-Event-ID " + from + " is no number");
            }
        } else {
            st->last = bus_.last_id();  // a new client starts with what happens from now on
        }
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, st](size_t, httplib::DataSink& sink) {
                // The wait below lasts up to a second, so a stop is noticed at the next call at
                // the latest; closing the bus is tested right after the wait as well.
                if (stopping_) {
                    return false;
                }
                std::string out;
                if (!st->started) {
                    st->started = true;
                    // retry: 1000 tells the browser to wait one second before it reconnects. The
                    // second line starts with a colon, which makes it a comment in this format and
                    // keeps it from reaching the page as an event.
                    out = "retry: 1000\n: usbcam events from " + std::to_string(st->last) + "\n\n";
                }
                bool gap = false;
                const std::vector<Event> got =
                    bus_.after(st->last, std::chrono::milliseconds(1000), &gap);
                if (bus_.closed()) {
                    return false;
                }
                // Some events after the client's place are no longer kept. The gap event goes out
                // before the kept ones and names both ends, so the client can load the full state
                // again.
                if (gap) {
                    out += "event: gap\ndata: " +
                           Json{{"after", st->last}, {"first_kept", got.front().id}}.dump() +
                           "\n\n";
                }
                for (const Event& e : got) {
                    out += sse_text(e);
                    st->last = e.id;
                }
                if (out.empty()) {
                    // A comment that browsers ignore. Writing something about once a second makes
                    // a lost connection show as a failed write, which frees the thread and the
                    // ticket.
                    out = ": keep-alive\n\n";
                }
                return sink.write(out.data(), out.size());
            },
            [st](bool) { st->ticket.reset(); });
    }

    // A path under the root: its absolute form, checked to stay inside (a symlink that leads out
    // is refused as a ".." would be).
    std::string inside_root(const std::string& param) const {
        // The first of two checks: this one refuses by the text of the path, and realpath() below
        // then shows where symlinks really lead.
        const std::optional<std::string> rel = relative_path(param);
        if (!rel) {
            throw ApiFailure(403, "outside_root",
                             "'" + param + "' leaves the served folder (absolute, .., or \\)");
        }
        const std::string full = rig_.options().root + (rel->empty() ? "" : "/" + *rel);
        char resolved[PATH_MAX];
        if (::realpath(full.c_str(), resolved) == nullptr) {
            // A missing file, or a file used as a folder, is a 404; a symlink whose target is gone
            // ends here too. Other errors, such as missing permission, are a 500.
            if (errno == ENOENT || errno == ENOTDIR) {
                throw ApiFailure(404, "not_found", "no file " + *rel);
            }
            throw ApiFailure(500, "host_file", *rel + ": " + std::strerror(errno));
        }
        const std::string r = resolved;
        // The slash is part of the comparison: with the root /data/img, a bare prefix test would
        // also let /data/img2 through. The root itself has no slash behind it, so it is compared
        // on its own.
        if (r != real_root_ && r.compare(0, real_root_.size() + 1, real_root_ + "/") != 0) {
            throw ApiFailure(403, "outside_root", "'" + *rel + "' leads out of the served folder");
        }
        // The path is returned as it was asked for and not resolved, so a delete removes a symlink
        // and not the file it points to.
        return full;
    }

    // Serves both GET and DELETE below the root, and both go through inside_root() first. An empty
    // param is the root folder.
    void files(const std::string& param, const httplib::Request& req, httplib::Response& res) {
        const std::string full = inside_root(param);
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0) {
            throw ApiFailure(404, "not_found", "no file " + param);
        }
        // Dereferenced without a test because inside_root() has already thrown for a path that
        // gives nullopt.
        const std::string rel = *relative_path(param);
        if (req.method == "DELETE") {
            body_of(req);
            // stat() follows links, so a link to a folder counts as a folder and is refused too.
            if (S_ISDIR(st.st_mode)) {
                throw ApiFailure(409, "is_folder", "'" + rel + "' is a folder; files are deleted");
            }
            if (::unlink(full.c_str()) != 0) {
                throw ApiFailure(500, "host_file", rel + ": " + std::strerror(errno));
            }
            // The size is from the stat() before the unlink, as the file can no longer be asked.
            Json out{{"path", rel}, {"size", static_cast<long long>(st.st_size)}};
            bus_.publish("image.deleted", out);
            send_json(res, 200, out);
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            Json entries = Json::array();
            std::error_code ec;
            std::vector<std::filesystem::directory_entry> all;
            for (const auto& e : std::filesystem::directory_iterator(full, ec)) {
                all.push_back(e);
            }
            // A directory iterator gives entries in no set order, so they are sorted by name to
            // keep the listing stable.
            std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
                return x.path().filename() < y.path().filename();
            });
            for (const auto& e : all) {
                struct stat es {};
                // An entry that vanished since it was read, or a link without a target, is left
                // out and does not fail the whole listing.
                if (::stat(e.path().c_str(), &es) != 0) {
                    continue;
                }
                const std::string name = e.path().filename().string();
                entries.push_back(Json{{"name", name},
                                       {"path", rel.empty() ? name : rel + "/" + name},
                                       {"type", S_ISDIR(es.st_mode) ? "folder" : "file"},
                                       {"size", static_cast<long long>(es.st_size)},
                                       {"modified", static_cast<long long>(es.st_mtime)}});
            }
            send_json(res, 200, Json{{"path", rel}, {"entries", entries}});
            return;
        }
        std::ifstream in(full, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // Tests in and not bytes: for an empty file the << above sets the fail bit on bytes,
        // although the file was read correctly and is served as empty.
        if (!in) {
            throw ApiFailure(500, "host_file", rel + ": cannot be read");
        }
        res.set_content(bytes.str(), content_type_of(full));
    }

    // Asks twice: first with no buffer to learn the count, then with a buffer of that size. The
    // list is cut to the count the second call reports.
    void dirs(int slot, httplib::Response& res) {
        Rig::Claim held = rig_.claim({slot}, "listing");
        int count = 0;
        int r = usb_cam_get_img_dir_info(slot, &count, nullptr);
        std::vector<int> items;
        if (r == 0 && count > 0) {
            items.resize(static_cast<size_t>(count));
            r = usb_cam_get_img_dir_info(slot, &count, items.data());
            items.resize(static_cast<size_t>(std::max(count, 0)));
        }
        // -1 is not taken as a failure: when the first call returns it, items is still empty and
        // the answer is a listing with no entries.
        if (r != 0 && r != -1) {
            camera_failed(slot, "directory listing", Api::Listing, r);
        }
        Json entries = Json::array();
        for (int v : items) {
            // An entry packs two 16-bit numbers: 6553603 is 100 * 65536 + 3, so folder 100 and low
            // 3. The unsigned cast keeps an entry with its top bit set from giving a negative
            // folder.
            entries.push_back(Json{
                {"entry", v}, {"folder", (static_cast<unsigned>(v) >> 16)}, {"low", v & 0xFFFF}});
        }
        send_json(res, 200, Json{{"slot", slot}, {"count", items.size()}, {"entries", entries}});
    }

    void camera_log(int slot, httplib::Response& res) {
        Rig::Claim held = rig_.claim({slot}, "log");
        const std::string path = temporary_file("serve-log");
        const int r = usb_cam_get_log_file(slot, path.c_str());
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        ::unlink(path.c_str());
        if (r != 0) {
            camera_failed(slot, "log", Api::Log, r);
        }
        res.set_content(text.str(), "text/plain; charset=utf-8");
    }

    // Checks the request in full, claims the cameras, then starts a job and answers 202. Mistakes
    // in the request thus come back at once, while failures of a camera show in the job.
    void pull(const httplib::Request& req, httplib::Response& res) {
        const Json body = body_of(req);
        const std::vector<int> slots = slots_of(body);
        // Starts from the server's own options, and members of the body replace single fields. The
        // hook has no member here, so it stays as the command line set it.
        SaveOptions save = a_.save;
        std::string subdir;
        std::optional<long long> from;
        std::optional<long long> to;
        std::optional<long long> count;
        std::string error;
        need(optional_string(body, "dir", subdir, error) &&
                 optional_string(body, "pattern", save.pattern, error) &&
                 optional_string(body, "mode", save.mode, error) &&
                 optional_bool(body, "skip_existing", save.skip_existing, error) &&
                 optional_bool(body, "overwrite", save.overwrite, error) &&
                 optional_int(body, "from", from, error) && optional_int(body, "to", to, error) &&
                 optional_int(body, "count", count, error),
             error);
        need(save.mode == "file" || save.mode == "data" || save.mode == "package",
             "\"mode\" is file, data or package");
        // Tested after the merge with the server's options: if it was started with
        // --skip-existing, a request for "overwrite": true must also send "skip_existing": false.
        need(!(save.skip_existing && save.overwrite),
             "\"skip_existing\" and \"overwrite\" exclude each other");
        // from is checked before to, whose lower bound depends on it (1 when from is missing). The
        // upper limit also keeps the casts to int below from changing a value.
        need(!from || (*from >= 1 && *from <= USB_CAM_DIR_MAX_ENTRIES), "\"from\" is 1 or more");
        need(!to || (*to >= from.value_or(1) && *to <= USB_CAM_DIR_MAX_ENTRIES),
             "\"to\" is not before \"from\"");
        need(!count || (*count >= 0 && *count <= USB_CAM_DIR_MAX_ENTRIES),
             "\"count\" is 0 or more");
        need(save.pattern.find('\0') == std::string::npos && save.pattern.size() < 256,
             "\"pattern\" is too long");
        const std::optional<std::string> rel = relative_path(subdir);
        if (!rel) {
            throw ApiFailure(403, "outside_root", "\"dir\" leaves the served folder");
        }
        // The pattern is a name under the folder: no way out of it either.
        if (!save.pattern.empty() && !relative_path(save.pattern)) {
            throw ApiFailure(403, "outside_root", "\"pattern\" leaves the served folder");
        }
        // Claimed here and not in the job, so the cameras are held before the answer goes out. The
        // move below hands the claim to the job, or it would end with this function.
        Rig::Claim held = rig_.claim(slots, "pull");
        // to wins over count when both are given. from 5 with count 3 gives images 5 to 7, since 5
        // + 3 - 1 = 7; with neither, the end is 0.
        const Rig::PullRange range{static_cast<int>(from.value_or(1)),
                                   to      ? static_cast<int>(*to)
                                   : count ? static_cast<int>(from.value_or(1) + *count - 1)
                                           : 0};
        const bool per_camera = slots.size() > 1;
        const std::string dir = *rel;
        // The job outlives this request, so the values are captured as copies. this is captured as
        // well, so the rig has to stop its jobs before the Server goes away.
        auto job = rig_.start(
            "pull", slots, std::move(held),
            [this, range, dir, save, per_camera, count](Rig::Job& job) {
                std::string first_error;
                ApiFailure failure(500, "", "");
                for (int slot : job.slots) {
                    Json summary{{"files", 0}, {"bytes", 0}};
                    // After a cancel the remaining slots are still walked, so each gets a result
                    // that says it was cancelled.
                    if (job.cancel) {
                        summary["cancelled"] = true;
                        std::lock_guard<std::mutex> hold(job.mu);
                        job.result[std::to_string(slot)] = summary;
                        continue;
                    }
                    try {
                        // Handled here because a count of 0 from image 1 makes the range end 1 + 0
                        // - 1 = 0, the same value that stands for no end given.
                        if (count && *count == 0) {
                            continue;
                        }
                        // The callback reports progress for this slot, and returning false asks
                        // the download to stop. The lock covers the change to job.progress and is
                        // released before the event is published.
                        const Json files = rig_.download(
                            slot, range, dir, per_camera, save, [&](int done, int total) {
                                {
                                    std::lock_guard<std::mutex> hold(job.mu);
                                    job.progress[std::to_string(slot)] =
                                        Json{{"done", done}, {"total", total}};
                                }
                                bus_.publish("pull.progress", Json{{"job", job.id},
                                                                   {"slot", slot},
                                                                   {"done", done},
                                                                   {"total", total}});
                                return !job.cancel.load();
                            });
                        long long bytes = 0;
                        for (const Json& f : files) {
                            bytes += f["size"].get<long long>();
                        }
                        summary = Json{{"files", files.size()}, {"bytes", bytes}, {"saved", files}};
                    } catch (const ApiFailure& f) {
                        // A failure is noted under its slot and the loop goes on, so one bad
                        // camera does not keep the others from being read. The first failure is
                        // kept for the end.
                        summary["error"] = f.body()["error"];
                        if (first_error.empty()) {
                            first_error = f.what();
                            failure = f;
                        }
                    }
                    std::lock_guard<std::mutex> hold(job.mu);
                    job.result[std::to_string(slot)] = summary;
                }
                if (!first_error.empty()) {
                    // Thrown only after the last slot, so the job ends as failed with the results
                    // of all the slots already in place.
                    throw failure;
                }
            });
        send_json(res, 202, job->describe());
    }

    // 1 is the one result that push accepts without force. -1 is told apart as "older", and all
    // other results read "unsuitable".
    static const char* verdict_word(int v) {
        return v == 1 ? "upgrade" : v == -1 ? "older" : "unsuitable";
    }

    void firmware(const Match& m, const httplib::Request& req, httplib::Response& res) {
        // A copy of the entry, looked up before the body is read, so an unknown id is a 404
        // whatever the body holds.
        const std::optional<Rig::Firmware> fw = rig_.firmware(id_of(m));
        if (!fw) {
            throw ApiFailure(404, "not_found", "no firmware file " + m.param("id"));
        }
        const Json body = body_of(req);
        const std::vector<int> slots = slots_of(body);
        if (m.route->id == RouteId::FirmwareCheck) {
            Rig::Claim held = rig_.claim(slots, "firmware check");
            Json verdicts = Json::array();
            for (int slot : slots) {
                const int v = usb_cam_check_upgrade(slot, fw->dir.c_str(), fw->name.c_str());
                // Starts as zeros, so the version reads as empty text if the call writes nothing.
                char version[USB_CAM_NAME_SIZE] = {};
                usb_cam_get_dev_ver(slot, version);
                Json one{{"firmware", fw->id},         {"slot", slot},
                         {"verdict", verdict_word(v)}, {"result", v},
                         {"camera_version", version},  {"file_version", fw->version}};
                bus_.publish("firmware.verdict", one);
                verdicts.push_back(one);
            }
            send_json(res, 200, Json{{"firmware", fw->id}, {"verdicts", verdicts}});
            return;
        }
        bool force = false;
        std::string error;
        need(optional_bool(body, "force", force, error), error);
        Rig::Claim held = rig_.claim(slots, "push");
        const Rig::Firmware file = *fw;
        // file and force are copied into the job because it runs on after the request is answered,
        // and the claim moves in with them.
        auto job = rig_.start("push", slots, std::move(held), [this, file, force](Rig::Job& job) {
            std::string first_error;
            ApiFailure failure(500, "", "");
            for (int slot : job.slots) {
                const std::string key = std::to_string(slot);
                if (job.cancel) {
                    std::lock_guard<std::mutex> hold(job.mu);
                    job.result[key] = Json{{"pushed", false}, {"cancelled", true}};
                    continue;
                }
                // Asked again although a check may have been made earlier, as the camera may have
                // changed since. The verdict is published before it is acted on, so listeners see
                // it for refused pushes too.
                const int v = usb_cam_check_upgrade(slot, file.dir.c_str(), file.name.c_str());
                bus_.publish("firmware.verdict", Json{{"firmware", file.id},
                                                      {"slot", slot},
                                                      {"verdict", verdict_word(v)},
                                                      {"result", v}});
                // force skips only the verdict. It is false unless the body says otherwise, so
                // older or unsuitable files are refused by default.
                if (v != 1 && !force) {
                    std::lock_guard<std::mutex> hold(job.mu);
                    job.result[key] = Json{{"pushed", false}, {"verdict", verdict_word(v)}};
                    continue;
                }
                // The library takes a plain function and one pointer, so the lambda below captures
                // nothing and finds its state here. cx must live until usb_cam_push_file()
                // returns.
                struct Ctx {
                    Server* self;
                    Rig::Job* job;
                    int slot;
                    Clock::time_point last{};
                    long long last_done = -1;
                } cx{this, &job, slot};
                const auto progress = [](void* user, long long done, long long total) -> int {
                    Ctx& c = *static_cast<Ctx*>(user);
                    const auto now = Clock::now();
                    // At most about ten events a second, and always the first and the last.
                    if (done == 0 || done == total ||
                        now - c.last > std::chrono::milliseconds(100)) {
                        c.last = now;
                        {
                            std::lock_guard<std::mutex> hold(c.job->mu);
                            c.job->progress[std::to_string(c.slot)] =
                                Json{{"done", done}, {"total", total}};
                        }
                        c.self->bus_.publish("push.progress", Json{{"job", c.job->id},
                                                                   {"slot", c.slot},
                                                                   {"done", done},
                                                                   {"total", total}});
                    }
                    // Nonzero asks the library to stop, the reverse of the download callback in
                    // pull(), where false does. It is returned for skipped events too, so a cancel
                    // does not wait for the next published one.
                    return c.job->cancel.load() ? 1 : 0;
                };
                const int r =
                    usb_cam_push_file(slot, file.dir.c_str(), file.name.c_str(), progress, &cx);
                Json one{{"pushed", r == USB_CAM_OK}, {"verdict", verdict_word(v)}, {"result", r}};
                if (r != USB_CAM_OK) {
                    const LibraryFailure f = library_failure(Api::Push, r, file.name);
                    one["error"] = f.message;
                    // A cancelled push has an error text in its own result but does not make the
                    // job fail. Of the real failures the first one is kept, and the later slots
                    // are still tried.
                    if (r != USB_CAM_E_CANCELLED && first_error.empty()) {
                        first_error = f.message;
                        failure = ApiFailure(502, "camera_failed", "slot " + key + ": " + f.message,
                                             r);  // the push's result is its kind
                    }
                }
                std::lock_guard<std::mutex> hold(job.mu);
                job.result[key] = one;
            }
            if (!first_error.empty()) {
                throw failure;
            }
        });
        send_json(res, 202, job->describe());
    }

    // Shared by both routes because they confirm, claim and report in the same way. None of this
    // can be undone, so every check is made before the camera is claimed.
    void clean_or_format(const Match& m, const httplib::Request& req, httplib::Response& res) {
        const int slot = slot_of(m);
        const Json body = body_of(req);
        bool confirm = false;
        std::optional<long long> image;
        std::optional<long long> from;
        std::optional<long long> count;
        std::string error;
        need(optional_bool(body, "confirm", confirm, error) &&
                 optional_int(body, "image", image, error) &&
                 optional_int(body, "from", from, error) &&
                 optional_int(body, "count", count, error),
             error);
        const bool format = m.route->id == RouteId::Format;
        // Comes after the type checks, so "confirm": "yes" is reported as a wrong type and not as
        // missing. An absent member leaves confirm false.
        if (!confirm) {
            throw ApiFailure(400, "needs_confirm",
                             std::string(format ? "formatting the card" : "cleaning images") +
                                 " needs \"confirm\": true");
        }
        need(!(image && from), "\"image\" and \"from\" exclude each other");
        // The upper bounds keep the casts to int below from changing a number. Image numbers may
        // be 0, while a count must be at least 1.
        need((!image || (*image >= 0 && *image <= INT_MAX)) &&
                 (!from || (*from >= 0 && *from <= INT_MAX)) &&
                 (!count || (*count >= 1 && *count <= INT_MAX)),
             "the image numbers must be 0 or more");
        Rig::Claim held = rig_.claim({slot}, format ? "format" : "clean");
        int r = 0;
        if (format) {
            // Format wipes the card whatever image or from say. For clean, image picks one, from
            // starts a run of count images (1 if not given), and a body with neither cleans all of
            // them.
            r = usb_cam_set_format_card(slot);
        } else if (image) {
            r = usb_cam_set_clean_img(slot, static_cast<int>(*image));
        } else if (from) {
            r = usb_cam_set_clean_img_idx_cnt(slot, static_cast<int>(*from),
                                              static_cast<int>(count.value_or(1)));
        } else {
            r = usb_cam_set_clean_img_all(slot);
        }
        if (r != 0) {
            camera_failed(slot, format ? "format" : "clean", Api::Exchange, r);
        }
        Json out{{"slot", slot}, {"done", format ? "format" : "clean"}};
        bus_.publish(format ? "camera.formatted" : "camera.cleaned", out);
        send_json(res, 200, out);
    }

    const ServeArgs& a_;
    Rig& rig_;
    EventBus& bus_;
    LiveHub& live_;
    std::string token_;
    bool loopback_;
    // 0 until install() sets the bound port.
    int port_ = 0;
    std::string real_root_;
    // Set by stop() on the main thread and read by the streaming threads, which leave their loops
    // when they see it.
    std::atomic<bool> stopping_{false};
    std::atomic<int> streams_{0};
};

}  // namespace
}  // namespace serve

// The set-up order matters: the folder before the Server resolves it, the bound port before
// install(), the signal handlers before the address is printed. The objects are locals that refer
// to the ones declared before them, so they must also be stopped in order at the end.
int cmd_serve(Context& ctx, const ServeArgs& a) {
    using namespace serve;
    const Listen at = parse_listen(a.listen);
    const bool loopback = loopback_address(at.host);
    // Without --token one is made for this run, so the API always asks for one; bearer_ok()
    // refuses everything when the token is empty.
    const std::string token = a.token.empty() ? random_token() : a.token;
    if (!a.save.hook.empty() && a.save.hook.find('\0') != std::string::npos) {
        throw Failure(kExitUsage, "--hook: not a command");
    }
    RigOptions options;
    options.root = absolute_dir(a.root);
    make_writable_dir(options.root);
    options.save = a.save;
    options.watch_interval = a.watch_interval;
    options.auto_pull = a.auto_pull;

    EventBus bus(2000);
    Rig rig(options, bus, ctx.cameras);
    // The live hub is handed a way to ask whether the rig is busy with a slot, and does not hold
    // the rig itself.
    LiveHub live([&rig](int slot) { return rig.busy(slot); }, a.live_fps);
    // The bus pointer goes in before the callback, as the library may log from another thread as
    // soon as it has one.
    g_log.bus = &bus;
    usb_cam_set_log_callback(&on_log, nullptr);

    httplib::Server svr;
    Server server(a, rig, bus, live, token, loopback);
    // Binding happens before anything is printed, so the address shown is one the server really
    // holds. Port 0 lets the system choose, and the chosen number is what gets printed and checked
    // in the Host header.
    const int port = at.port == 0 ? svr.bind_to_any_port(at.host)
                                  : (svr.bind_to_port(at.host, at.port) ? at.port : -1);
    if (port < 0) {
        // The bus is a local of this function, so the callback has to be taken back before the
        // throw destroys it.
        usb_cam_set_log_callback(nullptr, nullptr);
        g_log.bus = nullptr;
        throw Failure(kExitFailed, "cannot listen on " + a.listen + ": " + std::strerror(errno));
    }
    server.install(svr, port);
    // Before the address is printed: whoever reads it may stop the server at once.
    struct sigaction term {};
    struct sigaction previous {};
    term.sa_handler = on_sigterm;
    sigemptyset(&term.sa_mask);
    sigaction(SIGTERM, &term, &previous);
    StopOnCtrlC ctrl_c("\nstopping the server\n");
    const std::string shown =
        at.host.find(':') != std::string::npos ? "[" + at.host + "]" : at.host;
    const std::string base = "http://" + shown + ":" + std::to_string(port) + "/";
    std::printf("usbcam serve: %zu camera%s, files in %s\n", ctx.cameras.size(),
                ctx.cameras.size() == 1 ? "" : "s", options.root.c_str());
    std::printf("listening on %s\n", base.c_str());
    // The token stands after the #, a part of the address that browsers keep to themselves, so it
    // is not sent along when the page is requested.
    std::printf("open %s#token=%s\n", base.c_str(), token.c_str());
    // Output to a pipe is buffered in blocks, so without the flush a program waiting for the
    // address would not see it.
    std::fflush(stdout);

    rig.watch();
    // listen_after_bind() returns only when the server stops, so it gets a thread of its own and
    // this one waits for a signal.
    std::thread listener([&svr] { svr.listen_after_bind(); });
    // stop() ends only a server that runs: a SIGTERM right after the address was printed must
    // not find the listener not yet started.
    for (int i = 0; i < 5000 && !svr.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The signal handlers only set flags, so a stop takes effect within about 100 ms.
    while (!g_terminated && !StopOnCtrlC::requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A live-view reader may wait for a push to let go of the library: the jobs are asked to
    // stop first.
    server.stop();
    // Ends the event streams, which test closed() after each wait. They have to finish before the
    // join below, because each one holds a thread of the server.
    bus.close();
    rig.cancel_jobs();
    live.stop();
    svr.stop();
    // Joined before the rig is stopped and the locals go away, since the listener thread uses svr.
    listener.join();
    rig.stop();
    // The reverse of the set-up: the callback goes first, then the bus pointer it reads. Both must
    // be done before bus is destroyed at the end of this function.
    usb_cam_set_log_callback(nullptr, nullptr);
    g_log.bus = nullptr;
    sigaction(SIGTERM, &previous, nullptr);
    std::printf("stopped\n");
    return kExitOk;
}

}  // namespace usbcam
