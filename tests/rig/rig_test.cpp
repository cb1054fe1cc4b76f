// usbcam agent and usbcam rig as a user runs them: agents with virtual cameras and the controller
// as their own processes, against a real mosquitto on loopback that checks passwords and an ACL
// (each agent publishes only under its own host, only the controller's user sends commands).
// The faults hunted: an image that does not arrive whole or arrives with other bytes, a .part
// file left behind, a re-run that fetches again what is there, a command run twice, a forged or
// malformed command obeyed, a login or topic the broker should refuse, a dead agent shown online.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <nlohmann/json.hpp>
#include <thread>

#include "mqtt_link.h"
#include "mqtt_rig.h"
#include "usb_cam.h"
#include "rig/broker.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const char* const kRig = "booth";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A program run to its end within a bound: exit code, stdout, stderr.
struct Ran {
    int code = -1;
    std::string out, err;
};

// env: NAME=VALUE added to the test's environment; in: a file (a terminal) for its stdin.
pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            const std::vector<std::string>& env = {}, const std::string& in = "") {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
        envp.push_back(*e);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Waits at most `seconds` for pid; kills it after that. The exit code, 128 + signal if killed.
int reap(pid_t pid, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Rig : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/usbcam-rig-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Run as root, mosquitto drops to its own user before it reads the password file.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        // Users and passwords for the broker (mosquitto_passwd writes the hashes).
        for (const auto& [user, pw] : users_) {
            std::ofstream(dir_ + "/" + user + ".pw") << pw << "\n";
            const std::string cmd = "mosquitto_passwd -b " + (first_ ? std::string("-c ") : "") +
                                    dir_ + "/passwd " + user + " " + pw;
            first_ = false;
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
        std::ofstream(dir_ + "/acl") << "user ctl\n"
                                        "topic write usbcam/+/cmd\n"
                                        "topic read usbcam/#\n"
                                        "pattern write usbcam/+/%u/#\n"
                                        "pattern read usbcam/+/cmd\n";
        if (tls_) {
            make_certificates();
        }
        broker_ = std::make_unique<rig_test::Broker>("allow_anonymous false\npassword_file " +
                                                     dir_ + "/passwd\nacl_file " + dir_ + "/acl\n" +
                                                     extra_broker_);
    }
    void TearDown() override {
        for (pid_t pid : agents_) {
            kill(pid, SIGTERM);
            reap(pid, 5);
        }
        broker_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::vector<std::string> broker_args(const std::string& user) {
        std::vector<std::string> a = {
            "--broker", url(), "--rig",           kRig,
            "--user",   user,  "--password-file", dir_ + "/" + user + ".pw"};
        if (tls_) {
            a.push_back("--tls-ca");
            a.push_back(ca_);
        }
        return a;
    }
    std::string url() const {
        return tls_ ? "mqtts://127.0.0.1:" + std::to_string(tls_port_) : broker_->url();
    }

    // A CA of the test's own, and the broker's certificate for 127.0.0.1 signed by it; a second
    // CA that signed nothing the broker holds. The TLS listener is added beside the plain one.
    void make_certificates() {
        auto run = [](const std::string& cmd) {
            ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
        };
        const std::string d = dir_ + "/";
        for (const char* ca : {"ca", "other-ca"}) {
            run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + std::string(ca) +
                " -keyout " + d + ca + ".key -out " + d + ca + ".crt");
        }
        run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d +
            "server.key -out " + d + "server.csr");
        std::ofstream(d + "san.ext") << "subjectAltName=IP:127.0.0.1\n";
        run("openssl x509 -req -days 2 -in " + d + "server.csr -CA " + d + "ca.crt -CAkey " + d +
            "ca.key -CAcreateserial -extfile " + d + "san.ext -out " + d + "server.crt");
        fs::permissions(d + "server.key", fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
        tls_port_ = rig_test::free_loopback_port();
        ca_ = d + "ca.crt";
        extra_broker_ += "listener " + std::to_string(tls_port_) + " 127.0.0.1\ncafile " + d +
                         "ca.crt\ncertfile " + d + "server.crt\nkeyfile " + d + "server.key\n";
    }

    // An agent with `cameras` virtual cameras, ready once its state is retained online.
    // front: options of the program before `agent` (--virtual-dir); env: its environment's
    // additions (the virtual link rate).
    pid_t agent(const std::string& host, int cameras, const std::vector<std::string>& front = {},
                const std::vector<std::string>& env = {}) {
        std::vector<std::string> program = {USBCAM_BIN, "--virtual", std::to_string(cameras)};
        program.insert(program.end(), front.begin(), front.end());
        return agent_of(program, host, env);
    }
    // An agent run by `program` (the program and its options before `agent`).
    pid_t agent_of(const std::vector<std::string>& program, const std::string& host,
                   const std::vector<std::string>& env = {}) {
        std::vector<std::string> args = program;
        for (const std::string& a : {std::string("agent"), std::string("--id"), host,
                                     std::string("--root"), dir_ + "/" + host})
            args.push_back(a);
        for (auto& a : broker_args(host))
            args.push_back(a);
        const pid_t pid = spawn(args, dir_ + "/" + host + ".out", dir_ + "/" + host + ".err", env);
        agents_.push_back(pid);
        for (int i = 0; i < 500; ++i) {
            if (slurp(dir_ + "/" + host + ".out").find("agent " + host) != std::string::npos)
                return pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << host << " did not start: " << slurp(dir_ + "/" + host + ".err");
        return pid;
    }

    Ran rig(std::vector<std::string> sub, const std::string& user = "ctl") {
        return rig_end(rig_start(std::move(sub), user));
    }
    // The controller started, to be waited for with rig_end while the test does something.
    // in: its stdin (a terminal); json: --json.
    pid_t rig_start(std::vector<std::string> sub, const std::string& user = "ctl",
                    const std::string& in = "", bool json = true) {
        std::vector<std::string> args = {USBCAM_BIN};
        if (json)
            args.push_back("--json");
        args.push_back("rig");
        args.push_back(sub[0]);
        for (auto& a : broker_args(user))
            args.push_back(a);
        args.insert(args.end(), sub.begin() + 1, sub.end());
        return spawn(args, dir_ + "/rig.out", dir_ + "/rig.err", {}, in);
    }
    Ran rig_end(pid_t pid) {
        Ran r;
        r.code = reap(pid, 60);
        r.out = slurp(dir_ + "/rig.out");
        r.err = slurp(dir_ + "/rig.err");
        return r;
    }
    // Stops one agent the test started (SIGTERM, or SIGKILL to kill it).
    void stop_agent(pid_t pid, int sig = SIGTERM) {
        kill(pid, sig);
        reap(pid, 5);
        agents_.erase(std::remove(agents_.begin(), agents_.end(), pid), agents_.end());
    }

    std::map<std::string, std::string> versions();
    std::unique_ptr<usbcam::MqttLink> watcher(struct Watch& w);

    static Json doc(const Ran& r) {
        Json j = Json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
        return j;
    }

    // A link of the test's own as `user`, for forging and watching messages.
    std::unique_ptr<usbcam::MqttLink> link(const std::string& user) {
        usbcam::MqttOptions o;
        o.broker = *usbcam::parse_broker(broker_->url());
        o.client_id = "test-" + user + "-" + std::to_string(++links_);
        o.user = user;
        o.password = users_.at(user);
        auto l = std::make_unique<usbcam::MqttLink>(o);
        return l;
    }

    std::map<std::string, std::string> users_ = {
        {"ctl", "ctl-secret"}, {"h1", "h1-secret"}, {"h2", "h2-secret"}};
    std::string extra_broker_;
    bool tls_ = false;
    int tls_port_ = 0;
    std::string ca_;
    std::string dir_;
    bool first_ = true;
    int links_ = 0;
    std::unique_ptr<rig_test::Broker> broker_;
    std::vector<pid_t> agents_;
};

// Every file under dir (relative path -> bytes), and whether a .part is among them.
std::map<std::string, std::string> files_under(const std::string& dir, bool& part) {
    std::map<std::string, std::string> out;
    part = false;
    if (!fs::exists(dir))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file())
            continue;
        const std::string rel = e.path().string().substr(dir.size() + 1);
        part = part || rel.find(".part") != std::string::npos;
        out[rel] = slurp(e.path().string());
    }
    return out;
}

// Whether a .part file is anywhere under dir (nothing read).
bool has_part(const std::string& dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().string().find(".part") != std::string::npos)
            return true;
    return false;
}

std::string random_bytes(std::mt19937& random, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 4) {
        const uint32_t v = random();
        std::memcpy(&s[i], &v, std::min<size_t>(4, n - i));
    }
    return s;
}

TEST_F(Rig, CapturesEveryCameraAndBringsEachImageHomeOnce) {
    agent("h1", 5);
    agent("h2", 3);

    Ran st = rig({"status"});
    ASSERT_EQ(st.code, 0) << st.err;
    Json s = doc(st);
    ASSERT_EQ(s["hosts"].size(), 2u);
    size_t cams = 0;
    for (const auto& h : s["hosts"]) {
        EXPECT_EQ(h["state"], "online");
        EXPECT_TRUE(h.contains("clock_offset_ms"));
        cams += h["cameras"].size();
    }
    EXPECT_EQ(cams, 8u);

    const std::string home = dir_ + "/home";
    Ran cap = rig({"capture", "--download", "--collect", home});
    ASSERT_EQ(cap.code, 0) << cap.err;
    Json c = doc(cap);
    EXPECT_EQ(c["fired"], 8);
    EXPECT_EQ(c["missed"], 0);
    EXPECT_GE(c["spread_ms"].get<double>(), 0.0);
    // Each camera's offset runs from the instant to its own request's completion (the cameras
    // were armed before it, so none is negative), its fire moment is the instant plus it, and the
    // host's lateness is its earliest camera's.
    for (const auto& h : c["hosts"]) {
        const Json& r = h["reply"];
        const int64_t at = r["at_us"].get<int64_t>();
        EXPECT_GT(at, 0);
        int64_t first = -1;
        for (const auto& cam : r["cameras"]) {
            ASSERT_TRUE(cam.contains("offset_us")) << h["host"].get<std::string>();
            const int64_t off = cam["offset_us"].get<int64_t>();
            EXPECT_GE(off, 0) << h["host"].get<std::string>();
            EXPECT_EQ(cam["fired_us"].get<int64_t>(), at + off);
            first = first < 0 ? off : std::min(first, off);
        }
        EXPECT_EQ(r["late_us"].get<int64_t>(), first) << h["host"].get<std::string>();
    }
    EXPECT_EQ(c["collected"]["fetched"], 8);
    // What arrived is byte for byte what each agent saved, and nothing half-written is anywhere.
    for (const char* h : {"h1", "h2"}) {
        bool part_home = false, part_agent = false;
        auto got = files_under(home + "/" + h, part_home);
        auto saved = files_under(dir_ + "/" + h, part_agent);
        EXPECT_FALSE(part_home || part_agent);
        EXPECT_EQ(got.size(), std::string(h) == "h1" ? 5u : 3u);
        EXPECT_EQ(got, saved) << h;
    }

    // A re-run fetches only what is missing.
    Ran again = rig({"collect", home});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(doc(again)["collected"]["fetched"], 0);
    EXPECT_EQ(doc(again)["collected"]["present"], 8);
    bool part = false;
    auto h1 = files_under(home + "/h1", part);
    const std::string lost = home + "/h1/" + h1.begin()->first;
    fs::remove(lost);
    std::ofstream(home + "/h2/" + files_under(home + "/h2", part).begin()->first) << "damaged";
    Ran mend = rig({"collect", home});
    ASSERT_EQ(mend.code, 0) << mend.err;
    EXPECT_EQ(doc(mend)["collected"]["fetched"], 2);
    EXPECT_EQ(slurp(lost), h1.begin()->second);

    // A selection fires only the cameras it names.
    Ran some = rig({"capture", "h1:2,4"});
    ASSERT_EQ(some.code, 0) << some.err;
    EXPECT_EQ(doc(some)["fired"], 2);
}

TEST_F(Rig, ADeadAgentIsShownOfflineThroughItsLastWill) {
    const pid_t p1 = agent("h1", 2);
    agent("h2", 1);
    kill(p1, SIGKILL);
    reap(p1, 5);
    agents_.erase(agents_.begin());
    // The broker notices the lost connection at once (the socket closed) and publishes the will.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Ran st = rig({"status"});
    ASSERT_EQ(st.code, 0) << st.err;
    std::map<std::string, std::string> state;
    const Json s = doc(st);
    for (const auto& h : s["hosts"])
        state[h["host"].get<std::string>()] = h["state"].get<std::string>();
    EXPECT_EQ(state["h1"], "offline");
    EXPECT_EQ(state["h2"], "online");
    // A capture of the dead host's cameras says which host is missing, and fires the rest.
    Ran cap = rig({"capture", "h1", "h2"});
    EXPECT_EQ(cap.code, 1);
    EXPECT_NE(cap.err.find("h1: not online"), std::string::npos) << cap.err;
    EXPECT_EQ(doc(cap)["fired"], 1);
}

// A broker that restarts loses its retained messages (no store): the agents reconnect by
// themselves, say again that they are online and what cameras they hold, and the rig fires.
TEST_F(Rig, AgentsComeBackAfterTheBrokerRestarts) {
    agent("h1", 2);
    agent("h2", 3);
    broker_->restart();
    int cameras = 0;
    for (int i = 0; i < 40 && cameras != 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Ran st = rig({"status", "--timeout", "2"});
        if (st.code != 0)
            continue;
        cameras = 0;
        const Json s = doc(st);
        for (const auto& h : s["hosts"])
            if (h["state"] == "online")
                cameras += static_cast<int>(h["cameras"].size());
    }
    ASSERT_EQ(cameras, 5) << "the agents did not come back within 20 s";
    Ran cap = rig({"capture"});
    ASSERT_EQ(cap.code, 0) << cap.err;
    EXPECT_EQ(doc(cap)["fired"], 5);
}

// The faults hunted: a chunk request lost with the broker never asked again (the run hangs or
// misses images), a late answer to a request asked again taken as the answer to another place
// of the file, a file renamed into place with a hole in it, a .part left behind, an exit code
// that hides what did not arrive.
TEST_F(Rig, ACollectionUnderWayOutlivesABrokerRestartOrSaysWhatDidNotArrive) {
    // Images of some MB in each agent's root: many chunks each, so the broker goes away with
    // requests of several files in flight.
    std::mt19937 random(29);
    std::map<std::string, std::string> want;  // "host/path" -> bytes
    for (const char* host : {"h1", "h2"}) {
        fs::create_directories(dir_ + "/" + host + "/slot1");
        for (int i = 1; i <= 3; ++i) {
            const std::string bytes = random_bytes(random, 6 * 1024 * 1024 + 1000 * i);
            const std::string rel = "slot1/IMG_" + std::to_string(i) + ".JPG";
            std::ofstream(dir_ + "/" + host + "/" + rel, std::ios::binary) << bytes;
            want[std::string(host) + "/" + rel] = bytes;
        }
    }
    agent("h1", 1);
    agent("h2", 1);
    struct Case {
        const char* what;
        const char* timeout;
        double away_s;  // the broker is stopped this long (0: a restart, at once)
        int code;
    };
    const Case cases[] = {
        {"restarted: every image arrives, what was lost asked again", "5", 0, 0},
        {"gone past the controller's patience: what did not arrive is named", "0.5", 4.5, 1},
    };
    for (const Case& k : cases) {
        const std::string home = dir_ + std::string("/home-") + k.timeout;
        const pid_t pid = rig_start({"collect", home, "--timeout", k.timeout});
        // The moment the first chunk is in a file: the run is under way.
        bool part = false;
        for (int i = 0; i < 2000 && !(part = has_part(home)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(part) << k.what << ": no image was on its way";
        if (k.away_s == 0) {
            broker_->restart();
        } else {
            broker_->stop();
            std::this_thread::sleep_for(std::chrono::duration<double>(k.away_s));
            broker_->start();
        }
        const Ran r = rig_end(pid);
        EXPECT_EQ(r.code, k.code) << k.what << "\n" << r.err;
        const Json c = doc(r)["collected"];
        bool left = false;
        const auto got = files_under(home, left);
        EXPECT_FALSE(left) << k.what << ": a .part file was left";
        // Whatever is in place is the image whole.
        for (const auto& [rel, bytes] : got)
            EXPECT_TRUE(want.count(rel) && want.at(rel) == bytes) << k.what << ": " << rel;
        EXPECT_EQ(c["fetched"].get<size_t>(), got.size()) << k.what;
        if (k.code == 0) {
            EXPECT_EQ(got.size(), want.size()) << k.what;
            EXPECT_GT(c["asked_again"].get<int>(), 0) << k.what << ": the restart came too late";
        } else {
            EXPECT_GT(c["missed"].get<int>(), 0) << k.what;
            EXPECT_EQ(c["fetched"].get<size_t>() + c["missed"].get<size_t>(), want.size());
            // Each image that did not come is named on standard error with why.
            for (const auto& f : c["files"]) {
                if (f["status"] != "missed")
                    continue;
                const std::string line = f["host"].get<std::string>() + ": " +
                                         f["path"].get<std::string>() +
                                         " not collected: the controller was off the broker";
                EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
            }
        }
    }
}

// A capture whose agents are still downloading when the broker restarts: their answers were on
// their way or not yet sent. The faults hunted: a reply lost with the broker taken for a host
// that did not answer, a capture sent again (a camera fired twice), an image missed.
TEST_F(Rig, ACaptureWithItsDownloadOutlivesABrokerRestart) {
    // Pictures of 1 MiB over each camera's link of 2 MB/s: an agent takes about half a second a
    // camera, so the broker goes while the capture's answers are still to come.
    // Each camera has a folder of its own: a camera's capture writes its picture there.
    std::mt19937 random(29);
    for (const char* host : {"h1", "h2"}) {
        for (int k = 1; k <= 2; ++k) {
            const std::string folder = dir_ + "/pictures-" + host + "/" + std::to_string(k);
            fs::create_directories(folder);
            std::string bytes = random_bytes(random, 1 << 20);
            bytes[0] = '\xff';
            bytes[1] = '\xd8';
            std::ofstream(folder + "/PICTURE.JPG", std::ios::binary) << bytes << "\xff\xd9";
        }
    }
    setenv("USB_CAM_VIRTUAL_LINK_MBPS", "2", 1);
    agent("h1", 2, {"--virtual-dir", dir_ + "/pictures-h1"});
    agent("h2", 2, {"--virtual-dir", dir_ + "/pictures-h2"});
    unsetenv("USB_CAM_VIRTUAL_LINK_MBPS");
    const std::string home = dir_ + "/home";
    const pid_t pid = rig_start({"capture", "--download", "--collect", home});
    // The first new image saved on an agent: the capture fired, its answers are to come.
    bool saved = false;
    for (int i = 0; i < 2000 && !saved; ++i) {
        bool part = false;
        saved = !files_under(dir_ + "/h1/slot1", part).empty();
        if (!saved)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(saved) << "no image was saved on h1";
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the capture ended before the restart";
    broker_->restart();
    const Ran r = rig_end(pid);
    ASSERT_EQ(r.code, 0) << r.err;
    const Json j = doc(r);
    EXPECT_EQ(j["fired"], 4);
    EXPECT_EQ(j["collected"]["missed"], 0);
    EXPECT_GT(j["collected"]["fetched"].get<int>(), 0);
    // Each agent's images came home as they are there, and none is half-written.
    bool part = false;
    for (const char* host : {"h1", "h2"}) {
        const auto there = files_under(dir_ + "/" + host, part);
        const auto here = files_under(home + "/" + host, part);
        EXPECT_EQ(here, there) << host;
    }
    EXPECT_FALSE(part);
    // Fired once: one capture's worth of images on each camera (the picture and the new one).
    Ran st = rig({"status"});
    const Json s = doc(st);
    for (const auto& h : s["hosts"])
        for (const auto& c : h["cameras"])
            EXPECT_EQ(c["images"], 2) << h["host"] << " slot " << c["slot"];
}

// What a test link saw on the rig's topics.
struct Watch {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> got;
    void attach(usbcam::MqttLink& l) {
        l.on_message([this](const std::string& t, const std::string& p) {
            std::lock_guard<std::mutex> lock(m);
            got.emplace_back(t, p);
            cv.notify_all();
        });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m);
        got.clear();
    }
    size_t count(const std::string& topic, const std::string& part, int wait_ms) {
        std::unique_lock<std::mutex> lock(m);
        size_t n = 0;
        cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
            n = 0;
            for (auto& [t, p] : got)
                if (t == topic && p.find(part) != std::string::npos)
                    ++n;
            return false;  // the whole wait: a second copy must have its chance to arrive
        });
        return n;
    }
    // The first payload on `topic` within the wait ("" when none came).
    std::string first(const std::string& topic, int wait_ms) {
        std::unique_lock<std::mutex> lock(m);
        std::string p;
        cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
            for (auto& [t, payload] : got)
                if (t == topic) {
                    p = payload;
                    return true;
                }
            return false;
        });
        return p;
    }
    // The link's subscription may reach the broker a moment after its connection: a ping
    // answered on `reply_prefix` + its id shows it is in place.
    bool ready(usbcam::MqttLink& l, const std::string& reply_prefix) {
        for (int i = 0; i < 20; ++i) {
            const std::string id = "probe" + std::to_string(i);
            l.publish("usbcam/booth/cmd", R"({"v":1,"op":"ping","id":")" + id + "\"}");
            if (!first(reply_prefix + id, 250).empty())
                return true;
        }
        return false;
    }
};

// A link of the controller's user that sees everything h1 publishes, its subscription in place;
// null when it could not be made ready.
std::unique_ptr<usbcam::MqttLink> Rig::watcher(Watch& w) {
    auto l = link("ctl");
    w.attach(*l);
    l->subscribe("usbcam/booth/h1/#");
    l->start();
    if (!l->wait_connected(5000) || !w.ready(*l, "usbcam/booth/h1/reply/")) {
        ADD_FAILURE() << "the watching link did not get ready";
        return nullptr;
    }
    return l;
}

TEST_F(Rig, OnlyTheControllersWellFormedCommandsRunAndEachOnce) {
    agent("h1", 1);
    Watch w;
    auto watch = watcher(w);
    ASSERT_TRUE(watch);
    auto forger = link("h2");
    forger->start();
    ASSERT_TRUE(forger->wait_connected(5000));

    const std::string ping = R"({"v":1,"id":"p1","op":"ping"})";
    // An agent's user may not send commands: the broker drops it, the agent never sees it.
    forger->publish("usbcam/booth/cmd", R"({"v":1,"id":"forged","op":"ping"})");
    EXPECT_EQ(w.count("usbcam/booth/h1/reply/forged", "", 800), 0u);
    // Nor publish under another host: h2 cannot speak for h1.
    forger->publish("usbcam/booth/h1/state", R"({"v":1,"host":"h1","state":"forged"})", true);
    EXPECT_EQ(w.count("usbcam/booth/h1/state", "forged", 500), 0u);

    // The controller's command delivered twice runs once; the second is announced as a duplicate.
    watch->publish("usbcam/booth/cmd", ping);
    watch->publish("usbcam/booth/cmd", ping);
    EXPECT_EQ(w.count("usbcam/booth/h1/reply/p1", "\"ping\"", 1000), 1u);
    EXPECT_EQ(w.count("usbcam/booth/h1/events", "\"duplicate\"", 10), 1u);

    // Malformed commands are refused and said so in the events.
    struct Case {
        const char* payload;
        const char* why;
    };
    for (const Case& k :
         {Case{"not json", "not a JSON object"},
          Case{R"({"v":2,"id":"x","op":"ping"})", "not version 1"},
          Case{R"({"v":1,"op":"ping"})", "no usable id or op"},
          Case{R"({"v":1,"id":"a/b","op":"ping"})", "no usable id or op"},
          Case{R"({"v":1,"id":"u1","op":"explode"})", "unknown op"},
          Case{R"({"v":1,"id":"f1","op":"fetch","path":"../h2.pw"})", "outside the root"},
          Case{R"({"v":1,"id":"q1","op":"pull","count":"many"})", "pull: count: not a number"},
          Case{R"({"v":1,"id":"q2","op":"pull","as":"raw"})", "pull: as: 'raw' is not"},
          Case{R"({"v":1,"id":"q3","op":"clean","image":0})", "clean: image: not a number"}}) {
        w.clear();
        watch->publish("usbcam/booth/cmd", k.payload);
        EXPECT_EQ(w.count("usbcam/booth/h1/events", k.why, 600), 1u) << k.payload;
    }
    watch->stop();
    forger->stop();
}

// `again` is how the controller asks for an answer lost with the broker. The faults hunted: the
// command run a second time instead of its answer given again (a camera fired twice), no word
// for a command that never came, and that command run when it turns up after all.
TEST_F(Rig, AnAnswerAskedForAgainIsGivenAgainAndNothingRunsTwice) {
    agent("h1", 1);
    auto images = [&] {
        Ran st = rig({"status"});
        return doc(st)["hosts"][0]["cameras"][0]["images"].get<int>();
    };
    const int before = images();
    Watch w;
    auto ctl = watcher(w);
    ASSERT_TRUE(ctl);
    auto capture = [](const std::string& id) {
        return Json{{"v", 1}, {"id", id}, {"op", "capture"}}.dump();
    };
    // A capture whose answer the controller did not get: asked again, the same answer comes.
    ctl->publish("usbcam/booth/cmd", capture("cap1"));
    const std::string first = w.first("usbcam/booth/h1/reply/cap1", 5000);
    ASSERT_NE(first, "");
    w.clear();
    ctl->publish("usbcam/booth/cmd", R"({"v":1,"id":"a1","op":"again","of":"cap1"})");
    EXPECT_EQ(w.first("usbcam/booth/h1/reply/cap1", 5000), first);
    // Asked for the answer to a command that never came: said so, and that command is not run
    // should it arrive later.
    w.clear();
    ctl->publish("usbcam/booth/cmd", R"({"v":1,"id":"a2","op":"again","of":"cap2"})");
    EXPECT_NE(w.first("usbcam/booth/h1/reply/cap2", 5000).find("did not reach this agent"),
              std::string::npos);
    w.clear();
    ctl->publish("usbcam/booth/cmd", capture("cap2"));
    EXPECT_EQ(w.count("usbcam/booth/h1/events", "\"duplicate\"", 1000), 1u);
    EXPECT_EQ(w.count("usbcam/booth/h1/reply/cap2", "", 10), 0u);
    ctl->stop();
    // One capture fired in all.
    EXPECT_EQ(images(), before + 1);
}

TEST_F(Rig, AWrongPasswordIsRefused) {
    std::ofstream(dir_ + "/ctl.pw") << "not-the-password\n";
    Ran st = rig({"status", "--timeout", "2"});
    EXPECT_EQ(st.code, 1);
    EXPECT_NE(st.err.find("did not take the controller"), std::string::npos) << st.err;
}

// The broker's options go before the subcommand, as in "usbcam rig --broker ... --rig NAME
// status", or after it; without them the controller says which is missing and reaches no broker.
TEST_F(Rig, TheBrokersOptionsGoBeforeOrAfterTheSubcommand) {
    agent("h1", 2);
    struct Case {
        const char* name;
        bool before;       // the broker's options before "status" (else after)
        bool drop_broker;  // --broker left out
        bool drop_rig;     // --rig left out
        int code;
        const char* says;  // on standard error
    };
    const Case cases[] = {
        {"before", true, false, false, 0, ""},
        {"after", false, false, false, 0, ""},
        {"no broker", true, true, false, 2, "--broker is required"},
        {"no rig", false, false, true, 2, "--rig is required"},
    };
    for (const Case& k : cases) {
        std::vector<std::string> opts;
        const std::vector<std::string> all = broker_args("ctl");
        for (size_t i = 0; i < all.size(); ++i) {
            const bool drop =
                (k.drop_broker && all[i] == "--broker") || (k.drop_rig && all[i] == "--rig");
            if (drop) {
                ++i;  // and its value
                continue;
            }
            opts.push_back(all[i]);
        }
        std::vector<std::string> args = {USBCAM_BIN, "--json", "rig"};
        if (k.before)
            args.insert(args.end(), opts.begin(), opts.end());
        args.push_back("status");
        if (!k.before)
            args.insert(args.end(), opts.begin(), opts.end());
        Ran r = rig_end(spawn(args, dir_ + "/rig.out", dir_ + "/rig.err", {}, ""));
        EXPECT_EQ(r.code, k.code) << k.name << ": " << r.err;
        EXPECT_NE(r.err.find(k.says), std::string::npos) << k.name << ": " << r.err;
        if (k.code == 0) {
            const Json j = doc(r);
            ASSERT_TRUE(j.contains("hosts")) << k.name << ": " << r.out;
            EXPECT_EQ(j["hosts"].size(), 1u) << k.name << ": " << r.out;
        }
    }
}

// A firmware file as the cameras take it: function number, model and version in its header.
void write_firmware(const std::string& path, const std::string& model, const std::string& version) {
    std::vector<char> f(40000, 0);
    f[16] = 1;  // function number 1, little-endian
    std::copy(model.begin(), model.end(), f.begin() + 20);
    std::copy(version.begin(), version.end(), f.begin() + 84);
    for (size_t i = USB_CAM_FW_HEADER_SIZE; i < f.size(); ++i)
        f[i] = static_cast<char>(i * 7);
    std::ofstream(path, std::ios::binary).write(f.data(), static_cast<std::streamsize>(f.size()));
}

TEST_F(Rig, UpgradeCheckOnlyGivesEachCamerasVerdictAndPushesNothing) {
    agent("h1", 3);  // versions 2.1.0, 2.2.0, 2.1.3
    agent("h2", 1);  // 2.1.0
    const std::string fw = dir_ + "/fw.bin";
    write_firmware(fw, "UCAM-S200", "2.1.3");
    Ran up = rig({"upgrade", fw, "--check-only"});
    ASSERT_EQ(up.code, 0) << up.err;
    const Json j = doc(up);
    EXPECT_EQ(j["verdicts"], 4);
    std::map<std::string, std::string> verdict;
    for (const auto& h : j["hosts"])
        for (const auto& c : h["cameras"])
            verdict[h["host"].get<std::string>() + ":" + std::to_string(c["slot"].get<int>())] =
                c["verdict"].get<std::string>();
    const std::map<std::string, std::string> want = {
        {"h1:1", "upgrade"}, {"h1:2", "downgrade"}, {"h1:3", "none"}, {"h2:1", "upgrade"}};
    EXPECT_EQ(verdict, want);
    // Nothing was pushed: the versions are those of before.
    Ran st = rig({"status"});
    EXPECT_NE(st.out.find("\"2.1.0\""), std::string::npos);
}

// Every camera's version as `rig status` reports it: "host:slot" -> version.
std::map<std::string, std::string> Rig::versions() {
    Ran st = rig({"status"});
    EXPECT_EQ(st.code, 0) << st.err;
    std::map<std::string, std::string> v;
    const Json j = doc(st);
    for (const auto& h : j["hosts"])
        for (const auto& c : h["cameras"])
            v[h["host"].get<std::string>() + ":" + std::to_string(c["slot"].get<int>())] =
                c.value("version", std::string("?"));
    return v;
}

// The faults hunted: a camera given a file it is no upgrade for (older, the same, another
// model) without --force, a push to a camera that did not take it, a refusal of one camera
// named reported as success, a file that is not firmware sent at all.
TEST_F(Rig, UpgradePushesToEachCameraItIsAnUpgradeForAsLocally) {
    agent("h1", 3);  // versions 2.1.0, 2.2.0, 2.1.3
    agent("h2", 1);  // 2.1.0
    const std::string fw = dir_ + "/fw.bin";
    const std::string other = dir_ + "/other.bin";
    const std::string jpeg = dir_ + "/photo.bin";
    write_firmware(fw, "UCAM-S200", "2.1.3");
    write_firmware(other, "UCAM-X900", "9.0.0");
    std::ofstream(jpeg, std::ios::binary) << "\xff\xd8\xff\xe0 not firmware";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
        std::string err;  // a part of standard error ("" for none)
        std::map<std::string, std::string> after;
    };
    const std::map<std::string, std::string> before = {
        {"h1:1", "2.1.0"}, {"h1:2", "2.2.0"}, {"h1:3", "2.1.3"}, {"h2:1", "2.1.0"}};
    // Each case runs on the versions the one before left.
    const Case cases[] = {
        {"another model's file, every camera: each one skipped", {other}, 0, "", before},
        {"another model's file, one camera: refused, no --force offered",
         {other, "h2:1"},
         1,
         "h2: slot 1: not pushed: no upgrade (wrong model: the firmware is for UCAM-X900)\n",
         before},
        {"not a firmware file: refused before anything is sent",
         {jpeg},
         4,
         "is not a firmware file",
         before},
        {"every camera: pushed where newer, the others skipped",
         {fw},
         0,
         "",
         {{"h1:1", "2.1.3"}, {"h1:2", "2.2.0"}, {"h1:3", "2.1.3"}, {"h2:1", "2.1.3"}}},
        {"an older file to one camera: refused, --force offered",
         {fw, "h1:2"},
         1,
         "h1: slot 2: not pushed: downgrade (the firmware is older); --force pushes it anyway",
         {{"h1:1", "2.1.3"}, {"h1:2", "2.2.0"}, {"h1:3", "2.1.3"}, {"h2:1", "2.1.3"}}},
        {"--force: the older file pushed to the camera named only",
         {fw, "h1:2", "--force"},
         0,
         "",
         {{"h1:1", "2.1.3"}, {"h1:2", "2.1.3"}, {"h1:3", "2.1.3"}, {"h2:1", "2.1.3"}}},
    };
    EXPECT_EQ(versions(), before);
    for (const Case& k : cases) {
        std::vector<std::string> args = {"upgrade"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        Ran up = rig(args);
        EXPECT_EQ(up.code, k.code) << k.what << "\n" << up.err;
        if (!k.err.empty())
            EXPECT_NE(up.err.find(k.err), std::string::npos) << k.what << "\n" << up.err;
        else
            EXPECT_EQ(up.err, "") << k.what;
        EXPECT_EQ(versions(), k.after) << k.what;
    }
    // Each camera's entry says what it came to; the totals add up.
    Ran again = rig({"upgrade", fw, "--force", "h1"});
    ASSERT_EQ(again.code, 0) << again.err;
    const Json j = doc(again);
    EXPECT_EQ(j["pushed"], 3);
    EXPECT_EQ(j["firmware"]["sha256"].get<std::string>().size(), 64u);
    for (const auto& c : j["hosts"][0]["cameras"]) {
        EXPECT_EQ(c["pushed"], true) << c.dump();
        EXPECT_EQ(c["version_after"], "2.1.3") << c.dump();
    }
}

// A firmware file that does not reach an agent whole and unchanged is never pushed: the test
// plays the controller (its user, the documented payloads) and sends the chunks itself.
TEST_F(Rig, AFirmwareFileThatDidNotArriveWholePushesNothing) {
    agent("h1", 1);  // 2.1.0: the file below is an upgrade for it
    const std::string fw = dir_ + "/fw.bin";
    write_firmware(fw, "UCAM-S200", "2.1.3");
    const std::string bytes = slurp(fw);
    const size_t half = bytes.size() / 2;
    const std::string sha =
        usbcam::rig::hex_sha256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    Watch w;
    auto ctl = watcher(w);
    ASSERT_TRUE(ctl);
    auto chunk = [&](const std::string& xfer, int index, const std::string& data) {
        Json c = {{"v", 1},
                  {"id", xfer + "-" + std::to_string(index)},
                  {"op", "firmware"},
                  {"xfer", xfer},
                  {"file", "fw.bin"},
                  {"size", bytes.size()},
                  {"chunks", 2},
                  {"index", index},
                  {"offset", index == 0 ? 0 : half}};
        c["data"] =
            usbcam::rig::base64(reinterpret_cast<const unsigned char*>(data.data()), data.size());
        ctl->publish("usbcam/booth/cmd", c.dump());
    };
    std::string damaged = bytes.substr(half);
    damaged[100] ^= 1;
    struct Case {
        const char* xfer;
        std::vector<std::pair<int, std::string>> chunks;
        const char* why;
    };
    const Case cases[] = {
        {"t1", {{0, bytes.substr(0, half)}, {1, damaged}}, "damaged (its SHA-256 is not"},
        {"t2", {{0, bytes.substr(0, half)}}, "incomplete (1 of 2 chunks)"},
        {"t3", {{0, bytes.substr(0, half)}, {1, bytes.substr(half, 10)}}, "damaged ("},
        {"t4", {}, "no chunk of the firmware file arrived"},
    };
    for (const Case& k : cases) {
        w.clear();
        for (const auto& [i, data] : k.chunks)
            chunk(k.xfer, i, data);
        const std::string id = std::string("u-") + k.xfer;
        ctl->publish("usbcam/booth/cmd", Json{{"v", 1},
                                              {"id", id},
                                              {"op", "upgrade"},
                                              {"xfer", k.xfer},
                                              {"file", "fw.bin"},
                                              {"size", bytes.size()},
                                              {"chunks", 2},
                                              {"sha256", sha}}
                                             .dump());
        const std::string reply = w.first("usbcam/booth/h1/reply/" + id, 5000);
        EXPECT_NE(reply.find(k.why), std::string::npos) << k.xfer << ": " << reply;
        EXPECT_NE(reply.find("nothing pushed"), std::string::npos) << reply;
        EXPECT_EQ(w.count("usbcam/booth/h1/events", "\"push\"", 10), 0u) << k.xfer;
        // Nothing of the file is left in the agent's root.
        EXPECT_FALSE(fs::exists(dir_ + "/h1/.firmware/" + k.xfer)) << k.xfer;
    }
    ctl->stop();
    EXPECT_EQ(versions(), (std::map<std::string, std::string>{{"h1:1", "2.1.0"}}));
    // The same chunks whole: the camera takes the file.
    Ran up = rig({"upgrade", fw});
    EXPECT_EQ(up.code, 0) << up.err;
    EXPECT_EQ(versions(), (std::map<std::string, std::string>{{"h1:1", "2.1.3"}}));
}

// The example script drives the rig with python3-paho-mqtt alone, through the documented topics.
TEST_F(Rig, ThePythonExampleFiresEveryCamera) {
    agent("h1", 3);
    agent("h2", 2);
    const std::string out = dir_ + "/py.out";
    const pid_t pid =
        spawn({"/usr/bin/python3", RIG_CAPTURE_PY, "--broker",
               "127.0.0.1:" + std::to_string(broker_->port()), "--rig", kRig, "--user", "ctl",
               "--password-file", dir_ + "/ctl.pw", "--download", "--json"},
              out, dir_ + "/py.err");
    ASSERT_EQ(reap(pid, 60), 0) << slurp(dir_ + "/py.err");
    const Json j = Json::parse(slurp(out));
    EXPECT_EQ(j["fired"], 5);
    EXPECT_EQ(j["files"].size(), 5u);
    // Each file named is where its agent saved it, whole.
    for (const auto& f : j["files"]) {
        EXPECT_EQ(
            slurp(dir_ + "/" + f["host"].get<std::string>() + "/" + f["path"].get<std::string>())
                .size(),
            f["size"].get<size_t>());
    }
}

class RigOverTls : public Rig {
  protected:
    RigOverTls() { tls_ = true; }
};

TEST_F(RigOverTls, WorksWithTheBrokersCaAndNotWithAnother) {
    agent("h1", 2);
    Ran st = rig({"status"});
    ASSERT_EQ(st.code, 0) << st.err;
    EXPECT_EQ(doc(st)["hosts"][0]["cameras"].size(), 2u);
    Ran cap = rig({"capture", "--download", "--collect", dir_ + "/home"});
    ASSERT_EQ(cap.code, 0) << cap.err;
    EXPECT_EQ(doc(cap)["collected"]["fetched"], 2);
    // A CA that did not sign the broker's certificate: the controller does not get in.
    ca_ = dir_ + "/other-ca.crt";
    Ran other = rig({"status", "--timeout", "2"});
    EXPECT_EQ(other.code, 1);
    EXPECT_NE(other.err.find("did not take the controller"), std::string::npos) << other.err;
}

// --- rig pull, rig clean, rig format -------------------------------------------------------

// w records what `l` receives on `topic` from now on (its subscription given time to settle).
void start_watching(usbcam::MqttLink& l, Watch& w, const std::string& topic) {
    w.attach(l);
    l.subscribe(topic);
    l.start();
    ASSERT_TRUE(l.wait_connected(5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Waits up to `seconds` for `ready`, polling.
bool eventually(double seconds, const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
}

std::string sha_of(const std::string& bytes) {
    return usbcam::rig::hex_sha256(reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size());
}

// Every file a rig pull document names for a host, path -> the SHA-256 its agent announced.
std::map<std::string, std::string> announced(const Json& j, const std::string& host) {
    std::map<std::string, std::string> out;
    for (const auto& h : j["hosts"])
        if (h["host"] == host && h.contains("cameras"))
            for (const auto& c : h["cameras"])
                for (const auto& f : c["files"])
                    if (f.contains("sha256"))
                        out[f["path"].get<std::string>()] = f["sha256"].get<std::string>();
    return out;
}

// The agents save as the local `usbcam pull` saves (the same names and bytes), announce each
// image on their events topic, and the images come home whole; a second pull finds them there.
TEST_F(Rig, PullSavesOnEachAgentAsTheCliPullDoesAndBringsEachImageHome) {
    agent("h1", 3);
    agent("h2", 2);
    auto watch = link("ctl");
    Watch w;
    start_watching(*watch, w, "usbcam/booth/+/events");

    const std::string home = dir_ + "/home";
    Ran first = rig({"pull", "--collect", home});
    ASSERT_EQ(first.code, 0) << first.err;
    const Json j = doc(first);
    EXPECT_EQ(j["pulled"], 15);  // each virtual camera holds three pictures
    EXPECT_EQ(j["skipped"], 0);
    EXPECT_EQ(j["collected"]["fetched"], 15);
    for (const auto& h : j["hosts"]) {
        EXPECT_EQ(h["exit_code"], 0);
        EXPECT_EQ(h["pulled"], h["host"] == "h1" ? 9 : 6);
    }
    // The local pull of the same cameras gives the same files: the agent runs the CLI's pull.
    const std::string local = dir_ + "/local";
    const pid_t p = spawn({USBCAM_BIN, "--virtual", "3", "pull", "all", local}, dir_ + "/l.out",
                          dir_ + "/l.err");
    ASSERT_EQ(reap(p, 30), 0) << slurp(dir_ + "/l.err");
    bool part = false;
    EXPECT_EQ(files_under(dir_ + "/h1", part), files_under(local, part));
    for (const char* h : {"h1", "h2"}) {
        bool part_home = false, part_agent = false;
        const auto got = files_under(home + "/" + h, part_home);
        const auto saved = files_under(dir_ + "/" + h, part_agent);
        EXPECT_FALSE(part_home || part_agent);
        EXPECT_EQ(got, saved) << h;
        // What each agent announced is each file's SHA-256, in the reply and as an event.
        const auto said = announced(j, h);
        ASSERT_EQ(said.size(), saved.size()) << h;
        for (const auto& [path, bytes] : saved) {
            EXPECT_EQ(said.at(path), sha_of(bytes)) << path;
            // (the virtual cameras hold the same three sample pictures: one event per file)
            size_t alike = 0;
            for (const auto& [other, b] : saved)
                alike += b == bytes ? 1 : 0;
            EXPECT_EQ(w.count(std::string("usbcam/booth/") + h + "/events", sha_of(bytes), 0),
                      alike)
                << path;
        }
    }
    EXPECT_EQ(w.count("usbcam/booth/h1/events", "\"op\":\"pull\"", 0), 9u);

    // Again, of one camera: its images are there on the agent and at home; nothing moves.
    Ran again = rig({"pull", "h2:2", "--collect", home});
    ASSERT_EQ(again.code, 0) << again.err;
    const Json a = doc(again);
    EXPECT_EQ(a["pulled"], 0);
    EXPECT_EQ(a["same"], 3);
    EXPECT_EQ(a["collected"]["fetched"], 0);
    EXPECT_EQ(a["collected"]["present"], 3);
    ASSERT_EQ(a["hosts"].size(), 1u);
    ASSERT_EQ(a["hosts"][0]["cameras"].size(), 1u);
    EXPECT_EQ(a["hosts"][0]["cameras"][0]["slot"], 2);
    // A slot that holds no camera is said, and the rest is pulled.
    Ran none = rig({"pull", "h2:1,5"});
    EXPECT_EQ(none.code, 3);
    EXPECT_NE(none.err.find("h2: slot 5: no camera there"), std::string::npos) << none.err;
    EXPECT_EQ(doc(none)["same"], 3);
    watch->stop();
}

// The pull options a rig carries over, each as the CLI's pull does it, on the agent's root. One
// camera (h1:1 of three) unless the row names more; a fresh agent and root for each row.
TEST_F(Rig, PullOptionsDoOnTheAgentsWhatTheyDoLocally) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* plant;  // a file put under the agent's root first ("" none)
        int code;
        std::vector<std::string> files;  // under the agent's root afterwards
        std::map<std::string, int> counts;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"count",
         {"h1:1", "--count", "1"},
         "",
         0,
         {"slot1/100IMAGE/PIC_0001.JPG"},
         {{"pulled", 1}},
         ""},
        {"range",
         {"h1:1", "--from", "2", "--to", "3"},
         "",
         0,
         {"slot1/100IMAGE/PIC_0002.JPG", "slot1/100IMAGE/PIC_0003.JPG"},
         {{"pulled", 2}},
         ""},
        {"pattern",
         {"h1:1,3", "--filename", "cam%s-%f", "--count", "1"},
         "",
         0,
         {"cam1-PIC_0001.JPG", "cam3-PIC_0001.JPG"},
         {{"pulled", 2}},
         ""},
        {"pattern_that_cannot_tell_cameras_apart",
         {"h1:1,2", "--filename", "%f"},
         "",
         2,
         {},
         {},
         "cannot tell"},
        {"package", {"h1:1", "--as", "package", "--count", "1"}, "", 0, {}, {{"pulled", 1}}, ""},
        {"a_different_file_is_kept_and_said",
         {"h1:1", "--count", "1"},
         "slot1/100IMAGE/PIC_0001.JPG",
         4,
         {"slot1/100IMAGE/PIC_0001.JPG"},
         {{"kept", 1}, {"pulled", 0}},
         "exists and differs"},
        {"skip_existing_keeps_it_quietly",
         {"h1:1", "--count", "1", "--skip-existing"},
         "slot1/100IMAGE/PIC_0001.JPG",
         0,
         {"slot1/100IMAGE/PIC_0001.JPG"},
         {{"kept", 1}},
         ""},
        {"overwrite_replaces_it",
         {"h1:1", "--count", "1", "--overwrite"},
         "slot1/100IMAGE/PIC_0001.JPG",
         0,
         {"slot1/100IMAGE/PIC_0001.JPG"},
         {{"pulled", 1}},
         ""},
        {"delete_after_cleans_the_camera",
         {"h1:1", "--delete-after"},
         "",
         0,
         {"slot1/100IMAGE/PIC_0001.JPG", "slot1/100IMAGE/PIC_0002.JPG",
          "slot1/100IMAGE/PIC_0003.JPG"},
         {{"pulled", 3}},
         ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string root = dir_ + "/h1";
        fs::remove_all(root);
        if (*k.plant) {
            fs::create_directories(fs::path(root + "/" + k.plant).parent_path());
            std::ofstream(root + "/" + k.plant) << "a file of the host's own";
        }
        const pid_t pid = agent("h1", 3);
        std::vector<std::string> sub = {"pull"};
        sub.insert(sub.end(), k.args.begin(), k.args.end());
        Ran r = rig(sub);
        EXPECT_EQ(r.code, k.code) << r.err;
        if (*k.err) {
            EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
        }
        const Json j = doc(r);
        for (const auto& [key, n] : k.counts)
            EXPECT_EQ(j[key], n) << key << "\n" << r.out;
        bool part = false;
        auto got = files_under(root, part);
        EXPECT_FALSE(part);
        std::vector<std::string> names;
        for (const auto& [path, bytes] : got)
            names.push_back(path);
        if (std::string(k.name) == "package") {
            // One raw package (header + image): its announced hash is the file's own.
            ASSERT_EQ(got.size(), 1u);
            EXPECT_NE(names[0].find(".pkg"), std::string::npos) << names[0];
            EXPECT_EQ(announced(j, "h1").at(names[0]), sha_of(got.begin()->second));
        } else {
            EXPECT_EQ(names, k.files);
        }
        if (std::string(k.name) == "overwrite_replaces_it" ||
            std::string(k.name) == "skip_existing_keeps_it_quietly") {
            const bool replaced = got.begin()->second != "a file of the host's own";
            EXPECT_EQ(replaced, std::string(k.name) == "overwrite_replaces_it");
        }
        if (std::string(k.name) == "delete_after_cleans_the_camera") {
            const Json st = doc(rig({"status"}));
            EXPECT_EQ(st["hosts"][0]["cameras"][0]["images"], 0);
            EXPECT_EQ(st["hosts"][0]["cameras"][1]["images"], 3);
        }
        stop_agent(pid);
    }
}

// An agent killed in the middle of a pull --collect: its last will says offline, the controller
// says which cameras missed and what arrived, does not wait past its timeout, and leaves no
// partial file; once the agent is back, a re-run fetches only what is missing. The images are
// 1 MB, so the pull lasts (on links of 2 MB/s) and so does the collection (four chunks each).
TEST_F(Rig, AnAgentKilledMidPullLeavesNoPartialFileAndARerunFetchesTheRest) {
    struct Case {
        const char* name;
        bool slow_links;       // the agent's camera links at 2 MB/s
        bool while_collected;  // killed once the first image is home (else: once the first
                               // image is saved on the agent)
    };
    for (const Case& k : {Case{"while_it_pulls_from_its_cameras", true, false},
                          Case{"while_the_controller_collects", false, true}}) {
        SCOPED_TRACE(k.name);
        const std::string pics = dir_ + "/pics";
        const std::string home = dir_ + "/home-" + k.name;
        fs::remove_all(dir_ + "/h2");
        for (int cam = 1; cam <= 3; ++cam) {
            fs::create_directories(pics + "/" + std::to_string(cam));
            for (int i = 1; i <= 2; ++i) {
                std::string bytes(1000000, '\0');
                for (size_t b = 0; b < bytes.size(); ++b)
                    bytes[b] = static_cast<char>((b * 131 + cam * 7 + i) % 251);
                std::ofstream(pics + "/" + std::to_string(cam) + "/p" + std::to_string(i) + ".jpg",
                              std::ios::binary)
                    << bytes;
            }
        }
        const std::vector<std::string> front = {"--virtual-dir", pics};
        const std::vector<std::string> env =
            k.slow_links ? std::vector<std::string>{"USB_CAM_VIRTUAL_LINK_MBPS=2"}
                         : std::vector<std::string>{};
        const pid_t h1 = agent("h1", 1);
        pid_t h2 = agent("h2", 3, front, env);

        // A timeout well past what the run needs: the dead host's last will, not the timeout,
        // ends the wait for it.
        const pid_t ctl = rig_start({"pull", "--collect", home, "--timeout", "20"});
        const std::string watched = k.while_collected ? home + "/h2" : dir_ + "/h2";
        // A whole file there (a collection writes its .part files as the chunks come).
        // (names only: the files are not read while the transfer goes on)
        const auto arrived = [&] {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(watched, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
                if (it->is_regular_file(ec) &&
                    it->path().filename().string().find(".part") == std::string::npos)
                    return true;
            return false;
        };
        ASSERT_TRUE(eventually(30, arrived)) << "nothing arrived under " << watched;
        stop_agent(h2, SIGKILL);
        const auto killed = std::chrono::steady_clock::now();
        const int code = reap(ctl, 60);
        const double after =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
        // (a host offline is given 3 s to come back, as after a broker restart)
        EXPECT_LT(after, 8) << "the controller waited for a host its last will said offline";
        Ran r{code, slurp(dir_ + "/rig.out"), slurp(dir_ + "/rig.err")};
        EXPECT_EQ(r.code, 1) << r.err;
        const Json j = doc(r);
        // The dead host is offline through its last will.
        const Json st = doc(rig({"status"}));
        for (const auto& h : st["hosts"])
            EXPECT_EQ(h["state"], h["host"] == "h2" ? "offline" : "online") << h["host"];
        // The other host's images all came home; of the dead one's, what is there is whole and
        // is what its agent announced, and every one that is not is said missed.
        bool part_home = false, part_agent = false;
        const auto home_h2 = files_under(home + "/h2", part_home);
        auto agent_h2 = files_under(dir_ + "/h2", part_agent);
        // (a file the saver was writing at the kill is half-written: not one of the agent's)
        for (auto it = agent_h2.begin(); it != agent_h2.end();)
            it = it->first.find(".part") != std::string::npos ? agent_h2.erase(it) : ++it;
        EXPECT_FALSE(part_home);
        EXPECT_EQ(files_under(home + "/h1", part_home), files_under(dir_ + "/h1", part_agent));
        EXPECT_FALSE(part_home);
        int fetched_h2 = 0, missed_h2 = 0;
        for (const auto& f : j["collected"]["files"]) {
            if (f["host"] != "h2")
                continue;
            const std::string path = f["path"].get<std::string>();
            if (f["status"] == "fetched") {
                ++fetched_h2;
                ASSERT_EQ(home_h2.count(path), 1u) << path;
                EXPECT_EQ(sha_of(home_h2.at(path)), f["sha256"]) << path;
                EXPECT_EQ(home_h2.at(path), agent_h2.at(path)) << path;
            } else {
                ++missed_h2;
                EXPECT_EQ(f["status"], "missed");
                EXPECT_EQ(home_h2.count(path), 0u) << path;
                EXPECT_EQ(agent_h2.count(path), 1u) << path;
                EXPECT_NE(r.err.find("h2: " + path + " not collected"), std::string::npos);
            }
        }
        EXPECT_EQ(static_cast<size_t>(fetched_h2), home_h2.size());
        if (k.while_collected) {
            // It had answered: its six images were named, some came, the rest missed.
            EXPECT_GE(fetched_h2, 1);
            EXPECT_GE(missed_h2, 1);
            EXPECT_EQ(fetched_h2 + missed_h2, 6);
        } else {
            // It died before its answer: each of its cameras missed, with what it had saved.
            EXPECT_EQ(j["missed_cameras"], 3);
            for (const auto& h : j["hosts"]) {
                if (h["host"] != "h2")
                    continue;
                EXPECT_EQ(h["state"], "offline");
                ASSERT_EQ(h["cameras"].size(), 3u);
                for (const auto& c : h["cameras"])
                    EXPECT_TRUE(c["missed"].get<bool>());
            }
            EXPECT_NE(r.err.find("h2: slot 3: pull missed (went offline during the pull)"),
                      std::string::npos)
                << r.err;
            // What it announced before it died is said missed, and is on its root.
            EXPECT_EQ(fetched_h2, 0);
            int said = 0;
            for (const auto& h : j["hosts"])
                if (h["host"] == "h2")
                    for (const auto& c : h["cameras"])
                        said += c["announced"].get<int>();
            EXPECT_EQ(missed_h2, said);
        }

        // A half-written file of the saver's, as a kill in the middle of a write leaves it: gone
        // when the agent is back.
        const std::string dead = dir_ + "/h2/slot3/100IMAGE/.usbcam-PIC_0002.JPG.part";
        fs::create_directories(fs::path(dead).parent_path());
        std::ofstream(dead) << "half";
        h2 = agent("h2", 3, front);
        EXPECT_FALSE(fs::exists(dead));
        Ran again = rig({"pull", "--collect", home});
        ASSERT_EQ(again.code, 0) << again.err;
        const Json a = doc(again);
        EXPECT_EQ(a["collected"]["present"], 3 + static_cast<int>(home_h2.size()));
        EXPECT_EQ(a["collected"]["fetched"], 6 - static_cast<int>(home_h2.size()));
        // What was saved on the agent before it died is found there, not pulled again.
        EXPECT_EQ(a["same"].get<int>(), 3 + static_cast<int>(agent_h2.size()));
        bool part = false;
        EXPECT_EQ(files_under(home + "/h2", part), files_under(dir_ + "/h2", part_agent));
        EXPECT_FALSE(part || part_agent);
        stop_agent(h2);
        stop_agent(h1);
    }
}

// A terminal for the controller's stdin, the answer already typed.
struct Terminal {
    int master = -1;
    std::string path;
    explicit Terminal(const std::string& answer) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            path = ptsname(master);
        if (!answer.empty() && write(master, answer.data(), answer.size()) < 0)
            path.clear();
    }
    ~Terminal() {
        if (master >= 0)
            close(master);
    }
};

// clean and format ask once for the whole selection, naming each host and camera, as the local
// commands ask: a terminal's yes, or --yes; off a terminal without it nothing is sent.
TEST_F(Rig, CleanAndFormatAskOnceForTheSelectionAndSendNothingUnlessConfirmed) {
    agent("h1", 3);
    agent("h2", 2);
    auto watch = link("ctl");
    Watch w;
    start_watching(*watch, w, "usbcam/booth/cmd");
    auto images = [&] {
        std::map<std::string, int> n;
        const Ran st = rig({"status"});
        EXPECT_EQ(st.code, 0) << st.err;
        const Json j = doc(st);
        for (const auto& h : j["hosts"])
            for (const auto& c : h["cameras"])
                n[h["host"].get<std::string>() + ":" + std::to_string(c["slot"].get<int>())] =
                    c["images"].get<int>();
        return n;
    };
    const std::map<std::string, int> full = {
        {"h1:1", 3}, {"h1:2", 3}, {"h1:3", 3}, {"h2:1", 3}, {"h2:2", 3}};
    ASSERT_EQ(images(), full);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* typed;  // nullptr: no terminal
        int code;
        const char* said;  // on stderr
        std::map<std::string, int> after;
    };
    std::map<std::string, int> h2_cleaned = full;
    h2_cleaned["h2:1"] = h2_cleaned["h2:2"] = 0;
    std::map<std::string, int> one_gone = h2_cleaned;
    one_gone["h1:2"] = 2;
    std::map<std::string, int> formatted = one_gone;
    formatted["h1:1"] = formatted["h1:3"] = 0;
    const std::vector<Case> cases = {
        {"off_a_terminal_without_yes",
         {"clean"},
         nullptr,
         2,
         "nothing cleaned: clean all images of h1 slots 1, 2, 3; h2 slots 1, 2 needs --yes",
         full},
        {"a_no_at_the_terminal", {"format", "h1:1,3", "h2"}, "n\n", 1, "nothing formatted", full},
        {"a_yes_at_the_terminal",
         {"clean", "h2"},
         "y\n",
         0,
         "clean all images of h2 slots 1, 2? [y/N]",
         h2_cleaned},
        {"yes_given", {"clean", "h1:2", "--image", "1", "--yes"}, nullptr, 0, "", one_gone},
        {"format_with_yes", {"format", "h1:1,3", "--yes"}, nullptr, 0, "", formatted},
        {"a_slot_that_holds_no_camera",
         {"format", "h1:4", "--yes"},
         nullptr,
         3,
         "h1: slot 4: no camera there",
         formatted},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        w.clear();
        Terminal tty(k.typed != nullptr ? k.typed : "");
        const pid_t pid = rig_start(k.args, "ctl", k.typed != nullptr ? tty.path : "");
        const int code = reap(pid, 30);
        const std::string err = slurp(dir_ + "/rig.err");
        EXPECT_EQ(code, k.code) << err;
        EXPECT_NE(err.find(k.said), std::string::npos) << err;
        const bool sent = w.count("usbcam/booth/cmd", "\"op\":\"" + k.args[0] + "\"", 300) > 0;
        EXPECT_EQ(sent, k.code == 0 || k.code == 3);
        EXPECT_EQ(images(), k.after);
    }
    // Each camera's result and a summary per host, in the document.
    const Json j = doc(rig({"clean", "--yes"}));
    EXPECT_EQ(j["done"], 5);
    EXPECT_EQ(j["failed"], 0);
    EXPECT_EQ(j["command"], "clean all images");
    for (const auto& h : j["hosts"]) {
        EXPECT_EQ(h["done"], h["host"] == "h1" ? 3 : 2);
        for (const auto& c : h["cameras"])
            EXPECT_TRUE(c["ok"].get<bool>());
    }
    watch->stop();
}

// A camera that does not answer fails alone, in a pull as in a clean: its failure is said with
// the library's words, the host's other camera is done, and the exit code says a part failed.
// (usbcam-sim's cameras on the emulated bus, through the real libusb: slot 2 stops answering
// after the scan.)
TEST_F(Rig, ACameraThatDoesNotAnswerFailsAloneInAPullAndAClean) {
#ifndef USBCAM_SIM_BIN
    GTEST_SKIP() << "usbcam-sim is not built here";
#else
    agent_of({USBCAM_SIM_BIN, "--cameras", "2", "--mute", "2"}, "h1");
    const std::string home = dir_ + "/home";
    Ran p = rig({"pull", "--collect", home});
    EXPECT_EQ(p.code, 1) << p.err;
    EXPECT_NE(p.err.find("h1: slot 2: "), std::string::npos) << p.err;
    const Json j = doc(p);
    ASSERT_EQ(j["hosts"].size(), 1u);
    const Json& cams = j["hosts"][0]["cameras"];
    ASSERT_EQ(cams.size(), 2u);
    EXPECT_EQ(cams[0]["pulled"], 6);
    EXPECT_FALSE(cams[0].contains("error"));
    EXPECT_EQ(cams[1]["pulled"], 0);
    EXPECT_TRUE(cams[1].contains("error"));
    EXPECT_EQ(j["collected"]["fetched"], 6);
    bool part = false;
    EXPECT_EQ(files_under(home + "/h1", part), files_under(dir_ + "/h1", part));

    Ran c = rig({"clean", "--yes"});
    EXPECT_EQ(c.code, 1) << c.err;
    EXPECT_NE(c.err.find("h1: slot 2: clean all images: the camera did not answer"),
              std::string::npos)
        << c.err;
    const Json k = doc(c);
    EXPECT_EQ(k["done"], 1);
    EXPECT_EQ(k["failed"], 1);
    EXPECT_TRUE(k["hosts"][0]["cameras"][0]["ok"].get<bool>());
    EXPECT_FALSE(k["hosts"][0]["cameras"][1]["ok"].get<bool>());
#endif
}

}  // namespace
