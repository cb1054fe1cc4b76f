// usbcam serve through a real HTTP client (cpp-httplib's), against the program itself on
// virtual cameras. The faults hunted: a request served without the token, or with a wrong one;
// a page of another host name served on a loopback bind (DNS rebinding); a file read or deleted
// outside the served folder (.., an absolute path, a symlink leading out); malformed requests
// that bring the server down or get anything but a 4xx; an error without its kind or with a code
// that means something else; events missing, out of order, or lost over a reconnect; live view
// that reads the camera once per viewer instead of once per frame; a new image taken with the
// camera's own button that nobody notices; an API description that says other than the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <fstream>
#include <set>

#include "rules.h"
#include "serve_process.h"

namespace {

using namespace serve_test;
using namespace std::chrono_literals;

// Starts the real program as a child process, talks to it over HTTP or a raw socket, and checks
// its answers, its events and the files it leaves on disk. A server test makes its temporary
// folder first and its Served second, so the server is stopped before the folder is removed, and a
// stop with a nonzero exit code fails the test. Tests that follow events read last_event from the
// stats before they act and then read the stream from that number, so nothing published in between
// is missed.
const std::string kBin = USBCAM_BIN;

// Gives the digest as lowercase hex, two digits a byte, so that it compares directly with the
// sha256 string in an image.saved event.
std::string sha256(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return out;
}

// A firmware file the virtual cameras judge: 2.1.3 is an upgrade for camera 1 (2.1.0), older
// than camera 2's 2.2.0 and camera 3's own version.
std::string firmware(const std::string& version, size_t body = 65536) {
    // The header is 1220 zero bytes. Each replace swaps as many bytes as it writes, so the header
    // keeps its size, the text fields stay padded with NULs, and the whole file is always 1220 +
    // body bytes long, a sum the push test relies on.
    std::string f(1220, '\0');
    f[16] = 1;
    const std::string model = "UCAM-S200";
    f.replace(20, model.size(), model);
    f.replace(84, version.size(), version);
    // A period of 251 shares no factor with a power-of-two block size, so neighbouring blocks of
    // such a size differ from each other.
    for (size_t i = 0; i < body; ++i) {
        f += static_cast<char>(i % 251);
    }
    return f;
}

// What a raw socket gets back for bytes sent as they are (no client to tidy them up).
std::string raw_request(int port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that keeps the connection open would hold recv for ever; after one second without
    // data recv fails, the loop ends, and whatever has arrived is returned.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // An empty string stands for no answer at all, and raw_status turns it into -1.
        return "";
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
        // The server may refuse a large request and close before all of it is sent. MSG_NOSIGNAL
        // makes that a failed send instead of a SIGPIPE that would kill the test program, and
        // after the break the refusal can still be read.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    std::string got;
    char buf[4096];
    ssize_t n;
    // The size is checked before each append, so a long or endless answer stops growing soon after
    // 64 KiB.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 && got.size() < 65536) {
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
}

int raw_status(const std::string& reply) {
    // The prefix takes 9 characters and the code 3, hence the minimum of 12. An empty reply, or
    // one that is not HTTP/1.1, gives -1, which matches no status a test expects.
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12) {
        return -1;
    }
    return std::stoi(reply.substr(9, 3));
}

// Every request that is refused says why, as JSON: {"error": {"status", "kind", "reason"}}.
void expect_error(const httplib::Result& r, int status, const std::string& kind,
                  const std::string& what) {
    // A failed ASSERT leaves only this function, so the calling test goes on with its next case;
    // what tells the cases apart in the output.
    ASSERT_TRUE(r) << what << ": no answer";
    EXPECT_EQ(r->status, status) << what << ": " << r->body;
    const Json j = json_of(r);
    ASSERT_TRUE(j.is_object() && j.contains("error")) << what << ": " << r->body;
    EXPECT_EQ(j["error"]["status"], status) << what;
    EXPECT_EQ(j["error"]["kind"], kind) << what << ": " << r->body;
    EXPECT_FALSE(j["error"]["reason"].get<std::string>().empty()) << what;
}

Json wait_job(httplib::Client& c, uint64_t id, std::chrono::milliseconds limit = 30s) {
    const auto end = Clock::now() + limit;
    Json j;
    while (Clock::now() < end) {
        j = json_of(c.Get("/api/v1/jobs/" + std::to_string(id)));
        // A reply that is not an object, such as a failed request, is polled again. An error
        // object has no state, and since null differs from "running" it is returned at once.
        if (j.is_object() && j["state"] != "running") {
            return j;
        }
        std::this_thread::sleep_for(50ms);
    }
    // When time runs out the last answer is returned, normally still "running", so the caller's
    // check on the state fails with something to show.
    return j;
}

TEST(ServeApi, CamerasAndOneCamera) {
    TempDir root;
    Served s(kBin, root.path());
    auto c = s.client();
    const Json cams = json_of(c->Get("/api/v1/cameras"));
    ASSERT_EQ(cams["cameras"].size(), 3u) << cams.dump();
    // Slot i + 1 runs versions[i]. The firmware tests depend on these three versions being
    // different.
    const std::string versions[] = {"2.1.0", "2.2.0", "2.1.3"};
    for (int i = 0; i < 3; ++i) {
        const Json& cam = cams["cameras"][i];
        EXPECT_EQ(cam["slot"], i + 1);
        EXPECT_EQ(cam["model"], "UCAM-S200");
        EXPECT_EQ(cam["version"], versions[i]);
        EXPECT_EQ(cam["images"], 3);
        // Three stored pictures and 1997 free ones make 2000, so the two numbers must agree with
        // each other.
        EXPECT_EQ(cam["free_pictures"], 1997);
        EXPECT_EQ(cam["state"], "idle");
    }
    const Json one = json_of(c->Get("/api/v1/cameras/2"));
    EXPECT_EQ(one["version"], "2.2.0");
    EXPECT_EQ(one["camera_type"], 1);
    EXPECT_TRUE(one["exposure"].contains("exposure_1"));
    // Slot 4 is in range but has no camera, 0 and 6 lie just outside the range, x is no number,
    // and 12 begins with a valid slot, which a parser that stops after one digit would accept. All
    // get the same 404.
    for (const std::string slot : {"4", "0", "6", "x", "12"}) {
        expect_error(c->Get("/api/v1/cameras/" + slot), 404, "no_camera", "slot " + slot);
    }
    // Exposure: set, then read back.
    auto put = c->Put("/api/v1/cameras/1/exposure", R"({"exposure_1": 120, "exposure_2": 7})",
                      "application/json");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200) << put->body;
    // The values are read with a second request, so a PUT that merely echoes its body does not
    // pass.
    const Json e = json_of(c->Get("/api/v1/cameras/1/exposure"));
    EXPECT_EQ(e["exposure_1"], 120);
    EXPECT_EQ(e["exposure_2"], 7);
    // The camera's log, and its directory entries.
    auto log = c->Get("/api/v1/cameras/1/log");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->status, 200);
    EXPECT_FALSE(log->body.empty());
    const Json dirs = json_of(c->Get("/api/v1/cameras/1/dirs"));
    EXPECT_GT(dirs["count"].get<int>(), 0) << dirs.dump();
    EXPECT_EQ(dirs["count"], dirs["entries"].size());
    // A scan finds the same cameras.
    const Json scanned = json_of(c->Post("/api/v1/scan", "", "application/json"));
    EXPECT_EQ(scanned["cameras"].size(), 3u) << scanned.dump();
}

TEST(ServeSecurity, EveryApiCallNeedsTheToken) {
    TempDir root;
    Served s(kBin, root.path());
    struct Case {
        const char* what;
        std::string authorization;
        int status;
    };
    const Case cases[] = {
        {"no Authorization header", "", 401},
        {"a wrong token", "Bearer wrong", 401},
        {"the token with a character more", "Bearer t0kenx", 401},
        {"the token cut short", "Bearer t0ke", 401},
        {"another scheme", "Basic t0ken", 401},
        {"the scheme alone", "Bearer ", 401},
        {"the token without its scheme", "t0ken", 401},
        {"the right token", "Bearer t0ken", 200},
    };
    const char* paths[] = {"/api/v1/cameras", "/api/v1/files", "/api/v1/openapi.json",
                           "/api/v1/cameras/1/live.jpg", "/api/v1/stats"};
    for (const Case& k : cases) {
        // The authorization is a default header of the client, so each case needs a client of its
        // own; an empty string sends no header at all.
        auto c = s.client(k.authorization);
        for (const char* p : paths) {
            auto r = c->Get(p);
            ASSERT_TRUE(r) << k.what << " " << p;
            EXPECT_EQ(r->status, k.status) << k.what << " " << p << ": " << r->body;
            if (k.status == 401) {
                EXPECT_EQ(json_of(r)["error"]["kind"], "unauthorized") << k.what;
                // Each camera's model begins with UCAM, so finding it in a refusal would mean that
                // camera data came along with the 401.
                EXPECT_EQ(r->body.find("UCAM"), std::string::npos) << "data leaked: " << k.what;
            }
        }
        // A command refused does nothing: no capture was made without the token.
        auto cap = c->Post("/api/v1/capture", "{}", "application/json");
        ASSERT_TRUE(cap);
        EXPECT_EQ(cap->status, k.status == 200 ? 200 : 401) << k.what;
    }
    // Each of the eight cases posts a capture, but only the last carries the right token, so
    // camera 1 must go from 3 images to exactly 4.
    const Json cams = json_of(s.client()->Get("/api/v1/cameras"));
    EXPECT_EQ(cams["cameras"][0]["images"], 4) << "only the capture with the token took a picture";
    // The page itself is served without the token; it holds no camera data.
    auto page = s.client("")->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body.find("UCAM-S200"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"),
              std::string::npos);
    EXPECT_FALSE(page->has_header("Set-Cookie")) << "no cookie, so no cross-site request forgery";
}

TEST(ServeSecurity, ATokenIsMadeWhenNoneIsGiven) {
    TempDir root;
    // An empty token makes Served leave out --token, which is what has the server make its own.
    Served s(kBin, root.path(), {}, {}, 1, "");
    // wait_for searches everything printed so far, so it does not matter whether the token came
    // out before or after the line with the port.
    const std::smatch m = s.process().wait_for(std::regex("#token=([0-9a-f]+)"), 5s);
    // The match points into the process's output buffer, which grows as more is read, so the token
    // is copied out straight away.
    const std::string token = m[1].str();
    // 32 hex digits are 16 bytes, or 128 bits.
    EXPECT_EQ(token.size(), 32u);
    auto none = s.client("")->Get("/api/v1/cameras");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    auto with = s.client("Bearer " + token)->Get("/api/v1/cameras");
    ASSERT_TRUE(with);
    EXPECT_EQ(with->status, 200);
    // A second server makes another token.
    TempDir root2;
    Served s2(kBin, root2.path(), {}, {}, 1, "");
    const std::smatch m2 = s2.process().wait_for(std::regex("#token=([0-9a-f]+)"), 5s);
    EXPECT_NE(m2[1].str(), token);
}

TEST(ServeSecurity, HostHeaderNamesThisServerOnLoopback) {
    TempDir root;
    Served s(kBin, root.path());
    const std::string port = std::to_string(s.port());
    struct Case {
        std::string host;
        int status;
    };
    // The refused names include ones that merely begin with an allowed name, which a prefix
    // comparison would let through, and a wrong port: with port 45123 the case sends 145123. An
    // allowed name may also come without a port.
    const Case cases[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"[::1]:" + port, 200},
        {"127.0.0.1", 200},
        {"evil.example", 403},
        {"evil.example:" + port, 403},
        {"127.0.0.1.evil.example:" + port, 403},
        {"localhost.evil.example", 403},
        {"127.0.0.1:1" + port, 403},
        {"", 403},
    };
    for (const Case& k : cases) {
        // The page is asked for as well as the API, because a rebound host name must not get
        // either of them.
        for (const char* path : {"/api/v1/cameras", "/"}) {
            // An empty host leaves the Host line out altogether instead of sending an empty one.
            // Connection: close makes the server end the reply, so raw_request need not sit out
            // its timeout.
            const std::string req = std::string("GET ") + path + " HTTP/1.1\r\n" +
                                    (k.host.empty() ? "" : "Host: " + k.host + "\r\n") +
                                    "Authorization: Bearer t0ken\r\nConnection: close\r\n\r\n";
            const std::string reply = raw_request(s.port(), req);
            EXPECT_EQ(raw_status(reply), k.status) << "Host " << k.host << " " << path << "\n"
                                                   << reply.substr(0, 200);
            if (k.status == 403) {
                EXPECT_NE(reply.find("forbidden_host"), std::string::npos);
            }
        }
    }
}

TEST(ServeSecurity, FilesStayInsideTheRoot) {
    TempDir root;
    TempDir outside;
    // The text is unlike anything the server would write itself, so finding it in a reply proves
    // that the file was read.
    std::ofstream(outside.path() + "/secret.txt") << "TOP-SECRET-BYTES";
    std::filesystem::create_directories(root.path() + "/a/b");
    std::ofstream(root.path() + "/a/b/keep.jpg") << "inside";
    // Two links lead out, one through a folder and one straight to the file, and a third stays
    // inside: following links is allowed, and what counts is where they end.
    std::filesystem::create_symlink(outside.path(), root.path() + "/out_dir");
    std::filesystem::create_symlink(outside.path() + "/secret.txt", root.path() + "/out_file");
    std::filesystem::create_symlink(root.path() + "/a/b/keep.jpg", root.path() + "/in_file");
    Served s(kBin, root.path());
    struct Case {
        const char* what;
        std::string path;  // as sent on the request line
        int status;
    };
    // The leading slash is cut off here and put back by the two absolute-path cases, once plain
    // and once as %2f.
    const std::string abs = outside.path().substr(1) + "/secret.txt";
    const Case cases[] = {
        {"a file inside", "a/b/keep.jpg", 200},
        {"a folder inside", "a", 200},
        {"a symlink to a file inside", "in_file", 200},
        {"dot segments that stay inside", "a/./b/keep.jpg", 200},
        {"..", "../secret.txt", 403},
        {".. after a folder", "a/../../secret.txt", 403},
        {".. deep", "a/b/../../../../../../etc/passwd", 403},
        {"encoded ..", "%2e%2e/%2e%2e/etc/passwd", 403},
        {"encoded slash and ..", "a%2f..%2f..%2fsecret.txt", 403},
        {"an absolute path", "/" + abs, 403},
        {"an encoded absolute path", "%2f" + abs, 403},
        {"a backslash", "..\\secret.txt", 403},
        {"an encoded NUL", "a/b/keep.jpg%00.png", 403},
        {"a symlinked folder leading out", "out_dir/secret.txt", 403},
        {"a symlinked file leading out", "out_file", 403},
        {"no such file", "a/none.jpg", 404},
    };
    for (const Case& k : cases) {
        for (const char* method : {"GET", "DELETE"}) {
            // Deleting a path that answers 200 would remove keep.jpg or what leads to it, and the
            // later cases and the download below still need them.
            if (std::string(method) == "DELETE" && k.status == 200) {
                continue;  // deleted below, once
            }
            // The request is written by hand so that the dots, backslashes and percent codes reach
            // the server exactly as listed; a client might tidy or encode them first.
            const std::string req = std::string(method) + " /api/v1/files/" + k.path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                                    "t0ken\r\nConnection: close\r\n\r\n";
            const std::string reply = raw_request(s.port(), req);
            EXPECT_EQ(raw_status(reply), k.status) << method << " " << k.what << "\n"
                                                   << reply.substr(0, 300);
            EXPECT_EQ(reply.find("TOP-SECRET-BYTES"), std::string::npos) << k.what;
        }
    }
    // The status codes alone do not show this: a server could delete the file and still answer
    // 403.
    EXPECT_TRUE(std::filesystem::exists(outside.path() + "/secret.txt"))
        << "a delete reached out of the root";
    auto c = s.client();
    auto got = c->Get("/api/v1/files/a/b/keep.jpg");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "inside");
    EXPECT_EQ(got->get_header_value("Content-Type"), "image/jpeg");
    const Json listing = json_of(c->Get("/api/v1/files"));
    std::set<std::string> names;
    for (const Json& e : listing["entries"]) {
        names.insert(e["name"].get<std::string>());
    }
    // The listing names the links that lead out even though opening them is refused, so being
    // listed says nothing about being readable.
    EXPECT_EQ(names, (std::set<std::string>{"a", "in_file", "out_dir", "out_file"}));
    expect_error(c->Delete("/api/v1/files/a"), 409, "is_folder", "a folder deleted");
    auto del = c->Delete("/api/v1/files/a/b/keep.jpg");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200);
    // The disk is checked as well as the status, and the 404 that follows shows that the server
    // sees the file gone too.
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/a/b/keep.jpg"));
    expect_error(c->Get("/api/v1/files/a/b/keep.jpg"), 404, "not_found", "a deleted file");
    // A pull told to write outside the root is refused before it starts.
    expect_error(c->Post("/api/v1/pull", R"({"dir": "../x"})", "application/json"), 403,
                 "outside_root", "pull dir ..");
    // The folder is not the only way out of the root: the file name pattern can climb as well, so
    // it gets the same check and the same error kind.
    expect_error(c->Post("/api/v1/pull", R"({"pattern": "../../%f"})", "application/json"), 403,
                 "outside_root", "pull pattern ..");
    expect_error(c->Post("/api/v1/pull", R"({"dir": "/tmp"})", "application/json"), 403,
                 "outside_root", "pull dir absolute");
}

TEST(ServeSecurity, MalformedRequestsGet4xxAndTheServerStaysUp) {
    TempDir root;
    // The limit lies between the two uploads of this test: the raw body of 300000 bytes must be
    // refused, and the firmware file of 1220 + 150000 = 151220 bytes must pass.
    Served s(kBin, root.path(), {"--max-upload", "200000"});
    const std::string auth = "Host: 127.0.0.1\r\nAuthorization: Bearer t0ken\r\n";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"garbage", "\x01\x02garbage\r\n\r\n"},
        {"no version", "GET /api/v1/cameras\r\n\r\n"},
        {"a header without a colon", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"},
        {"an oversized header", "GET /api/v1/cameras HTTP/1.1\r\n" + auth +
                                    "X-Big: " + std::string(20000, 'a') + "\r\n\r\n"},
        {"an oversized request line",
         "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + auth + "\r\n"},
        {"a negative length",
         "POST /api/v1/capture HTTP/1.1\r\n" + auth + "Content-Length: -5\r\n\r\n"},
        {"a body longer than the upload limit", "POST /api/v1/firmware HTTP/1.1\r\n" + auth +
                                                    "Content-Length: 300000\r\n\r\n" +
                                                    std::string(300000, 'x')},
        {"a JSON body over 64 KiB", "POST /api/v1/capture HTTP/1.1\r\n" + auth +
                                        "Content-Length: 70000\r\n\r\n" + std::string(70000, ' ')},
        {"a bad chunked body",
         "POST /api/v1/capture HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
        {"an unknown method", "BREW /api/v1/cameras HTTP/1.1\r\n" + auth + "\r\n"},
    };
    for (const Case& k : cases) {
        const std::string reply = raw_request(s.port(), k.bytes);
        const int status = raw_status(reply);
        // Closing without an answer is accepted for bytes that are hardly HTTP. Any reply that
        // does come must be a 4xx: a 200, a 500 or text that is not HTTP (status -1) fails.
        EXPECT_TRUE(reply.empty() || (status >= 400 && status < 500))
            << k.what << ": " << reply.substr(0, 200);
        // A new client means a new connection, so this shows that the server still accepts and
        // answers requests, not merely that an old socket is open.
        auto alive = s.client()->Get("/api/v1/stats");
        ASSERT_TRUE(alive) << "the server is down after " << k.what;
        EXPECT_EQ(alive->status, 200);
    }
    auto c = s.client();
    struct Api {
        const char* what;
        std::string method, path, body;
        int status;
        const char* kind;
    };
    // The kinds separate the layers of checking. A body that is not a JSON object is bad_json, and
    // a wrong value inside one is bad_request. Slot 9 is out of range and gets 400, while slot 5
    // is a possible slot with no camera and gets 404. The nested arrays take only 10000 bytes,
    // well under the 64 KiB limit, so it is the parser that must refuse them.
    const Api api[] = {
        {"an unknown route", "GET", "/api/v1/nothing", "", 404, "not_found"},
        {"an unknown page", "GET", "/nothing.html", "", 404, "not_found"},
        {"another method", "DELETE", "/api/v1/cameras", "", 405, "method_not_allowed"},
        {"not JSON", "POST", "/api/v1/capture", "{slots: [1]", 400, "bad_json"},
        {"JSON of another type", "POST", "/api/v1/capture", "[1, 2]", 400, "bad_json"},
        {"deep nesting", "POST", "/api/v1/capture", std::string(5000, '[') + std::string(5000, ']'),
         400, "bad_json"},
        {"slots not an array", "POST", "/api/v1/capture", R"({"slots": 1})", 400, "bad_request"},
        {"a slot out of range", "POST", "/api/v1/capture", R"({"slots": [9]})", 400, "bad_request"},
        {"a slot twice", "POST", "/api/v1/capture", R"({"slots": [1, 1]})", 400, "bad_request"},
        {"a slot of no camera", "POST", "/api/v1/capture", R"({"slots": [5]})", 404, "no_camera"},
        {"a string for a number", "POST", "/api/v1/pull", R"({"from": "1"})", 400, "bad_request"},
        {"an unknown mode", "POST", "/api/v1/pull", R"({"mode": "zip"})", 400, "bad_request"},
        {"exposure half given", "PUT", "/api/v1/cameras/1/exposure", R"({"exposure_1": 1})", 400,
         "bad_request"},
        {"clean without confirm", "POST", "/api/v1/cameras/1/clean", "{}", 400, "needs_confirm"},
        {"clean with confirm false", "POST", "/api/v1/cameras/1/clean", R"({"confirm": false})",
         400, "needs_confirm"},
        {"format without confirm", "POST", "/api/v1/cameras/1/format", "{}", 400, "needs_confirm"},
        {"a job of no number", "GET", "/api/v1/jobs/x", "", 404, "not_found"},
        {"a job never started", "GET", "/api/v1/jobs/99", "", 404, "not_found"},
        {"firmware never uploaded", "POST", "/api/v1/firmware/7/check", "{}", 404, "not_found"},
        {"a Last-Event-ID of no number", "GET", "/api/v1/events?after=x", "", 400, "bad_request"},
    };
    for (const Api& k : api) {
        // Any method other than GET, PUT and POST is sent as DELETE, so a new row with yet another
        // method needs a branch here.
        httplib::Result r = k.method == "GET"    ? c->Get(k.path)
                            : k.method == "PUT"  ? c->Put(k.path, k.body, "application/json")
                            : k.method == "POST" ? c->Post(k.path, k.body, "application/json")
                                                 : c->Delete(k.path);
        expect_error(r, k.status, k.kind, k.what);
    }
    // Camera 1 still holds its 3 images: a capture that slipped through would make it 4, and a
    // clean or format would remove them.
    const Json cams = json_of(c->Get("/api/v1/cameras"));
    EXPECT_EQ(cams["cameras"][0]["images"], 3) << "a refused clean or capture did something";
    // Not a firmware file: 422; an upload at the limit is fine.
    expect_error(
        c->Post("/api/v1/firmware?name=x.bin", std::string(100, 'x'), "application/octet-stream"),
        422, "not_firmware", "too short");
    std::string no_text = firmware("2.5.0", 1000);
    // Byte 20 is the first character of the model. The file is otherwise well formed and 2220
    // bytes long, so it cannot be refused for being short.
    no_text[20] = '\x01';
    expect_error(c->Post("/api/v1/firmware?name=x.bin", no_text, "application/octet-stream"), 422,
                 "not_firmware", "a model that is not text");
    auto ok = c->Post("/api/v1/firmware?name=fw.bin", firmware("2.5.0", 150000),
                      "application/octet-stream");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 201) << ok->body;
}

TEST(ServeApi, BusyAndFailedCameras) {
    TempDir root;
    // Camera 2 answers slowly (a push takes seconds); camera 3 stops answering after the scan
    // and the server's first look at it.
    Served s(kBin, root.path(), {"--watch-interval", "30"},
             {"--virtual-fault", "2:slow:40", "--virtual-fault", "3:silent:40"});
    auto c = s.client();
    // Two million bytes sent to a slow camera keep the push running while the requests below are
    // made; with a small file it could end first and nothing would be busy.
    const Json fw = json_of(c->Post("/api/v1/firmware?name=fw.bin", firmware("2.9.0", 2000000),
                                    "application/octet-stream"));
    ASSERT_TRUE(fw.contains("id")) << fw.dump();
    const Json job =
        json_of(c->Post("/api/v1/firmware/" + std::to_string(fw["id"].get<int>()) + "/push",
                        R"({"slots": [2]})", "application/json"));
    ASSERT_TRUE(job.is_object() && job.contains("id")) << job.dump();
    // If the push had already ended, the 409 checks below would fail for the wrong reason, so the
    // test stops here instead.
    ASSERT_EQ(job["state"], "running") << job.dump();
    // While the push runs, the camera is busy for every other job.
    expect_error(c->Post("/api/v1/capture", R"({"slots": [2]})", "application/json"), 409, "busy",
                 "capture during a push");
    // Camera 1 is free, but one busy camera is enough to refuse the whole pull.
    expect_error(c->Post("/api/v1/pull", R"({"slots": [1, 2]})", "application/json"), 409, "busy",
                 "pull during a push");
    expect_error(c->Post("/api/v1/cameras/2/clean", R"({"confirm": true})", "application/json"),
                 409, "busy", "clean during a push");
    const Json jobs = json_of(c->Get("/api/v1/jobs"));
    EXPECT_EQ(jobs["jobs"][0]["state"], "running") << jobs.dump();
    auto cancel = c->Post("/api/v1/jobs/" + std::to_string(job["id"].get<int>()) + "/cancel", "",
                          "application/json");
    ASSERT_TRUE(cancel);
    // 202 says only that the cancel was accepted; the job ends some time later, so wait_job has to
    // follow.
    EXPECT_EQ(cancel->status, 202);
    const Json ended = wait_job(*c, job["id"].get<uint64_t>());
    EXPECT_EQ(ended["state"], "cancelled") << ended.dump();
    ASSERT_TRUE(ended["result"].is_object() && ended["result"].contains("2")) << ended.dump();
    // A cancelled job still reports on each camera, and here it must say that the firmware was not
    // pushed.
    EXPECT_EQ(ended["result"]["2"]["pushed"], false) << ended.dump();
    expect_error(c->Post("/api/v1/jobs/" + std::to_string(job["id"].get<int>()) + "/cancel", "",
                         "application/json"),
                 409, "not_running", "cancel of a job that ended");
    // The silent camera: every exchange fails, and says so.
    bool failed = false;
    // The camera falls silent only after a number of commands, and the scan and the server's own
    // looks use some of them up, so the log is asked for until it fails, at most 60 times.
    for (int i = 0; i < 60 && !failed; ++i) {
        auto r = c->Get("/api/v1/cameras/3/log");
        ASSERT_TRUE(r);
        failed = r->status == 502;
        if (failed) {
            expect_error(r, 502, "camera_failed", "the log of a silent camera");
            // The answer carries two kinds: the API's own, camera_failed, and beneath it the
            // library's, which tells a failed transfer from other camera errors.
            EXPECT_EQ(json_of(r)["error"]["library_kind"], "transfer") << r->body;
        }
    }
    EXPECT_TRUE(failed) << "the silent camera never failed";
}

TEST(ServeEvents, CaptureGivesEachCamerasOffset) {
    TempDir root;
    Served s(kBin, root.path());
    auto c = s.client();
    const uint64_t before = json_of(c->Get("/api/v1/stats"))["last_event"];
    // The slots are named as 3, 1 on purpose of the check below: the answer comes in slot order,
    // not in the order of the request.
    const Json cap =
        json_of(c->Post("/api/v1/capture", R"({"slots": [3, 1]})", "application/json"));
    ASSERT_EQ(cap["cameras"].size(), 2u) << cap.dump();
    EXPECT_EQ(cap["cameras"][0]["slot"], 1) << "in slot order";
    EXPECT_EQ(cap["cameras"][1]["slot"], 3);
    // The offsets count from the first camera fired, so that one is exactly 0 and the other cannot
    // be negative.
    EXPECT_EQ(cap["cameras"][0]["offset_ms"], 0.0);
    EXPECT_GE(cap["cameras"][1]["offset_ms"].get<double>(), 0.0);
    EXPECT_EQ(cap["fired"], 2);
    const auto evs = read_events(
        s, before, [](const std::vector<Event>& e) { return !e.empty(); }, 10s);
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs[0].type, "capture.done");
    // The event carries the same object as the POST's answer, so a client that only listens learns
    // as much as the one that asked.
    EXPECT_EQ(evs[0].data, cap);
    const Json cams = json_of(c->Get("/api/v1/cameras"));
    EXPECT_EQ(cams["cameras"][0]["images"], 4);
    EXPECT_EQ(cams["cameras"][1]["images"], 3) << "camera 2 was not named";
    EXPECT_EQ(cams["cameras"][2]["images"], 4);
}

TEST(ServeEvents, PullGivesItsEventsInOrderAndTheFiles) {
    TempDir root;
    Served s(kBin, root.path(), {"--watch-interval", "30"});
    auto c = s.client();
    // The number is taken before the pull starts. Reading from it returns pull.started even if the
    // job has published it before the stream is opened.
    const uint64_t before = json_of(c->Get("/api/v1/stats"))["last_event"];
    const Json job =
        json_of(c->Post("/api/v1/pull", R"({"slots": [1, 3], "dir": "run1"})", "application/json"));
    ASSERT_EQ(job["type"], "pull") << job.dump();
    const auto evs = read_events(
        s, before,
        [](const std::vector<Event>& e) { return !e.empty() && e.back().type == "pull.done"; },
        30s);
    ASSERT_FALSE(evs.empty());
    ASSERT_EQ(evs.back().type, "pull.done");
    EXPECT_EQ(evs.back().data["state"], "done") << evs.back().data.dump();
    EXPECT_EQ(evs.front().type, "pull.started");
    std::vector<std::string> order;
    std::vector<Json> saved;
    for (size_t i = 0; i < evs.size(); ++i) {
        if (i > 0) {
            // Each event takes the next number, so with a first id of 8 the following ones must be
            // 9, 10 and so on; a jump means that an event was lost on the way.
            EXPECT_EQ(evs[i].id, evs[i - 1].id + 1) << "numbered without gaps";
        }
        if (evs[i].type == "pull.progress") {
            order.push_back(std::to_string(evs[i].data["slot"].get<int>()) + ":" +
                            std::to_string(evs[i].data["done"].get<int>()) + "/" +
                            std::to_string(evs[i].data["total"].get<int>()));
            // This guards the evs[i - 1] below, which would be out of range if a progress event
            // came first.
            ASSERT_GT(i, 0u);
            EXPECT_EQ(evs[i - 1].type, "image.saved") << "each image saved before its progress";
        }
        if (evs[i].type == "image.saved") {
            saved.push_back(evs[i].data);
        }
    }
    // An entry reads slot:done/total, so "1:2/3" is the second of three images of camera 1. The
    // list also shows that camera 1 is finished before camera 3 begins.
    EXPECT_EQ(order,
              (std::vector<std::string>{"1:1/3", "1:2/3", "1:3/3", "3:1/3", "3:2/3", "3:3/3"}));
    ASSERT_EQ(saved.size(), 6u);
    for (const Json& f : saved) {
        const std::string path = f["path"];
        EXPECT_EQ(path.rfind("run1/slot", 0), 0u) << path;
        // Each file is downloaded again through the API and compared with the size and digest in
        // its event, so the event, the disk and the file route must all agree.
        auto got = c->Get("/api/v1/files/" + path);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->status, 200) << path;
        EXPECT_EQ(got->body.size(), f["size"].get<size_t>()) << path;
        EXPECT_EQ(sha256(got->body), f["sha256"]) << path;
        EXPECT_EQ(got->body.substr(0, 2), "\xFF\xD8") << "a JPEG";
    }
    const Json done = wait_job(*c, job["id"].get<uint64_t>());
    EXPECT_EQ(done["result"]["1"]["files"], 3);
    EXPECT_EQ(done["result"]["3"]["files"], 3);
    // The same pull again: the files are there and of the same size, so they are skipped.
    const Json again =
        json_of(c->Post("/api/v1/pull", R"({"slots": [1, 3], "dir": "run1"})", "application/json"));
    // The second pull is waited for before the next one starts, because a camera in a running job
    // is busy to other jobs.
    const Json done2 = wait_job(*c, again["id"].get<uint64_t>());
    EXPECT_EQ(done2["state"], "done");
    EXPECT_EQ(done2["result"]["1"]["saved"][0]["skipped"], true) << done2.dump();
    // A pattern and a range.
    const Json ranged = json_of(
        c->Post("/api/v1/pull", R"({"slots": [2], "from": 2, "to": 3, "pattern": "cam%s-%C.jpg"})",
                "application/json"));
    const Json done3 = wait_job(*c, ranged["id"].get<uint64_t>());
    ASSERT_EQ(done3["state"], "done") << done3.dump();
    // The range includes both ends, so 2 to 3 is two files. In the pattern %s becomes the slot and
    // %C the image number in four digits, which gives cam2-0002.jpg.
    EXPECT_EQ(done3["result"]["2"]["files"], 2);
    EXPECT_TRUE(std::filesystem::exists(root.path() + "/cam2-0002.jpg"));
    EXPECT_TRUE(std::filesystem::exists(root.path() + "/cam2-0003.jpg"));
    // Deleting a saved file is an event.
    const uint64_t mark = json_of(c->Get("/api/v1/stats"))["last_event"];
    auto del = c->Delete("/api/v1/files/cam2-0002.jpg");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200);
    // Reading starts at the mark taken just before the delete, so the events of the three pulls
    // are not seen and the first one must be the deletion.
    const auto after = read_events(
        s, mark, [](const std::vector<Event>& e) { return !e.empty(); }, 10s);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].type, "image.deleted");
    EXPECT_EQ(after[0].data["path"], "cam2-0002.jpg");
}

TEST(ServeEvents, FirmwareVerdictsAndPushProgress) {
    TempDir root;
    Served s(kBin, root.path(), {"--watch-interval", "30"});
    auto c = s.client();
    auto up = c->Post("/api/v1/firmware?name=fw.bin", firmware("2.1.3", 200000),
                      "application/octet-stream");
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 201) << up->body;
    const Json fw = json_of(up);
    EXPECT_EQ(fw["version"], "2.1.3");
    EXPECT_EQ(fw["model"], "UCAM-S200");
    const std::string base = "/api/v1/firmware/" + std::to_string(fw["id"].get<int>());
    // An empty object names no slots, which means all three cameras.
    const Json check = json_of(c->Post(base + "/check", "{}", "application/json"));
    ASSERT_EQ(check["verdicts"].size(), 3u) << check.dump();
    EXPECT_EQ(check["verdicts"][0]["verdict"], "upgrade");
    EXPECT_EQ(check["verdicts"][1]["verdict"], "older");
    EXPECT_EQ(check["verdicts"][2]["verdict"], "unsuitable");
    // The number is taken after the check, so whatever the check published stays out and the three
    // verdicts counted below belong to the push.
    const uint64_t before = json_of(c->Get("/api/v1/stats"))["last_event"];
    const Json job = json_of(c->Post(base + "/push", "{}", "application/json"));
    const auto evs = read_events(
        s, before,
        [](const std::vector<Event>& e) { return !e.empty() && e.back().type == "push.done"; },
        60s);
    ASSERT_FALSE(evs.empty());
    ASSERT_EQ(evs.back().type, "push.done");
    EXPECT_EQ(evs.back().data["state"], "done") << evs.back().data.dump();
    EXPECT_EQ(evs.front().type, "push.started");
    // Starting at -1 lets a first progress of 0 pass the strict comparison; after that, a repeated
    // value fails as much as a smaller one.
    long long last_done = -1;
    long long total = 0;
    std::vector<std::string> verdicts;
    for (const Event& e : evs) {
        if (e.type == "push.progress") {
            // The push was sent for all cameras, yet only camera 1 may show progress: 2.1.3 is
            // older than what camera 2 runs and unsuitable for camera 3.
            EXPECT_EQ(e.data["slot"], 1) << "pushed only where it is an upgrade";
            EXPECT_GT(e.data["done"].get<long long>(), last_done) << "progress goes forward";
            last_done = e.data["done"];
            total = e.data["total"];
        }
        if (e.type == "firmware.verdict") {
            verdicts.push_back(e.data["verdict"]);
        }
    }
    EXPECT_EQ(verdicts, (std::vector<std::string>{"upgrade", "older", "unsuitable"}));
    EXPECT_EQ(last_done, total) << "the last progress is the whole file";
    // The total is the whole file, header included: 1220 + 200000 = 201220 bytes.
    EXPECT_EQ(total, 1220 + 200000);
    const Json done = wait_job(*c, job["id"].get<uint64_t>());
    EXPECT_EQ(done["result"]["1"]["pushed"], true) << done.dump();
    EXPECT_EQ(done["result"]["2"]["pushed"], false);
    // The version is asked for again after the job has ended, so it shows the camera's new state
    // and not just the job's own report.
    const Json cam1 = json_of(c->Get("/api/v1/cameras/1"));
    EXPECT_EQ(cam1["version"], "2.1.3") << "the camera took the pushed version";
}

TEST(ServeEvents, AReconnectWithLastEventIdMissesNothingKept) {
    TempDir root;
    Served s(kBin, root.path(), {"--watch-interval", "30"});
    auto c = s.client();
    const uint64_t start = json_of(c->Get("/api/v1/stats"))["last_event"];
    for (int i = 0; i < 5; ++i) {
        json_of(c->Post("/api/v1/capture", "{}", "application/json"));
    }
    // A client that reads two events and goes away...
    const auto first = read_events(
        s, start, [](const std::vector<Event>& e) { return e.size() >= 2; }, 10s);
    // The kept events may arrive together in one piece, and read_events takes in a whole piece
    // before it asks whether it has enough, so more than two can come back. That is why the resume
    // point below is first[1] and not the last one.
    ASSERT_GE(first.size(), 2u);
    // ...more happens while it is away...
    for (int i = 0; i < 3; ++i) {
        json_of(c->Post("/api/v1/capture", R"({"slots": [2]})", "application/json"));
    }
    // ...and it comes back with the last number it saw: the rest, in order, none twice.
    const uint64_t seen = first[1].id;
    const auto rest = read_events(
        s, seen, [](const std::vector<Event>& e) { return e.size() >= 6; }, 10s);
    // Five captures and then three make eight events. Two have been seen, so six are left: if the
    // second was number 12, the rest are 13 to 18.
    ASSERT_EQ(rest.size(), 6u);
    for (size_t i = 0; i < rest.size(); ++i) {
        EXPECT_EQ(rest[i].id, seen + 1 + i);
        EXPECT_EQ(rest[i].type, "capture.done");
    }
    EXPECT_EQ(rest[5].data["cameras"].size(), 1u) << "the last is the capture of camera 2";
    // ?after= does the same for clients that cannot set headers.
    auto c2 = s.client();
    std::string body;
    // Resuming after seen + 5 leaves one event of the eight, number seen + 6.
    c2->Get("/api/v1/events?after=" + std::to_string(seen + 5), [&](const char* d, size_t n) {
        body.append(d, n);
        // False ends the stream. The blank line is looked for only after the first id line, so
        // anything sent ahead of the event does not end the read early.
        return body.find("\n\n", body.find("id: ")) == std::string::npos;
    });
    EXPECT_NE(body.find("id: " + std::to_string(seen + 6) + "\n"), std::string::npos) << body;
}

// The MJPEG stream as a browser gets it: parts of one JPEG each, numbered.
struct Part {
    uint64_t frame;
    std::string jpeg;
};
// Reads the stream until it has count frames, 30 seconds have passed or the connection ends, so
// the result can be shorter than asked for and callers check its size. The time is looked at only
// when data arrives; a silent server is caught by the client's read timeout.
std::vector<Part> mjpeg_parts(const Served& s, int slot, size_t count) {
    auto c = s.client();
    std::vector<Part> parts;
    std::string buf;
    const auto end = Clock::now() + 30s;
    c->Get("/api/v1/cameras/" + std::to_string(slot) + "/live.mjpeg", [&](const char* d, size_t n) {
        buf.append(d, n);
        while (true) {
            const size_t head = buf.find("--usbcamframe\r\n");
            // The search for the blank line starts at the boundary, so the head found belongs to
            // this part and not to bytes left in front of it.
            const size_t blank = buf.find("\r\n\r\n", head == std::string::npos ? 0 : head);
            if (head == std::string::npos || blank == std::string::npos) {
                break;
            }
            const std::string h = buf.substr(head, blank - head);
            const size_t cl = h.find("Content-Length: ");
            const size_t fr = h.find("X-Frame: ");
            // 16 is the length of "Content-Length: " and 9, below, that of "X-Frame: ". The
            // picture is cut out by its stated length, so bytes inside it that look like a
            // boundary do no harm.
            const size_t len = std::stoul(h.substr(cl + 16));
            // The head has come but not yet the whole picture. Nothing is erased, so the next
            // piece of data completes the part and it is parsed again from its head.
            if (buf.size() < blank + 4 + len) {
                break;
            }
            parts.push_back({std::stoull(h.substr(fr + 9)), buf.substr(blank + 4, len)});
            buf.erase(0, blank + 4 + len);
        }
        return parts.size() < count && Clock::now() < end;
    });
    return parts;
}

TEST(ServeLive, ViewersShareOneReaderOfTheCamera) {
    TempDir root;
    Served s(kBin, root.path(), {"--watch-interval", "30", "--live-fps", "20"});
    auto c = s.client();
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed; the joins come before the first read.
    std::vector<std::vector<Part>> seen(4);
    std::vector<std::thread> viewers;
    for (int v = 0; v < 4; ++v) {
        // v is captured by value because the loop goes on changing it while the threads run.
        viewers.emplace_back([&, v] { seen[v] = mjpeg_parts(s, 1, 15); });
    }
    for (auto& t : viewers) {
        t.join();
    }
    uint64_t highest = 0;
    for (const auto& parts : seen) {
        ASSERT_EQ(parts.size(), 15u);
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].jpeg.substr(0, 2), "\xFF\xD8");
            EXPECT_EQ(parts[i].jpeg.substr(parts[i].jpeg.size() - 2), "\xFF\xD9");
            if (i > 0) {
                // Numbers must rise but may jump: a viewer that falls behind may miss frames, but
                // must not get one twice or out of order.
                EXPECT_GT(parts[i].frame, parts[i - 1].frame);
            }
            highest = std::max(highest, parts[i].frame);
        }
    }
    // The pictures move.
    EXPECT_NE(seen[0].front().jpeg, seen[0].back().jpeg);
    // Four viewers of 15 frames each: about 15 frames read from the camera, not 60.
    const Json stats = json_of(c->Get("/api/v1/stats"));
    const uint64_t read = stats["live"]["1"]["frames_read"];
    EXPECT_GE(read, 15u);
    // The frames read are held against the highest number any viewer saw. If that is 17, up to 27
    // reads pass, while one reader for each viewer would need about 60.
    EXPECT_LE(read, highest + 10) << "the camera was read per viewer: " << stats.dump();
    // Single frames.
    auto jpg = c->Get("/api/v1/cameras/2/live.jpg");
    ASSERT_TRUE(jpg);
    EXPECT_EQ(jpg->status, 200);
    EXPECT_EQ(jpg->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(jpg->body.substr(0, 2), "\xFF\xD8");
    auto bmp = c->Get("/api/v1/cameras/2/live.bmp");
    ASSERT_TRUE(bmp);
    EXPECT_EQ(bmp->body.substr(0, 2), "BM");
    // A BMP's two headers take 14 + 40 = 54 bytes, so a longer body has at least some pixels, and
    // the size bytes read below are there.
    ASSERT_GT(bmp->body.size(), 54u);
    const auto b = [&](size_t i) {
        // The cast through unsigned char matters: a plain char may be signed, and a byte of 0x80
        // would then widen to 0xFFFFFF80 and spoil the sum.
        return static_cast<uint32_t>(static_cast<unsigned char>(bmp->body[i]));
    };
    // Bytes 2 to 5 of a BMP hold the file size, lowest byte first.
    EXPECT_EQ(b(2) | b(3) << 8 | b(4) << 16 | b(5) << 24, bmp->body.size())
        << "the BMP is whole, as its header counts it";
}

TEST(ServeWatcher, AButtonPressIsNoticedAndPulled) {
    TempDir root;
    // Camera 2's button is pressed after 12 more commands: the watcher's looks at it are
    // commands, so the press comes a moment after the server started.
    Served s(kBin, root.path(), {"--auto-pull", "--watch-interval", "0.1"},
             {"--virtual-fault", "2:button:12"});
    // Reading resumes after number 0, the very beginning, because the press may be noticed before
    // this client has connected.
    const auto evs = read_events(
        s, 0,
        [](const std::vector<Event>& e) { return !e.empty() && e.back().type == "image.saved"; },
        30s);
    ASSERT_FALSE(evs.empty());
    // The pointer refers into evs, which is not changed afterwards. It ends up on the last
    // image.new and stays null if there was none, which the ASSERT below catches before it is
    // used.
    const Event* fresh = nullptr;
    for (const Event& e : evs) {
        if (e.type == "image.new") {
            fresh = &e;
        }
    }
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->data["slot"], 2);
    // Camera 2 starts with three pictures, so after the press it has 4 in all, of which 1 is new.
    EXPECT_EQ(fresh->data["images"], 4);
    EXPECT_EQ(fresh->data["new"], 1);
    const Json saved = evs.back().data;
    EXPECT_EQ(saved["slot"], 2);
    EXPECT_EQ(saved["camera_name"], "100IMAGE/PIC_0004.JPG") << "the new picture, not an old one";
    // The event's path is relative to the served folder, so the root is put in front to find the
    // file on disk.
    EXPECT_TRUE(std::filesystem::exists(root.path() + "/" + saved["path"].get<std::string>()));
}

TEST(Watch, SavesNewImagesAndEndsCleanly) {
    TempDir dir;
    // With --frames 1 the program ends by itself after one image. If the press went unnoticed,
    // run() would kill it after 30 seconds and give 128 + 9 = 137 instead of 0.
    const Ran frames = run(kBin,
                           {"--virtual", "2", "--virtual-fault", "1:button:8", "watch", "1",
                            "--download", dir.path(), "--frames", "1", "--interval", "0.1"},
                           30s);
    EXPECT_EQ(frames.code, 0) << frames.err;
    EXPECT_NE(frames.out.find("100IMAGE/PIC_0004.JPG"), std::string::npos) << frames.out;
    EXPECT_NE(frames.out.find("saved 1 image"), std::string::npos) << frames.out;
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/100IMAGE/PIC_0004.JPG"));

    const auto t0 = Clock::now();
    const Ran timed = run(
        kBin,
        {"--virtual", "1", "--json", "watch", "1", "--download", dir.path() + "/t", "--for", "1s"},
        30s);
    EXPECT_EQ(timed.code, 0) << timed.err;
    // Nothing is pressed here, so only the time given with --for can end the run, and it must not
    // end sooner.
    EXPECT_GE(Clock::now() - t0, 1s);
    const Json doc = Json::parse(timed.out, nullptr, false);
    EXPECT_EQ(doc["saved"], 0) << timed.out;

    Process p(kBin, {"--virtual", "1", "watch", "all", "--download", dir.path() + "/c"});
    // SIGINT is sent only once the program says it is watching; sent during startup it could end
    // the process by the signal's default action, with code 130 instead of 0.
    p.wait_for(std::regex("watching"), 10s);
    EXPECT_EQ(p.stop(SIGINT, 10s), 0) << "Ctrl-C is how watch ends: " << p.err();
    EXPECT_NE(p.out().find("saved 0 images"), std::string::npos) << p.out();

    const Ran bad =
        run(kBin, {"--virtual", "1", "watch", "1", "--download", dir.path(), "--for", "soon"});
    // "soon" is no length of time, and arguments the program cannot use give 2, apart from the 0
    // of a normal end.
    EXPECT_EQ(bad.code, 2) << bad.err;
}

TEST(ServeApi, StopsCleanlyOnSigterm) {
    TempDir root;
    auto s = std::make_unique<Served>(kBin, root.path());
    // A viewer and an event stream are open while it stops.
    std::thread viewer([&] { mjpeg_parts(*s, 1, 1000000); });
    std::thread events([&] {
        read_events(
            *s, 0, [](const std::vector<Event>&) { return false; }, 60s);
    });
    // Half a second lets both connections open; without it the server might be stopped before
    // anyone is attached.
    std::this_thread::sleep_for(500ms);
    const auto t0 = Clock::now();
    // This stop also collects the exit code, so the later one in Served's destructor finds no
    // running process and gets the same code back.
    EXPECT_EQ(s->process().stop(SIGTERM, 15s), 0) << s->process().err();
    // The bound is shorter than the 15 seconds stop() allows, so a server that waits for its
    // viewers to leave fails here.
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_NE(s->process().out().find("stopped"), std::string::npos);
    viewer.join();
    events.join();
}

// The OpenAPI document against the server: every route of the server is described and every
// operation described is served, each answering with one of the codes it documents.
TEST(ServeOpenApi, TheDescriptionIsTrue) {
    TempDir root;
    // This file stands behind {path} in the walk below, so the file routes have something real to
    // work on.
    std::filesystem::create_directories(root.path() + "/d");
    std::ofstream(root.path() + "/d/f.jpg") << "x";
    Served s(kBin, root.path(), {"--watch-interval", "30"});
    auto c = s.client();
    auto r = c->Get("/api/v1/openapi.json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const Json doc = Json::parse(r->body);
    EXPECT_EQ(doc["openapi"], "3.1.0");
    std::set<std::string> described;
    for (const auto& [path, item] : doc["paths"].items()) {
        for (const auto& [method, op] : item.items()) {
            std::string m = method;
            // The document writes its methods in lower case and the route table is compared in
            // upper case, so both sets hold entries such as "GET /api/v1/cameras".
            std::transform(m.begin(), m.end(), m.begin(), ::toupper);
            described.insert(m + " " + path);
        }
    }
    std::set<std::string> served;
    for (const usbcam::serve::Route& route : usbcam::serve::routes()) {
        std::string p = route.pattern;
        const size_t star = p.find("*}");
        if (star != std::string::npos) {
            // The route table marks a parameter that spans several segments with a star, which the
            // document does not have: {path*} becomes {path}.
            p.erase(star, 1);
        }
        served.insert(std::string(route.method) + " " + p);
    }
    // Comparing the sets for equality works both ways: a route left out of the document fails, and
    // so does a described one that is not served.
    EXPECT_EQ(described, served);

    // Upload a file so {id} names one.
    auto up = c->Post("/api/v1/firmware?name=fw.bin", firmware("2.0.0", 1000),
                      "application/octet-stream");
    ASSERT_TRUE(up);
    const Json pulled =
        json_of(c->Post("/api/v1/pull", R"({"slots": [1], "count": 1})", "application/json"));
    // The pull makes job 1 for the {id} in the job routes. It must have ended before the walk, or
    // camera 1 would still be busy when the other operations reach it.
    wait_job(*c, pulled["id"].get<uint64_t>());
    for (const auto& [path, item] : doc["paths"].items()) {
        for (const auto& [method, op] : item.items()) {
            std::string url = std::regex_replace(path, std::regex("\\{slot\\}"), "1");
            url = std::regex_replace(url, std::regex("\\{id\\}"), "1");
            url = std::regex_replace(url, std::regex("\\{path\\}"), "d/f.jpg");
            std::string body = "{}";
            if (path.find("/exposure") != std::string::npos) {
                body = R"({"exposure_1": 1, "exposure_2": 2})";
            }
            if (path.find("/clean") != std::string::npos ||
                path.find("/format") != std::string::npos) {
                // Without the confirmation these two would only ever answer 400, and their real
                // work would not be tried.
                body = R"({"confirm": true})";
            }
            // These two answers have no end, so an ordinary GET would not return; only the status
            // and the content type are taken.
            if (path.find("live.mjpeg") != std::string::npos ||
                path.find("/events") != std::string::npos) {
                int status = 0;
                std::string type;
                c->Get(
                    url, httplib::Headers{},
                    [&](const httplib::Response& res) {
                        status = res.status;
                        type = res.get_header_value("Content-Type");
                        return false;  // the head is enough
                    },
                    [](const char*, size_t) { return false; });
                EXPECT_TRUE(op["responses"].contains(std::to_string(status)))
                    << method << " " << path << " gave " << status;
                const Json content = op["responses"]["200"]["content"];
                bool listed = false;
                for (const auto& [t, v] : content.items()) {
                    // The documented type need only be the beginning of the header, because the
                    // header may go on with parameters after it.
                    listed = listed || type.rfind(t, 0) == 0;
                }
                EXPECT_TRUE(listed) << path << " " << type;
                continue;
            }
            // The firmware upload is the one POST that needs a file and a name in the query; every
            // other POST gets the JSON body chosen above.
            httplib::Result got = method == "get"      ? c->Get(url)
                                  : method == "put"    ? c->Put(url, body, "application/json")
                                  : method == "delete" ? c->Delete(url)
                                  : path == "/api/v1/firmware"
                                      ? c->Post(url + "?name=fw2.bin", firmware("2.0.1", 10),
                                                "application/octet-stream")
                                      : c->Post(url, body, "application/json");
            ASSERT_TRUE(got) << method << " " << path;
            const std::string code = std::to_string(got->status);
            // Any documented code will do, not just a 200, because the operations affect each
            // other. Methods come in alphabetical order, so the file is deleted before it is asked
            // for, and a 404 is then the right answer.
            EXPECT_TRUE(op["responses"].contains(code))
                << method << " " << path << " gave " << code << ": " << got->body;
            const Json resp = op["responses"].value(code, Json::object());
            if (!resp.contains("content") || !resp["content"].contains("application/json") ||
                !resp["content"]["application/json"].contains("schema")) {
                continue;
            }
            Json schema = resp["content"]["application/json"]["schema"];
            if (schema.contains("$ref")) {
                const std::string ref = schema["$ref"];
                // Only the last part of the reference is used: "#/components/schemas/Name" gives
                // "Name". One step is followed, so the schema found there must hold its own list
                // of required keys.
                schema = doc["components"]["schemas"][ref.substr(ref.rfind('/') + 1)];
            }
            const Json j = json_of(got);
            // Only the presence of the required keys is checked, not their types; a schema without
            // such a list passes with nothing to check.
            for (const Json& key : schema.value("required", Json::array())) {
                EXPECT_TRUE(j.contains(key.get<std::string>()))
                    << method << " " << path << " lacks " << key << ": " << got->body;
            }
        }
    }
    // Every error answer is of the documented Error shape (the walk above met 4xx too).
    const Json error = doc["components"]["schemas"]["Error"];
    EXPECT_EQ(error["required"], Json::array({"error"}));
}

}  // namespace
