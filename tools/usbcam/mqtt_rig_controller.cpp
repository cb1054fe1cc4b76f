// usbcam rig: the controller. It learns the agents from their retained state and cameras,
// measures each one's command latency and clock offset (ping: its clock's reading against the
// midpoint of the round trip), sends the rig's commands on usbcam/<rig>/cmd and gathers each
// agent's reply. capture fires every camera chosen at one instant of the hosts' clocks; --collect
// brings every image home over the broker in chunks, each file checked against its SHA-256 and
// written whole (a .part file synced, then renamed) or not at all.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "control.h"
#include "host_files.h"
#include "mqtt_rig.h"
#include "pull.h"
#include "saving.h"
#include "subcommands.h"
#include "upgrade.h"
#include "usb_cam.h"

namespace usbcam {
namespace {

using rig::Msg;
namespace fs = std::filesystem;

struct RigOptions {
    rig::BrokerOptions broker;
    double timeout = 5;               // seconds an agent has to answer
    std::vector<std::string> select;  // HOST or HOST:SLOTS
    std::string at;                   // +SECONDS or epoch seconds
    bool download = false;
    std::string collect;
    std::string firmware;
    bool check_only = false;
    // rig pull: what the agents' pulls take from the CLI's (docs/rig.md says which and why).
    struct Pull {
        std::optional<long long> count;
        std::optional<int> from;
        std::optional<int> to;
        SaveOptions save;
    } pull;
    // rig clean and rig format.
    CleanOptions clean;
    bool force = false;
};

struct Host {
    std::string state = "unknown";
    Msg cameras = Msg::array();
    double offset_ms = 0;  // its clock minus ours
    double rtt_ms = -1;
    bool answered = false;
    uint64_t comebacks = 0;  // "online" states seen: one more after each reconnection
    std::chrono::steady_clock::time_point offline_at{};  // when its state turned offline
};

// How long a host whose state says offline may take to come back before it is given up: an
// agent is back within a second or two of a broker restart (whose shutdown may send its will),
// while a killed one stays offline.
constexpr std::chrono::seconds kGoneAfter{3};

class Controller {
  public:
    explicit Controller(const RigOptions& o) : o_(o), topics_{o.broker.rig} {
        std::random_device rd;
        session_ = std::to_string(rd() % 1000000);
        link_ = std::make_unique<MqttLink>(
            rig::link_options(o.broker, "usbcam-rig-" + o.broker.rig + "-" + session_));
        link_->on_message([this](const std::string& t, const std::string& p) { message(t, p); });
        link_->on_connect([this](bool up, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex_);
            up_ = up;
            if (up) {
                ++linked_;  // after a reconnection, what was asked meanwhile may be lost
                linked_at_ = std::chrono::steady_clock::now();
            }
            ++news_;
            changed_.notify_all();
        });
        link_->subscribe(topics_.base() + "/+/state");
        link_->subscribe(topics_.base() + "/+/cameras");
        link_->subscribe(topics_.base() + "/+/reply/#");
        link_->subscribe(topics_.base() + "/+/events");
        link_->start();
        if (!link_->wait_connected(static_cast<int>(o.timeout * 1000))) {
            const std::string why = link_->why();
            // No destructor runs for a constructor that throws: the network thread is stopped
            // here, before the mutex and condition its callbacks use are destroyed.
            link_->stop();
            throw Failure(kExitFailed, "the broker did not take the controller: " + why);
        }
        // The retained states arrive just after the subscription.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    ~Controller() { link_->stop(); }

    std::map<std::string, Host> hosts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return hosts_;
    }
    std::vector<std::string> online() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> v;
        for (auto& [h, s] : hosts_) {
            if (s.state == "online") {
                v.push_back(h);
            }
        }
        return v;
    }

    // Sends one command; returns each named host's reply that came within the timeout.
    // A host that has not answered when it or the controller came back onto the broker (a
    // broker restart loses what was on its way) is asked for its answer again (`again`): the
    // command is not sent twice, the agent publishes the reply it gave, or says the command
    // never reached it.
    std::map<std::string, Msg> command(Msg cmd, const std::vector<std::string>& to,
                                       double timeout_s) {
        std::map<std::string, uint64_t> seen;
        for (const auto& h : to)
            seen[h] = comebacks(h);
        const std::string id = post(std::move(cmd));
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(timeout_s));
        while (true) {
            std::vector<std::string> missing;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // A host whose last will said offline will not answer: it is not waited for.
                for (const auto& h : to)
                    if (waiting_[id].count(h) == 0 && !gone_locked(h))
                        missing.push_back(h);
            }
            const auto now = std::chrono::steady_clock::now();
            if (missing.empty() || now >= deadline)
                break;
            if (linked()) {
                for (const auto& h : missing) {
                    const uint64_t c = comebacks(h);
                    if (c != seen[h]) {
                        seen[h] = c;
                        ++asked_again_;
                        send({{"op", "again"}, {"of", id}, {"hosts", {{h, Msg::array()}}}});
                    }
                }
            }
            wait_news(std::min(deadline, now + std::chrono::milliseconds(200)));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        std::map<std::string, Msg> got = std::move(waiting_[id]);
        waiting_.erase(id);
        return got;
    }
    // Answers asked for again (command).
    int asked_again() const { return asked_again_; }

    // A command that runs as long as its work takes (a pull): each host has `idle_s` after the
    // command and after each of its events for it to show it is at work, and is not waited for
    // once it is offline. `events`: what each host announced for the command.
    std::map<std::string, Msg> command_watched(Msg cmd, const std::vector<std::string>& to,
                                               double idle_s,
                                               std::map<std::string, std::vector<Msg>>& events) {
        const std::string id = next_id();
        cmd["v"] = rig::kVersion;
        cmd["id"] = id;
        const auto idle = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(idle_s));
        std::unique_lock<std::mutex> lock(mutex_);
        waiting_[id] = {};
        Watched& w = watched_[id];
        for (const auto& h : to) {
            w.deadline[h] = std::chrono::steady_clock::now() + idle;
        }
        w.idle = idle;
        lock.unlock();
        if (!link_->publish(topics_.cmd(), cmd.dump())) {
            throw Failure(kExitFailed, "the command could not be sent to the broker");
        }
        lock.lock();
        while (!settled(id, to)) {
            auto next = std::chrono::steady_clock::time_point::min();
            for (const auto& h : to) {
                if (waiting_[id].count(h) == 0 && !gone_locked(h)) {
                    next = std::max(next, w.deadline[h]);
                }
            }
            if (std::chrono::steady_clock::now() >= next) {
                break;  // every host still waited for has been silent past its time
            }
            // (woken at least every 200 ms: a host offline may be given up meanwhile)
            changed_.wait_until(lock, std::min(next, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(200)));
        }
        std::map<std::string, Msg> got = std::move(waiting_[id]);
        events = std::move(w.events);
        waiting_.erase(id);
        watched_.erase(id);
        return got;
    }

    // The online hosts a selection names (all when it names none), each with its slots; a host
    // named that is not online is a failure of the run, the others go on.
    std::pair<std::vector<std::string>, Msg> chosen(
        Context& ctx, std::map<std::string, std::vector<int>> chosen) {
        std::vector<std::string> to;
        Msg targets = Msg::object();
        for (const auto& h : online()) {
            if (!chosen.empty() && chosen.count(h) == 0)
                continue;
            to.push_back(h);
            targets[h] = chosen.count(h) ? Msg(chosen[h]) : Msg::array();
        }
        for (auto& [h, slots] : chosen) {
            if (std::find(to.begin(), to.end(), h) == to.end()) {
                ctx.fail(kExitFailed, h + ": not online in rig " + o_.broker.rig);
            }
        }
        if (to.empty()) {
            throw Failure(kExitNoCamera, "no agent of rig " + o_.broker.rig + " is online");
        }
        return {to, targets};
    }

    // Three pings to each host that answers: the round trip and the clock offset of the quickest.
    void measure(std::vector<std::string> to) {
        for (int round = 0; round < 3 && !to.empty(); ++round) {
            const int64_t sent = rig::now_us();
            std::set<std::string> answered;
            for (auto& [h, r] : command({{"op", "ping"}, {"sent_us", sent}}, to, o_.timeout)) {
                const int64_t back = r.value("received_us", int64_t{0});
                const double rtt = (back - sent) / 1000.0;
                const double offset =
                    (r.value("agent_us", int64_t{0}) - (sent + back) / 2.0) / 1000.0;
                std::lock_guard<std::mutex> lock(mutex_);
                Host& s = hosts_[h];
                s.answered = true;
                answered.insert(h);
                if (s.rtt_ms < 0 || rtt < s.rtt_ms) {
                    s.rtt_ms = rtt;
                    s.offset_ms = offset;
                }
            }
            // A host cut off is waited for once, not three times.
            to.assign(answered.begin(), answered.end());
        }
    }

    // Publishes a command that gets no reply (a firmware chunk); its id.
    std::string send(Msg cmd) {
        const std::string id = next_id();
        cmd["v"] = rig::kVersion;
        cmd["id"] = id;
        if (!link_->publish(topics_.cmd(), cmd.dump())) {
            throw Failure(kExitFailed, "the command could not be sent to the broker");
        }
        return id;
    }

    // Publishes a command whose replies are kept for take() until forget(id); its id.
    std::string post(Msg cmd) {
        const std::string id = next_id();
        cmd["v"] = rig::kVersion;
        cmd["id"] = id;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_[id] = {};
        }
        if (!link_->publish(topics_.cmd(), cmd.dump())) {
            forget(id);
            throw Failure(kExitFailed, "the command could not be sent to the broker");
        }
        return id;
    }
    // The reply of `host` to a posted command, once it came.
    bool take(const std::string& id, const std::string& host, Msg& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto w = waiting_.find(id);
        if (w == waiting_.end() || w->second.count(host) == 0) {
            return false;
        }
        out = std::move(w->second[host]);
        waiting_.erase(w);
        return true;
    }
    // A reply that comes after this is dropped on arrival.
    void forget(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.erase(id);
    }
    // Waits until something happened (a reply, a host or the controller back on the broker) or
    // until `until`.
    void wait_news(std::chrono::steady_clock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t seen = news_;
        changed_.wait_until(lock, until, [&] { return news_ != seen; });
    }
    // Grows each time the controller or `host` came (back) onto the broker: a request sent
    // before may have been lost with the connection.
    uint64_t comebacks(const std::string& host) {
        std::lock_guard<std::mutex> lock(mutex_);
        return linked_ + hosts_[host].comebacks;
    }
    bool linked() const { return link_->connected(); }
    // The host's last will (or its own goodbye) said offline, and it has not come back for
    // kGoneAfter while the controller was on the broker: it answers nothing more.
    bool gone(const std::string& host) {
        std::lock_guard<std::mutex> lock(mutex_);
        return gone_locked(host);
    }

    // A fresh id of this controller's (commands, firmware transfers).
    std::string next_id() {
        std::lock_guard<std::mutex> lock(mutex_);
        return "c" + session_ + "-" + std::to_string(++seq_);
    }

  private:
    // gone(), mutex_ held.
    bool gone_locked(const std::string& host) const {
        const auto h = hosts_.find(host);
        if (!up_ || h == hosts_.end() || h->second.state != "offline")
            return false;
        return std::chrono::steady_clock::now() - std::max(h->second.offline_at, linked_at_) >=
               kGoneAfter;
    }
    // Every host of `to` answered command `id` or is gone (mutex_ held).
    bool settled(const std::string& id, const std::vector<std::string>& to) {
        for (const auto& h : to) {
            if (waiting_[id].count(h) == 0 && !gone_locked(h))
                return false;
        }
        return true;
    }

    void message(const std::string& topic, const std::string& payload) {
        const std::string base = topics_.base() + "/";
        if (topic.compare(0, base.size(), base) != 0)
            return;
        const std::string rest = topic.substr(base.size());
        const size_t slash = rest.find('/');
        if (slash == std::string::npos)
            return;
        const std::string host = rest.substr(0, slash);
        const std::string kind = rest.substr(slash + 1);
        Msg m = Msg::parse(payload, nullptr, false);
        if (m.is_discarded() || !m.is_object() || m.value("v", 0) != rig::kVersion)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (kind == "state") {
            Host& h = hosts_[host];
            const std::string was = h.state;
            h.state = m.value("state", std::string("unknown"));
            if (h.state == "offline" && was != "offline")
                h.offline_at = std::chrono::steady_clock::now();
            if (h.state == "online") {
                ++h.comebacks;  // an agent says so again after each reconnection
            }
            ++news_;  // back, or gone (its last will): the waits look again
            changed_.notify_all();
        } else if (kind == "events") {
            auto w = watched_.find(m.value("id", std::string()));
            if (w != watched_.end() && m.value("host", std::string()) == host &&
                w->second.deadline.count(host) != 0) {
                w->second.deadline[host] = std::chrono::steady_clock::now() + w->second.idle;
                w->second.events[host].push_back(m);
                changed_.notify_all();
            }
        } else if (kind == "cameras") {
            if (m.contains("cameras"))
                hosts_[host].cameras = m["cameras"];
        } else if (kind.compare(0, 6, "reply/") == 0) {
            auto w = waiting_.find(kind.substr(6));
            if (w != waiting_.end() && m.value("host", std::string()) == host) {
                m["received_us"] = rig::now_us();
                w->second[host] = m;
                ++news_;
                changed_.notify_all();
            }
        }
    }

    const RigOptions& o_;
    rig::Topics topics_;
    std::string session_;
    std::unique_ptr<MqttLink> link_;
    int seq_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Host> hosts_;
    std::map<std::string, std::map<std::string, Msg>> waiting_;
    int asked_again_ = 0;
    uint64_t news_ = 0;                                  // replies and comebacks, for wait_news
    uint64_t linked_ = 0;                                // the controller's accepted connections
    bool up_ = false;                                    // on the broker now
    std::chrono::steady_clock::time_point linked_at_{};  // when it last came onto it
    // The commands waited for as long as their hosts show they are at work (command_watched).
    struct Watched {
        std::chrono::steady_clock::duration idle{};
        std::map<std::string, std::chrono::steady_clock::time_point> deadline;
        std::map<std::string, std::vector<Msg>> events;
    };
    std::map<std::string, Watched> watched_;
};

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// The hosts a selection names (HOST or HOST:SLOTS), each with its slots (empty: all).
std::map<std::string, std::vector<int>> selection(const std::vector<std::string>& select) {
    std::map<std::string, std::vector<int>> out;
    for (const auto& s : select) {
        const size_t colon = s.find(':');
        const std::string host = s.substr(0, colon);
        if (!rig::valid_name(host))
            throw Failure(kExitUsage, "'" + s + "' names no host");
        auto& slots = out[host];
        if (colon != std::string::npos) {
            auto c = parse_slots(s.substr(colon + 1));
            if (!c)
                throw Failure(kExitUsage, "'" + s + "': not HOST:SLOTS");
            if (!c->all)
                slots.insert(slots.end(), c->slots.begin(), c->slots.end());
        }
    }
    return out;
}

int status(Context& ctx, const RigOptions& o) {
    Controller c(o);
    const auto up = c.online();
    c.measure(up);
    auto replies = c.command({{"op", "status"}}, up, o.timeout);
    std::vector<std::vector<std::string>> rows = {
        {"HOST", "STATE", "SLOT", "MODEL", "VERSION", "IMAGES", "FREE", "CLOCK", "RTT"}};
    Json hosts = Json::array();
    int cameras = 0;
    for (auto& [h, s] : c.hosts()) {
        Msg cams = replies.count(h) ? replies[h].value("cameras", Msg::array()) : s.cameras;
        std::string state = s.state;
        if (state == "online" && replies.count(h) == 0) {
            state = "no answer";
            ctx.fail(kExitFailed, h + ": did not answer within the timeout");
        }
        const std::string clock = s.answered ? fmt("%+.1f ms", s.offset_ms) : "-";
        const std::string rtt = s.answered ? fmt("%.1f ms", s.rtt_ms) : "-";
        if (cams.empty())
            rows.push_back({h, state, "-", "", "", "", "", clock, rtt});
        for (const auto& cam : cams) {
            ++cameras;
            auto num = [&](const char* k) {
                return cam.contains(k) ? std::to_string(cam[k].get<int>()) : std::string("?");
            };
            rows.push_back({h, state, num("slot"), cam.value("model", std::string("?")),
                            cam.value("version", std::string("?")), num("images"), num("free"),
                            clock, rtt});
        }
        Json e = Json::object().set("host", h).set("state", state);
        if (s.answered)
            e.set("clock_offset_ms", s.offset_ms).set("rtt_ms", s.rtt_ms);
        e.set("cameras", rig::to_doc(cams));
        hosts.push(e);
    }
    if (rows.size() == 1) {
        throw Failure(kExitNoCamera, "no agent of rig " + o.broker.rig + " is known to the broker");
    }
    ctx.say(format_table(rows));
    ctx.say(std::to_string(c.hosts().size()) + " hosts, " + std::to_string(up.size()) +
            " online, " + std::to_string(cameras) + " cameras");
    ctx.doc.set("rig", o.broker.rig).set("hosts", hosts);
    return ctx.status();
}

// How images come home: chunks of kChunk bytes, at most kWindowPerHost requests in flight to
// one agent and kWindow in all. What the controller holds at once is bounded by the window (32
// chunks of 256 KiB: 8 MiB of image, ~11 MiB as base64 in JSON), whatever the images' sizes:
// each chunk goes to its file's .part as it arrives.
constexpr int64_t kChunk = 256 * 1024;
constexpr int kWindowPerHost = 8;
constexpr size_t kWindow = 32;
// A chunk request unanswered within the timeout is asked again, at most this many times in all;
// one sent before the controller or its agent came back onto the broker is asked again at once
// (not counted).
constexpr int kTries = 3;
constexpr int kComebackTries = 20;
// How long (in timeouts) the controller may be off the broker before it gives up a collection.
constexpr int kOfflineTimeouts = 6;

struct Collected {
    int fetched = 0, present = 0, failed = 0;
    uint64_t bytes = 0;
    int asked_again = 0;  // chunk requests sent again (lost on the way, or unanswered)
};

// One image on its way home.
struct Fetch {
    std::string host, rel, sha, path;
    int64_t size = 0;
    int64_t chunks = 0;  // at least one: an empty file is one empty chunk
    int64_t next = 0;    // the next chunk to ask for
    int64_t written = 0;
    int fd = -1;
    std::string why;  // why it failed; empty while it goes well
    bool ended = false;
    bool present = false;  // DIR already held it
    std::string part() const { return path + ".part"; }
};

// One chunk request in flight.
struct Ask {
    size_t fetch;
    int64_t chunk;
    std::string id;
    std::chrono::steady_clock::time_point sent;
    uint64_t comebacks;
    int tries = 1;
    int comeback_tries = 0;
};

// Brings home each file (host, path, size, sha256) that DIR/host/path does not already hold,
// the requests of many chunks (of one image and across agents) in flight at once. A request
// lost with a broker that restarted is asked again under a new id (a late answer to the old
// one is dropped by its id); a file is renamed into place only when all of it arrived and its
// SHA-256 read back is the image's, else its .part is removed.
class Collector {
  public:
    Collector(Controller& c, const RigOptions& o) : c_(c), o_(o) {}

    Collected run(Context& ctx, const std::string& dir,
                  const std::vector<std::pair<std::string, Msg>>& files, Json& out) {
        for (const auto& [host, f] : files) {
            Fetch x;
            x.host = host;
            x.rel = f.value("path", std::string());
            x.sha = f.value("sha256", std::string());
            x.size = f.value("size", int64_t{0});
            x.path = dir + "/" + host + "/" + x.rel;
            x.chunks = std::max<int64_t>(1, (x.size + kChunk - 1) / kChunk);
            uint64_t have = 0;
            if (fs::exists(x.path) && rig::file_sha256(x.path, have) == x.sha) {
                ++r_.present;
                x.ended = x.present = true;
                out.push(
                    Json::object().set("host", host).set("path", x.rel).set("status", "present"));
            }
            fetches_.push_back(std::move(x));
        }
        fill();
        while (!asks_.empty()) {
            const auto now = std::chrono::steady_clock::now();
            auto until = now + std::chrono::milliseconds(200);
            for (const Ask& a : asks_)
                until = std::min(until, a.sent + timeout());
            c_.wait_news(until);
            poll();
            fill();
        }
        for (Fetch& x : fetches_) {
            if (!x.present)
                report(ctx, x, out);
        }
        return r_;
    }

  private:
    std::chrono::steady_clock::duration timeout() const {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(o_.timeout));
    }

    // Asks for more chunks while the window has room, round the hosts.
    void fill() {
        if (!c_.linked())
            return;  // asked once the link is back
        for (size_t i = 0; i < fetches_.size() && asks_.size() < kWindow; ++i) {
            Fetch& x = fetches_[i];
            if (!x.ended && c_.gone(x.host)) {
                fail(x, x.host + " is offline");  // nothing is asked of a host gone
                continue;
            }
            while (!x.ended && x.next < x.chunks && asks_.size() < kWindow &&
                   in_flight_[x.host] < kWindowPerHost) {
                ask(i, x.next++, 1, 0);
            }
        }
    }

    void ask(size_t i, int64_t chunk, int tries, int comeback_tries) {
        const Fetch& x = fetches_[i];
        Ask a;
        a.fetch = i;
        a.chunk = chunk;
        a.tries = tries;
        a.comeback_tries = comeback_tries;
        a.comebacks = c_.comebacks(x.host);
        a.sent = std::chrono::steady_clock::now();
        a.id = c_.post({{"op", "fetch"},
                        {"hosts", {{x.host, Msg::array()}}},
                        {"path", x.rel},
                        {"offset", chunk * kChunk},
                        {"length", kChunk}});
        ++in_flight_[x.host];
        asks_.push_back(a);
    }

    // Takes every answer that came; asks again what was lost or went unanswered.
    void poll() {
        const auto now = std::chrono::steady_clock::now();
        // Off the broker, nothing can be asked: the link reconnects by itself, and what is in
        // flight is asked again once it is back (below). Past the limit the rest is given up.
        if (!c_.linked()) {
            if (offline_since_ == std::chrono::steady_clock::time_point{})
                offline_since_ = now;
            const double off = std::chrono::duration<double>(now - offline_since_).count();
            if (off > o_.timeout * kOfflineTimeouts) {
                for (Fetch& x : fetches_)
                    fail(x, "the controller was off the broker for more than " +
                                fmt("%.1f s", o_.timeout * kOfflineTimeouts));
                for (const Ask& a : asks_)
                    c_.forget(a.id);
                asks_.clear();
                in_flight_.clear();
            }
            return;
        }
        offline_since_ = {};
        std::vector<Ask> again;
        for (size_t k = 0; k < asks_.size();) {
            Ask& a = asks_[k];
            Fetch& x = fetches_[a.fetch];
            Msg m;
            bool drop = x.ended;
            if (!drop && c_.take(a.id, x.host, m)) {
                put(x, a.chunk, m);
                drop = true;
            } else if (!drop && c_.gone(x.host)) {
                fail(x, x.host + " went offline");  // its last will: no answer is coming
                drop = true;
            } else if (!drop && c_.comebacks(x.host) != a.comebacks) {
                if (a.comeback_tries >= kComebackTries) {
                    fail(x, "lost with the broker " + std::to_string(kComebackTries) + " times");
                } else {
                    Ask b = a;
                    ++b.comeback_tries;
                    again.push_back(b);
                }
                drop = true;
            } else if (!drop && now - a.sent >= timeout()) {
                if (a.tries >= kTries) {
                    fail(x, "no answer from " + x.host + " (asked " + std::to_string(kTries) +
                                " times for the chunk at " + std::to_string(a.chunk * kChunk) +
                                ")");
                } else {
                    Ask b = a;
                    ++b.tries;
                    again.push_back(b);
                }
                drop = true;
            }
            if (drop) {
                c_.forget(a.id);
                --in_flight_[x.host];
                asks_.erase(asks_.begin() + static_cast<std::ptrdiff_t>(k));
            } else {
                ++k;
            }
        }
        for (const Ask& b : again) {
            if (!fetches_[b.fetch].ended) {
                ++r_.asked_again;
                ask(b.fetch, b.chunk, b.tries, b.comeback_tries);
            }
        }
    }

    // One answer: its bytes into the .part at their place; the file ends when all came.
    void put(Fetch& x, int64_t chunk, const Msg& m) {
        if (m.contains("error")) {
            fail(x, m["error"].is_string() ? m["error"].get<std::string>() : "an error");
            return;
        }
        std::vector<unsigned char> data;
        if (!rig::unbase64(m.value("data", std::string()), data)) {
            fail(x, "a chunk that is not base64");
            return;
        }
        const int64_t offset = chunk * kChunk;
        const int64_t want = std::min(kChunk, x.size - offset);
        if (m.value("size", int64_t{-1}) != x.size) {
            fail(x, "the file changed on the agent while it was read");
            return;
        }
        if (m.value("offset", int64_t{-1}) != offset || static_cast<int64_t>(data.size()) != want) {
            fail(x, "a chunk of another place or length than asked");
            return;
        }
        if (x.fd < 0) {
            std::error_code ec;
            fs::create_directories(fs::path(x.path).parent_path(), ec);
            x.fd = ::open(x.part().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (x.fd < 0) {
                fail(x, "cannot write " + x.part());
                return;
            }
        }
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::pwrite(x.fd, data.data() + done, data.size() - done,
                                       static_cast<off_t>(offset + static_cast<int64_t>(done)));
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        if (done != data.size()) {
            fail(x, "cannot write " + x.part());
            return;
        }
        if (++x.written == x.chunks)
            finish(x);
    }

    // All of it came: synced, checked as read back, renamed into place.
    void finish(Fetch& x) {
        x.ended = true;
        const bool synced = ::fsync(x.fd) == 0;
        ::close(x.fd);
        x.fd = -1;
        uint64_t size = 0;
        if (!synced) {
            x.why = "cannot write " + x.part();
        } else if (rig::file_sha256(x.part(), size) != x.sha) {
            x.why = "the SHA-256 of what arrived is not the image's";
        } else if (::rename(x.part().c_str(), x.path.c_str()) != 0) {
            x.why = "cannot write " + x.path;
        }
        if (!x.why.empty())
            ::unlink(x.part().c_str());
    }

    void fail(Fetch& x, const std::string& why) {
        if (x.ended)
            return;
        x.ended = true;
        x.why = why;
        if (x.fd >= 0) {
            ::close(x.fd);
            x.fd = -1;
        }
        ::unlink(x.part().c_str());
    }

    void report(Context& ctx, const Fetch& x, Json& out) {
        Json e = Json::object().set("host", x.host).set("path", x.rel);
        if (!x.why.empty()) {
            ++r_.failed;
            ctx.fail(kExitFailed, x.host + ": " + x.rel + " not collected: " + x.why);
            out.push(e.set("status", "missed").set("why", x.why));
            return;
        }
        ++r_.fetched;
        r_.bytes += static_cast<uint64_t>(x.size);
        ctx.say(x.host + ": " + x.rel + " collected (" +
                human_bytes(static_cast<uint64_t>(x.size)) + ", SHA-256 ok)");
        out.push(e.set("status", "fetched").set("bytes", x.size).set("sha256", x.sha));
    }

    Controller& c_;
    const RigOptions& o_;
    std::vector<Fetch> fetches_;
    std::vector<Ask> asks_;
    std::map<std::string, int> in_flight_;
    Collected r_;
    std::chrono::steady_clock::time_point offline_since_{};
};

Collected collect(Context& ctx, Controller& c, const RigOptions& o, const std::string& dir,
                  const std::vector<std::pair<std::string, Msg>>& files, Json& out) {
    return Collector(c, o).run(ctx, dir, files, out);
}

void report_collected(Context& ctx, const Collected& r, const std::string& dir, Json files) {
    ctx.say("collected " + std::to_string(r.fetched) + " images (" + human_bytes(r.bytes) +
            ") into " + dir + "; " + std::to_string(r.present) + " already there, " +
            std::to_string(r.failed) + " missed");
    ctx.doc.set("collected", Json::object()
                                 .set("dir", dir)
                                 .set("fetched", r.fetched)
                                 .set("present", r.present)
                                 .set("missed", r.failed)
                                 .set("bytes", r.bytes)
                                 .set("asked_again", r.asked_again)
                                 .set("files", std::move(files)));
}

// Every file named into --collect, and what arrived said.
void collect_into(Context& ctx, Controller& c, const RigOptions& o,
                  const std::vector<std::pair<std::string, Msg>>& files) {
    const std::string dir = absolute_dir(o.collect);
    make_writable_dir(dir);
    Json out = Json::array();
    const Collected r = collect(ctx, c, o, dir, files, out);
    report_collected(ctx, r, o.collect, std::move(out));
}

// The fire instant: --at, or the worst measured round trip plus a margin.
int64_t fire_time(const RigOptions& o, const std::map<std::string, Host>& hosts) {
    if (!o.at.empty()) {
        const std::optional<int64_t> at = fire_instant(o.at, rig::now_us());
        if (!at)
            throw Failure(kExitUsage, "'" + o.at + "' is not a time");
        return *at;
    }
    double worst = 0;
    for (const auto& [h, s] : hosts)
        worst = std::max(worst, s.rtt_ms);
    return rig::now_us() + static_cast<int64_t>((worst * 2 + 200) * 1000);
}

int capture(Context& ctx, const RigOptions& o) {
    Controller c(o);
    const auto [to, targets] = c.chosen(ctx, selection(o.select));
    c.measure(to);
    auto hosts = c.hosts();
    const int64_t at = fire_time(o, hosts);
    const double ahead = (at - rig::now_us()) / 1000.0;
    const double wait = std::max(0.0, ahead / 1000.0) + o.timeout + (o.download ? 30 : 0);
    auto replies = c.command(
        {{"op", "capture"}, {"at_us", at}, {"download", o.download}, {"hosts", targets}}, to, wait);
    ctx.say("fire time " + fmt("%.0f ms", ahead) + " ahead");
    std::vector<std::vector<std::string>> rows = {{"HOST", "SLOT", "RESULT", "OFFSET", "CLOCK"}};
    double lo = 1e18, hi = -1e18;
    std::string late_host;
    int fired = 0, missed = 0;
    Json jhosts = Json::array();
    std::vector<std::pair<std::string, Msg>> files;
    for (const auto& h : to) {
        const Host& s = hosts[h];
        Json e = Json::object()
                     .set("host", h)
                     .set("clock_offset_ms", s.offset_ms)
                     .set("rtt_ms", s.rtt_ms);
        if (replies.count(h) == 0) {
            ctx.fail(kExitFailed, h + ": no answer to the capture within the timeout");
            jhosts.push(e.set("answered", false));
            ++missed;
            continue;
        }
        const Msg& r = replies[h];
        if (r.contains("error")) {
            ctx.fail(kExitFailed, h + ": capture not fired: " + r["error"].get<std::string>());
            jhosts.push(e.set("answered", true).set("error", r["error"].get<std::string>()));
            ++missed;
            continue;
        }
        for (const auto& cam : r.value("cameras", Msg::array())) {
            const int slot = cam.value("slot", 0);
            const int result = cam.value("result", -1);
            std::string off = "-";
            if (result == 0 && cam.contains("offset_us")) {
                const double ms = cam["offset_us"].get<int64_t>() / 1000.0;
                off = fmt("%+.2f ms", ms);
                ++fired;
                lo = std::min(lo, ms);
                if (ms > hi) {
                    hi = ms;
                    late_host = h;
                }
            } else {
                ++missed;
                ctx.fail(kExitFailed, h + ": slot " + std::to_string(slot) + ": capture result " +
                                          std::to_string(result));
            }
            rows.push_back({h, std::to_string(slot), std::to_string(result), off,
                            fmt("%+.1f ms", s.offset_ms)});
        }
        for (const auto& f : r.value("files", Msg::array()))
            files.emplace_back(h, f);
        for (const auto& err : r.value("errors", Msg::array())) {
            ctx.fail(kExitFailed, h + ": slot " + std::to_string(err.value("slot", 0)) + ": " +
                                      err.value("error", std::string()));
        }
        jhosts.push(e.set("answered", true).set("reply", rig::to_doc(r)));
    }
    ctx.say(format_table(rows));
    const double spread = fired > 0 ? hi - lo : 0;
    ctx.say(std::to_string(fired) + " cameras fired on " + std::to_string(to.size()) +
            " hosts; spread " + fmt("%.2f ms", spread) +
            (fired > 0 ? ", latest " + late_host + fmt(" (%+.2f ms)", hi) : "") + "; " +
            std::to_string(missed) + " missed");
    ctx.doc.set("rig", o.broker.rig)
        .set("at_us", at)
        .set("fired", fired)
        .set("missed", missed)
        .set("spread_ms", spread)
        .set("late_host", late_host)
        .set("answers_asked_again", c.asked_again())
        .set("hosts", jhosts);
    if (o.download) {
        ctx.say(std::to_string(files.size()) + " images saved on the agents");
    }
    if (!o.collect.empty()) {
        collect_into(ctx, c, o, files);
    }
    return ctx.status();
}

// A firmware file goes to the agents once: in chunks of this size on the command topic, which
// the broker fans out to every agent; then the upgrade command names it by its transfer id, size
// and SHA-256.
constexpr size_t kFirmwareChunk = 256 * 1024;
// A push takes its time on the camera: the agents' replies are waited for this much longer than
// --timeout.
constexpr double kPushSeconds = 120;

// What one host's reply to an upgrade came to, in lines for people and counts.
struct UpgradeTally {
    int verdicts = 0, pushed = 0, skipped = 0, failed = 0;
};

void report_upgrade_host(Context& ctx, const RigOptions& o, bool one_camera, const std::string& h,
                         const std::string& file, const Msg& reply, UpgradeTally& all,
                         std::vector<std::vector<std::string>>& rows) {
    UpgradeTally t;
    std::map<std::string, int> verdicts;
    for (const auto& cam : reply.value("cameras", Msg::array())) {
        const std::string v = cam.value("verdict", std::string("unknown"));
        const std::string who = h + ": slot " + std::to_string(cam.value("slot", 0));
        const std::string camera = cam.value("model", std::string()).empty()
                                       ? who
                                       : who + ": camera " + cam.value("model", std::string()) +
                                             " " + cam.value("version", std::string());
        std::string outcome = v;
        ++verdicts[v];
        if (v == "unknown") {
            ++t.failed;
            ctx.fail(kExitFailed,
                     camera + ": verdict unknown: " + cam.value("error", std::string()));
            rows.push_back({h, std::to_string(cam.value("slot", 0)), v, "no"});
            continue;
        }
        ++t.verdicts;
        const std::string text = cam.value("text", v);
        ctx.say(camera + ": " + text);
        if (o.check_only) {
            rows.push_back({h, std::to_string(cam.value("slot", 0)), v, "-"});
            continue;
        }
        std::string pushed = "no";
        if (cam.value("pushed", false)) {
            ++t.pushed;
            pushed = "yes";
            ctx.say(who + ": pushed " + file + fmt(" in %.2f s", cam.value("seconds", 0.0)) +
                    ", the camera now runs " + cam.value("version_after", std::string("?")));
        } else if (cam.contains("error")) {
            ++t.failed;
            ctx.fail(cam.value("exit", kExitFailed),
                     who + ": " + cam.value("error", std::string()));
        } else if (one_camera) {
            // Asked for one camera, a refusal is a failure, as `usbcam upgrade` of one slot.
            ++t.failed;
            ctx.fail(kExitFailed,
                     who + ": not pushed: " + text +
                         (cam.value("forceable", false) ? "; --force pushes it anyway" : ""));
        } else {
            ++t.skipped;
            ctx.say(who + ": skipped");
        }
        rows.push_back({h, std::to_string(cam.value("slot", 0)), v, pushed});
    }
    std::string line = h + ":";
    for (const auto& [v, n] : verdicts)
        line += " " + std::to_string(n) + " " + v;
    if (!o.check_only)
        line += "; " + std::to_string(t.pushed) + " pushed, " + std::to_string(t.skipped) +
                " skipped, " + std::to_string(t.failed) + " failed";
    ctx.say(line);
    all.verdicts += t.verdicts;
    all.pushed += t.pushed;
    all.skipped += t.skipped;
    all.failed += t.failed;
}

// The firmware file judged for every camera chosen, as `usbcam upgrade` judges it, and pushed
// where it is an upgrade (or everywhere judged with --force); --check-only pushes nothing.
int upgrade(Context& ctx, const RigOptions& o) {
    std::ifstream in(o.firmware, std::ios::binary);
    if (!in)
        throw Failure(kExitHostFile, "cannot read " + o.firmware);
    const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), {});
    if (data.empty())
        throw Failure(kExitHostFile, o.firmware + " is empty: there is nothing to push");
    const std::vector<unsigned char> head(
        data.begin(),
        data.begin() + std::min<size_t>(data.size(), static_cast<size_t>(USB_CAM_FW_HEADER_SIZE)));
    const std::string not_firmware = firmware::why_not_firmware(head);
    if (!not_firmware.empty() && !o.force)
        throw Failure(kExitHostFile, o.firmware + " is not a firmware file: " + not_firmware);
    const firmware::FwHeader fw = firmware::parse_header(head);
    const std::string sha = rig::hex_sha256(data.data(), data.size());
    ctx.say("firmware " + o.firmware + ": model " + firmware::shown(fw.model) + ", version " +
            firmware::shown(fw.version) + ", function number " + std::to_string(fw.func_num) +
            ", " + human_bytes(data.size()));
    const auto picked = selection(o.select);
    const bool one_camera = picked.size() == 1 && picked.begin()->second.size() == 1;
    Controller c(o);
    const auto [to, targets] = c.chosen(ctx, picked);
    const std::string base = fs::path(o.firmware).filename().string();
    const std::string name = rig::valid_name(base) ? base : "firmware.bin";
    const int64_t chunks =
        static_cast<int64_t>((data.size() + kFirmwareChunk - 1) / kFirmwareChunk);
    const std::string xfer = c.next_id();
    for (int64_t i = 0; i < chunks; ++i) {
        const size_t off = static_cast<size_t>(i) * kFirmwareChunk;
        const size_t n = std::min(kFirmwareChunk, data.size() - off);
        c.send({{"op", "firmware"},
                {"hosts", targets},
                {"xfer", xfer},
                {"file", name},
                {"size", data.size()},
                {"chunks", chunks},
                {"index", i},
                {"offset", off},
                {"data", rig::base64(data.data() + off, n)}});
    }
    auto replies = c.command({{"op", "upgrade"},
                              {"check_only", o.check_only},
                              {"force", o.force},
                              {"xfer", xfer},
                              {"file", name},
                              {"size", data.size()},
                              {"chunks", chunks},
                              {"sha256", sha},
                              {"hosts", targets}},
                             to, o.timeout + (o.check_only ? 0 : kPushSeconds));
    std::vector<std::vector<std::string>> rows = {{"HOST", "SLOT", "VERDICT", "PUSHED"}};
    Json hosts = Json::array();
    UpgradeTally all;
    for (const auto& h : to) {
        if (replies.count(h) == 0 || replies[h].contains("error")) {
            const std::string why = replies.count(h) ? replies[h].value("error", std::string())
                                                     : "no answer within the timeout";
            ctx.fail(kExitFailed, h + ": " + why);
            hosts.push(Json::object().set("host", h).set("error", why));
            continue;
        }
        report_upgrade_host(ctx, o, one_camera, h, name + " (" + human_bytes(data.size()) + ")",
                            replies[h], all, rows);
        hosts.push(Json::object().set("host", h).set(
            "cameras", rig::to_doc(replies[h].value("cameras", Msg::array()))));
    }
    ctx.say(format_table(rows));
    if (o.check_only) {
        ctx.say(std::to_string(all.verdicts) + " verdicts on " + std::to_string(to.size()) +
                " hosts (nothing pushed)");
    } else {
        ctx.say(std::to_string(all.pushed) + " pushed, " + std::to_string(all.skipped) +
                " skipped, " + std::to_string(all.failed) + " failed on " +
                std::to_string(to.size()) + " hosts");
    }
    ctx.doc.set("rig", o.broker.rig)
        .set("firmware", Json::object()
                             .set("file", o.firmware)
                             .set("model", fw.model)
                             .set("version", fw.version)
                             .set("function_number", fw.func_num)
                             .set("bytes", data.size())
                             .set("sha256", sha))
        .set("verdicts", all.verdicts)
        .set("pushed", all.pushed)
        .set("skipped", all.skipped)
        .set("failed", all.failed)
        .set("hosts", hosts);
    return ctx.status();
}

// Every image the agents hold that DIR lacks.
int collect_all(Context& ctx, const RigOptions& o) {
    Controller c(o);
    const std::vector<std::string> to = c.chosen(ctx, selection(o.select)).first;
    auto replies = c.command({{"op", "list"}}, to, o.timeout);
    std::vector<std::pair<std::string, Msg>> files;
    for (const auto& h : to) {
        if (replies.count(h) == 0) {
            ctx.fail(kExitFailed, h + ": did not list its images within the timeout");
            continue;
        }
        for (const auto& f : replies[h].value("files", Msg::array()))
            files.emplace_back(h, f);
    }
    collect_into(ctx, c, o, files);
    return ctx.status();
}

// The slots a command reaches on host h: those named, or every camera its retained list holds.
// A slot named that the list does not hold is a failure (no camera there), and is left out.
std::vector<int> reached_slots(Context* ctx, const Msg& targets, const std::string& h,
                               const Host& s) {
    std::set<int> held;
    for (const auto& cam : s.cameras)
        if (cam.contains("slot"))
            held.insert(cam["slot"].get<int>());
    if (!targets.contains(h) || targets[h].empty())
        return std::vector<int>(held.begin(), held.end());
    std::vector<int> slots;
    for (const auto& v : targets[h]) {
        const int slot = v.get<int>();
        if (held.count(slot) != 0)
            slots.push_back(slot);
        else if (ctx != nullptr)
            ctx->fail(kExitNoCamera, h + ": slot " + std::to_string(slot) + ": no camera there");
    }
    return slots;
}

std::string cameras_word(int n) {
    return std::to_string(n) + (n == 1 ? " camera" : " cameras");
}

std::string slot_words(const std::vector<int>& slots) {
    std::string named;
    for (int slot : slots)
        named += (named.empty() ? "" : ", ") + std::to_string(slot);
    return (slots.size() == 1 ? "slot " : "slots ") + named;
}

// What the pulls came to, per host and over the rig (the CLI's outcome counts).
struct PullCounts {
    int written = 0, same = 0, kept = 0, collided = 0, cameras = 0;
    uint64_t bytes = 0;
    void add(const Msg& r) {
        written += r.value("pulled", 0);
        same += r.value("same", 0);
        kept += r.value("kept", 0);
        collided += r.value("not_saved", 0);
        bytes += r.value("bytes", uint64_t{0});
    }
    PullCounts& operator+=(const PullCounts& n) {
        written += n.written;
        same += n.same;
        kept += n.kept;
        collided += n.collided;
        cameras += n.cameras;
        bytes += n.bytes;
        return *this;
    }
};

// "pulled 9 images (34.8 KiB) from 3 cameras[ on 2 hosts]; 3 already there (the same)".
std::string pulled_words(const PullCounts& n, const std::string& where = "") {
    return "pulled " + std::to_string(n.written) + (n.written == 1 ? " image (" : " images (") +
           human_bytes(n.bytes) + ") from " + cameras_word(n.cameras) + where +
           other_outcomes(n.same, n.kept, n.collided);
}

// A host that did not answer the pull (gone offline, or silent past the timeout): each camera
// named missed, with the images it announced before as saved on the agent.
Json missed_pull(Context& ctx, const std::string& h, const Host& s, const std::vector<int>& slots,
                 const std::vector<Msg>& announced, double timeout,
                 std::vector<std::pair<std::string, Msg>>& files) {
    const std::string why = s.state == "offline" ? "went offline during the pull"
                                                 : "no word from it for " + fmt("%.1f s", timeout);
    Json cams = Json::array();
    for (int slot : slots) {
        Json got = Json::array();
        size_t n = 0;
        for (const auto& e : announced) {
            if (e.value("slot", 0) != slot)
                continue;
            Msg f = e;
            for (const char* k : {"v", "host", "time_us", "kind", "op", "id"})
                f.erase(k);
            got.push(rig::to_doc(f));
            files.emplace_back(h, f);
            ++n;
        }
        ctx.fail(kExitFailed, h + ": slot " + std::to_string(slot) + ": pull missed (" + why +
                                  "); " + std::to_string(n) + (n == 1 ? " image" : " images") +
                                  " saved on the agent before");
        cams.push(Json::object()
                      .set("slot", slot)
                      .set("missed", true)
                      .set("announced", static_cast<int64_t>(n))
                      .set("files", std::move(got)));
    }
    return Json::object()
        .set("host", h)
        .set("answered", false)
        .set("state", s.state)
        .set("error", why)
        .set("cameras", std::move(cams));
}

// Every chosen camera's images into its agent's root as `usbcam pull` saves them; --collect
// brings each one home.
int pull(Context& ctx, const RigOptions& o) {
    const RigOptions::Pull& p = o.pull;
    if (p.count && *p.count == 0)
        throw Failure(kExitUsage, "--count 0 asks for no image");
    if (p.to && *p.to < p.from.value_or(1))
        throw Failure(kExitUsage, "--to " + std::to_string(*p.to) + " comes before --from " +
                                      std::to_string(p.from.value_or(1)));
    Controller c(o);
    const auto [to, targets] = c.chosen(ctx, selection(o.select));
    for (auto& [h, s] : c.hosts())
        if (std::find(to.begin(), to.end(), h) != to.end())
            reached_slots(&ctx, targets, h, s);  // a slot named that holds no camera is said
    Msg cmd{{"op", "pull"}, {"hosts", targets}, {"as", p.save.mode}};
    if (p.count)
        cmd["count"] = *p.count;
    if (p.from)
        cmd["from"] = *p.from;
    if (p.to)
        cmd["to"] = *p.to;
    if (!p.save.pattern.empty())
        cmd["filename"] = p.save.pattern;
    for (const auto& [key, on] :
         {std::pair<const char*, bool>{"skip_existing", p.save.skip_existing},
          {"overwrite", p.save.overwrite},
          {"delete_after", p.save.delete_after}})
        if (on)
            cmd[key] = true;
    std::map<std::string, std::vector<Msg>> events;
    auto replies = c.command_watched(cmd, to, o.timeout, events);
    auto hosts = c.hosts();
    PullCounts all;
    int missed = 0;
    Json jhosts = Json::array();
    std::vector<std::pair<std::string, Msg>> files;
    for (const auto& h : to) {
        if (replies.count(h) == 0) {
            const auto slots = reached_slots(nullptr, targets, h, hosts[h]);
            missed += static_cast<int>(slots.size());
            jhosts.push(missed_pull(ctx, h, hosts[h], slots, events[h], o.timeout, files));
            continue;
        }
        const Msg& r = replies[h];
        const int code = r.value("exit", kExitFailed);
        Json e = Json::object().set("host", h).set("answered", true);
        if (r.contains("error")) {
            ctx.fail(code, h + ": " + r["error"].get<std::string>());
            jhosts.push(e.set("error", r["error"].get<std::string>()).set("exit_code", code));
            continue;
        }
        PullCounts n;
        n.add(r);
        bool said = false;
        for (const auto& cam : r.value("cameras", Msg::array())) {
            const std::string who = h + ": slot " + std::to_string(cam.value("slot", 0));
            ++n.cameras;
            for (const auto& f : cam.value("files", Msg::array())) {
                const std::string status = f.value("status", std::string());
                ctx.say(who + ": " + f.value("path", std::string()) + " (" + status +
                        (status == "written" ? ", " + human_bytes(f.value("bytes", uint64_t{0}))
                                             : std::string()) +
                        ")");
                if (f.contains("sha256"))
                    files.emplace_back(h, f);
            }
            if (cam.contains("error")) {
                ctx.fail(code != kExitOk ? code : kExitFailed,
                         who + ": " + cam["error"].get<std::string>());
                said = true;
            }
        }
        if (code != kExitOk && !said)
            ctx.fail(code, h + ": " +
                               r.value("failure",
                                       "the pull ended with exit code " + std::to_string(code)));
        ctx.say(h + ": " + pulled_words(n));
        all += n;
        e.set("exit_code", code).set("cameras", rig::to_doc(r.value("cameras", Msg::array())));
        for (const char* k : {"pulled", "same", "kept", "not_saved", "skipped", "bytes", "seconds"})
            if (r.contains(k))
                e.set(k, rig::to_doc(r[k]));
        jhosts.push(e);
    }
    ctx.say(pulled_words(
                all, " on " + std::to_string(to.size()) + (to.size() == 1 ? " host" : " hosts")) +
            (missed > 0 ? "; " + cameras_word(missed) + " missed" : ""));
    ctx.doc.set("rig", o.broker.rig)
        .set("hosts", jhosts)
        .set("pulled", all.written)
        .set("same", all.same)
        .set("kept", all.kept)
        .set("not_saved", all.collided)
        .set("skipped", all.same + all.kept + all.collided)
        .set("bytes", all.bytes)
        .set("missed_cameras", missed);
    if (!o.collect.empty())
        collect_into(ctx, c, o, files);
    return ctx.status();
}

// rig clean and rig format: asked once for every camera chosen (as locally: a terminal's yes,
// or --yes), then each camera's result.
int destroy(Context& ctx, const RigOptions& o, const std::string& op) {
    const CleanOptions& k = o.clean;
    if (op == "clean" && k.count && !k.from)
        throw Failure(kExitUsage, "--count needs --from");
    Controller c(o);
    const auto [to, targets] = c.chosen(ctx, selection(o.select));
    auto hosts = c.hosts();
    std::string whom;
    for (const auto& h : to)
        whom += (whom.empty() ? "" : "; ") + h + " " +
                slot_words(reached_slots(&ctx, targets, h, hosts[h]));
    const bool clean = op == "clean";
    ask_consent(k.yes, clean ? clean_question(k) : kFormatQuestion, whom,
                clean ? "nothing cleaned" : "nothing formatted", clean ? "cleans" : "formats");
    Msg cmd{{"op", op}, {"hosts", targets}};
    if (clean && k.image)
        cmd["image"] = *k.image;
    if (clean && k.from)
        cmd["from"] = *k.from;
    if (clean && k.count)
        cmd["count"] = *k.count;
    auto replies = c.command(cmd, to, o.timeout);
    Json jhosts = Json::array();
    int done = 0, failed = 0;
    std::string what;
    for (const auto& h : to) {
        Json e = Json::object().set("host", h);
        if (replies.count(h) == 0 || replies[h].contains("error")) {
            const bool answered = replies.count(h) != 0;
            const std::string why =
                answered ? replies[h]["error"].get<std::string>()
                         : (hosts[h].state == "offline" ? "went offline"
                                                        : "no answer within the timeout");
            ctx.fail(answered ? replies[h].value("exit", kExitFailed) : kExitFailed,
                     h + ": " + why);
            failed += answered
                          ? 0
                          : static_cast<int>(reached_slots(nullptr, targets, h, hosts[h]).size());
            jhosts.push(e.set("answered", answered).set("error", why));
            continue;
        }
        const Msg& r = replies[h];
        what = r.value("what", op);
        int ok = 0, n = 0;
        Json cams = Json::array();
        for (const auto& cam : r.value("cameras", Msg::array())) {
            const int slot = cam.value("slot", 0);
            const int result = cam.value("result", -1);
            const std::string who = h + ": slot " + std::to_string(slot) + ": " + what;
            ++n;
            Json j = Json::object().set("slot", slot).set("ok", result == 0).set("code", result);
            if (result == 0) {
                ++ok;
                ctx.say(who + ": done");
            } else {
                const std::string err = cam.value("error", std::string());
                ctx.fail(cam.value("exit", kExitFailed), who + ": " + err);
                j.set("error", err);
            }
            cams.push(j);
        }
        done += ok;
        failed += n - ok;
        ctx.say(h + ": " + std::to_string(ok) + " of " + cameras_word(n) + " done");
        jhosts.push(
            e.set("answered", true).set("done", ok).set("failed", n - ok).set("cameras", cams));
    }
    ctx.say(what + ": " + cameras_word(done) + " done, " + std::to_string(failed) + " not, on " +
            std::to_string(to.size()) + (to.size() == 1 ? " host" : " hosts"));
    ctx.doc.set("rig", o.broker.rig)
        .set("command", what.empty() ? op : what)
        .set("done", done)
        .set("failed", failed)
        .set("hosts", jhosts);
    return ctx.status();
}

int clean_rig(Context& ctx, const RigOptions& o) {
    return destroy(ctx, o, "clean");
}

int format_rig(Context& ctx, const RigOptions& o) {
    return destroy(ctx, o, "format");
}

}  // namespace

void add_rig(CLI::App& app, Context& ctx) {
    CLI::App* group = add_group(
        app, ctx, "rig", "The controller of a rig of agents on many computers (not in usbcam.exe)");
    auto o = options<RigOptions>();
    // The broker's options go before the subcommand (usbcam rig --broker ... status) or after it
    // (usbcam rig status --broker ...): both land in the same place, checked when it runs.
    auto common = [&](CLI::App* sub) {
        rig::add_broker_options(sub, o->broker, false);
        sub->add_option("--timeout", o->timeout, "Seconds an agent has to answer (default 5)")
            ->check(seconds_arg(0.1, 3600));
    };
    common(group);
    auto checked = [o](int (*handler)(Context&, const RigOptions&)) {
        return [o, handler](Context& ctx) {
            rig::require_broker(o->broker);
            return handler(ctx, *o);
        };
    };
    CLI::App* st = add_subcommand(*group, ctx, "status", "Every agent and camera of the rig",
                                  Needs::Nothing, checked(status));
    common(st);
    CLI::App* cap = add_subcommand(*group, ctx, "capture",
                                   "Fire every camera of the rig (or those named) at one instant",
                                   Needs::Nothing, checked(capture));
    common(cap);
    cap->add_option("cameras", o->select, "HOST or HOST:SLOTS (default: every camera)");
    cap->add_option("--at", o->at,
                    "The fire instant: +SECONDS from now, or seconds since the epoch (default: "
                    "the worst round trip measured, twice, plus 200 ms)")
        ->option_text("TIME");
    cap->add_flag("--download", o->download, "Each agent saves the new images under its --root");
    cap->add_option("--collect", o->collect,
                    "Bring every new image home into DIR/HOST/..., its SHA-256 checked")
        ->option_text("DIR")
        ->needs("--download");
    CLI::App* col = add_subcommand(*group, ctx, "collect",
                                   "Bring home every image the agents hold that DIR lacks",
                                   Needs::Nothing, checked(collect_all));
    common(col);
    CLI::App* up = add_subcommand(*group, ctx, "upgrade",
                                  "Check a firmware file against every camera of the rig (or those "
                                  "named), then push it to each camera it is an upgrade for",
                                  Needs::Nothing, checked(upgrade));
    common(up);
    up->add_option("file", o->firmware, "The firmware file")->required();
    up->add_option("cameras", o->select, "HOST or HOST:SLOTS (default: every camera)");
    auto* check = up->add_flag("--check-only", o->check_only, "Only report each camera's verdict");
    up->add_flag("--force", o->force,
                 "Push even when the verdict is not \"upgrade\", or the file does not look "
                 "like firmware")
        ->excludes(check);
    col->add_option("dir", o->collect, "Where images go (DIR/HOST/...)")->required();
    col->add_option("hosts", o->select, "Only these hosts");
    CLI::App* pl =
        add_subcommand(*group, ctx, "pull",
                       "Each agent pulls its cameras' images into its --root as `usbcam pull` does",
                       Needs::Nothing, checked(pull));
    common(pl);
    pl->add_option("cameras", o->select, "HOST or HOST:SLOTS (default: every camera)");
    auto* count = pl->add_option("-n,--count", o->pull.count,
                                 "Images to pull from each camera (default: its image count)")
                      ->check(count_arg());
    pl->add_option("--from", o->pull.from,
                   "The first image to pull (1-based, in the camera's order)")
        ->check(image_number());
    pl->add_option("--to", o->pull.to, "The last image to pull")
        ->check(image_number())
        ->excludes(count);
    pl->add_option("--as", o->pull.save.mode,
                   "file: as the camera names them (default); data: the image bytes under the "
                   "short name; package: raw packages, header included")
        ->check(CLI::IsMember({"file", "data", "package"}));
    pl->add_option("--filename", o->pull.save.pattern,
                   "The agents' file names under their roots, as `usbcam pull --filename` "
                   "(each camera in its slotN folder unless the pattern says otherwise)")
        ->option_text("PATTERN");
    auto* skip = pl->add_flag("--skip-existing", o->pull.save.skip_existing,
                              "Leave every existing file on the agents as it is");
    pl->add_flag("--overwrite", o->pull.save.overwrite, "Replace existing files on the agents")
        ->excludes(skip);
    pl->add_flag("--delete-after", o->pull.save.delete_after,
                 "Clean each image from its camera once its agent wrote, synced and read it back");
    pl->add_option("--collect", o->collect,
                   "Bring every pulled image home into DIR/HOST/..., its SHA-256 checked")
        ->option_text("DIR");
    for (const char* op : {"clean", "format"}) {
        const bool clean = std::string(op) == "clean";
        CLI::App* d = add_subcommand(
            *group, ctx, op,
            clean ? "Clean images from the rig's cameras (asked first, as `usbcam clean`)"
                  : "Format the cards of the rig's cameras (asked first, as `usbcam format`)",
            Needs::Nothing, checked(clean ? clean_rig : format_rig));
        common(d);
        d->add_option("cameras", o->select, "HOST or HOST:SLOTS (default: every camera)");
        d->add_flag("-y,--yes", o->clean.yes,
                    clean ? "Clean without asking (needed off a terminal)"
                          : "Format without asking (needed off a terminal)");
        if (clean) {
            auto* image = d->add_option("--image", o->clean.image, "Clean this image only")
                              ->check(image_number());
            d->add_option("--from", o->clean.from, "Clean from this image (1-based)")
                ->check(image_number())
                ->excludes(image);
            d->add_option("--count", o->clean.count, "How many images from --from (default 1)")
                ->check(image_number());
        }
    }
}

}  // namespace usbcam
