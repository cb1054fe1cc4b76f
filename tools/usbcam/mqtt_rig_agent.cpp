// usbcam agent: one computer's cameras in a rig. It publishes its state (retained, with a last
// will "offline") and its cameras (retained), carries out the controller's commands on
// usbcam/<rig>/cmd for the cameras it holds, answers each on its own reply topic, and announces
// every image it saves under --root on its events topic. A command id seen before is not run
// again (a QoS 1 message may arrive twice).
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "host_files.h"
#include "mqtt_rig.h"
#include "mqtt_rig_firmware.h"
#include "mqtt_rig_pull.h"
#include "results.h"
#include "saving.h"
#include "subcommands.h"
#include "upgrade.h"
#include "usb_cam.h"

namespace usbcam {
namespace {

using rig::Msg;
namespace fs = std::filesystem;

std::atomic<bool> g_stop{false};
void on_signal(int) {
    g_stop = true;
}

// How long after its instant a capture command may still be fired.
constexpr int64_t kLateLimitUs = 1000000;
// How long before its instant the cameras are armed (opening and claiming five takes some 10 ms;
// the library holds them for at most 60 s).
constexpr int64_t kArmAheadUs = 500000;

struct AgentOptions {
    rig::BrokerOptions broker;
    std::string id;
    std::string root = ".";
    size_t chunk = 256 * 1024;
};

// What the agent knows of one camera between commands: where in its order the next image it
// sends is, and the names it held before a trigger (no old image is saved as a new one).
struct Cam {
    int slot = 0;
    int next = 0;
    std::set<std::string> old_names;
};

class Agent {
  public:
    Agent(Context& ctx, const AgentOptions& o)
        : ctx_(ctx), o_(o), topics_{o.broker.rig}, buf_(USB_CAM_DATA_CAPACITY) {
        for (int slot : ctx.cameras) {
            cams_[slot].slot = slot;
        }
        root_ = absolute_dir(o.root);
        make_writable_dir(root_);
        if (const int n = rig::remove_partial_files(root_)) {
            std::fprintf(stderr, "%s agent: removed %d half-written %s under %s\n",
                         ctx.prog.c_str(), n, n == 1 ? "file" : "files", root_.c_str());
        }
        inbox_ = std::make_unique<rig::FirmwareInbox>(root_);
        MqttOptions m = rig::link_options(o.broker, "usbcam-agent-" + o.broker.rig + "-" + o.id);
        m.will = MqttOptions::Will{topics_.state(o.id), state_payload("offline"), true};
        link_ = std::make_unique<MqttLink>(m);
    }

    int run() {
        link_->on_message([this](const std::string& topic, const std::string& payload) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.size() < 1000) {
                queue_.emplace_back(topic, payload);
            }
            wake_.notify_one();
        });
        link_->on_connect([this](bool up, const std::string& why) {
            if (up) {
                // Again after every reconnection: the will may have replaced the retained state.
                link_->publish(topics_.state(o_.id), state_payload("online"), true);
                // A broker that restarted without its store lost the retained cameras too: the
                // main loop publishes them again (the library is not called from here).
                std::lock_guard<std::mutex> lock(mutex_);
                republish_ = true;
                wake_.notify_one();
            } else {
                std::fprintf(stderr, "%s agent: broker: %s\n", ctx_.prog.c_str(), why.c_str());
            }
        });
        link_->subscribe(topics_.cmd(), 1);
        link_->start();
        if (!link_->wait_connected(10000)) {
            throw Failure(kExitFailed, "the broker did not take the agent: " + link_->why());
        }
        publish_cameras();
        ctx_.say("agent " + o_.id + " of rig " + o_.broker.rig + ": " +
                 std::to_string(cams_.size()) + " cameras, images into " + root_);
        std::fflush(stdout);
        while (!g_stop) {
            std::pair<std::string, std::string> m;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait_for(lock, std::chrono::milliseconds(200),
                               [this] { return !queue_.empty() || republish_; });
                if (republish_) {
                    republish_ = false;
                    lock.unlock();
                    publish_cameras();
                    continue;
                }
                if (queue_.empty()) {
                    continue;
                }
                m = std::move(queue_.front());
                queue_.pop_front();
            }
            handle(m.second);
        }
        link_->publish(topics_.state(o_.id), state_payload("offline"), true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        link_->stop();
        return kExitOk;
    }

  private:
    std::string state_payload(const std::string& state) const {
        return Msg{{"v", rig::kVersion},
                   {"host", o_.id},
                   {"state", state},
                   {"cameras", cams_.size()},
                   {"time_us", rig::now_us()}}
            .dump();
    }

    Msg camera_list() {
        Msg list = Msg::array();
        for (auto& [slot, c] : cams_) {
            Msg cam{{"slot", slot}};
            char text[256] = {0};
            if (usb_cam_get_model(slot, text) == 0) {
                cam["model"] = std::string(text);
            }
            char ver[256] = {0};
            if (usb_cam_get_dev_ver(slot, ver) == 0) {
                cam["version"] = std::string(ver);
            }
            int n = 0;
            if (usb_cam_get_img_cnt(slot, &n) == 0) {
                cam["images"] = n;
            }
            if (usb_cam_get_free_pic_cnt(slot, &n) == 0) {
                cam["free"] = n;
            }
            list.push_back(cam);
        }
        return list;
    }

    void publish_cameras() {
        link_->publish(
            topics_.cameras(o_.id),
            Msg{{"v", rig::kVersion}, {"host", o_.id}, {"cameras", camera_list()}}.dump(), true);
    }

    void event(Msg e) {
        e["v"] = rig::kVersion;
        e["host"] = o_.id;
        e["time_us"] = rig::now_us();
        link_->publish(topics_.events(o_.id), e.dump());
    }

    // A command whose fields the agent could not use is refused as a malformed one is.
    void refused_fields(const std::string& op, const Msg& r) {
        if (r.contains("error") && r.value("exit", 0) == kExitUsage) {
            refuse(op + ": " + r["error"].get<std::string>());
        }
    }

    void refuse(const std::string& why) {
        std::fprintf(stderr, "%s agent: command refused: %s\n", ctx_.prog.c_str(), why.c_str());
        event({{"kind", "refused"}, {"why", why}});
    }

    void reply(const std::string& id, Msg r) {
        r["v"] = rig::kVersion;
        r["id"] = id;
        r["host"] = o_.id;
        r["agent_us"] = rig::now_us();
        const std::string payload = r.dump();
        link_->publish(topics_.reply(o_.id, id), payload);
        // Kept for `again`: a reply lost with the broker is asked for once more. Not a chunk's:
        // the collector asks for a lost chunk itself.
        if (r.value("op", std::string()) != "fetch") {
            answered_[id] = payload;
            answered_order_.push_back(id);
            if (answered_order_.size() > 64) {
                answered_.erase(answered_order_.front());
                answered_order_.pop_front();
            }
        }
    }

    // The reply to command `of` once more, on its own reply topic: the controller came back to
    // the broker (or saw this agent come back) before the first one reached it. A command that
    // never came is said so, and is not run should it come later.
    void again(const std::string& of) {
        auto kept = answered_.find(of);
        if (kept != answered_.end()) {
            link_->publish(topics_.reply(o_.id, of), kept->second);
            return;
        }
        const bool came = !seen_.insert(of).second;
        if (!came) {
            seen_order_.push_back(of);
        }
        Msg r{{"op", "again"},
              {"error", came ? "the command ran here, and its answer is no longer kept"
                             : "the command did not reach this agent"}};
        reply(of, r);
    }

    // The slots a command names for this host: every camera when it names none.
    std::vector<int> chosen(const Msg& cmd, bool& mine) {
        std::vector<int> slots;
        mine = true;
        if (cmd.contains("hosts") && cmd["hosts"].is_object()) {
            const Msg& hosts = cmd["hosts"];
            if (!hosts.contains(o_.id)) {
                mine = false;
                return slots;
            }
            const Msg& s = hosts[o_.id];
            if (s.is_array() && !s.empty()) {
                for (const auto& v : s) {
                    if (v.is_number_integer() && cams_.count(v.get<int>()) != 0) {
                        slots.push_back(v.get<int>());
                    }
                }
                return slots;
            }
        }
        for (auto& [slot, c] : cams_) {
            slots.push_back(slot);
        }
        return slots;
    }

    void handle(const std::string& payload) {
        Msg cmd = Msg::parse(payload, nullptr, false);
        if (cmd.is_discarded() || !cmd.is_object()) {
            refuse("not a JSON object");
            return;
        }
        if (!cmd.contains("v") || cmd["v"] != rig::kVersion) {
            refuse("not version " + std::to_string(rig::kVersion));
            return;
        }
        if (!cmd.contains("id") || !cmd["id"].is_string() ||
            !rig::valid_name(cmd["id"].get<std::string>()) || !cmd.contains("op") ||
            !cmd["op"].is_string()) {
            refuse("no usable id or op");
            return;
        }
        const std::string id = cmd["id"];
        const std::string op = cmd["op"];
        bool mine = true;
        std::vector<int> slots = chosen(cmd, mine);
        if (!mine) {
            return;
        }
        if (!seen_.insert(id).second) {
            event({{"kind", "duplicate"}, {"id", id}, {"op", op}});
            return;  // delivered again: it ran once already
        }
        seen_order_.push_back(id);
        if (seen_order_.size() > 4096) {
            seen_.erase(seen_order_.front());
            seen_order_.pop_front();
        }
        try {
            if (op == "again") {
                const std::string of = cmd.value("of", std::string());
                if (!rig::valid_name(of)) {
                    refuse("again without a usable command id");
                } else {
                    again(of);
                }
            } else if (op == "ping") {
                reply(id, {{"op", op}, {"sent_us", cmd.value("sent_us", int64_t{0})}});
            } else if (op == "status") {
                reply(id, {{"op", op}, {"cameras", camera_list()}});
            } else if (op == "capture") {
                capture(id, cmd, slots);
            } else if (op == "list") {
                reply(id, {{"op", op}, {"files", list_files()}});
            } else if (op == "fetch") {
                fetch(id, cmd);
            } else if (op == "firmware") {
                const std::string why = inbox_->add(cmd);
                if (!why.empty()) {
                    refuse(why + " (command " + id + ")");
                }
            } else if (op == "upgrade") {
                upgrade(id, cmd, slots);
            } else if (op == "pull") {
                pull(id, cmd, slots);
            } else if (op == "clean" || op == "format") {
                const Msg r = rig::agent_clean(op, cmd, slots);
                refused_fields(op, r);
                reply(id, r);
                publish_cameras();
            } else {
                refuse("unknown op '" + op + "'");
                reply(id, {{"op", op}, {"error", "unknown op"}});
            }
        } catch (const std::exception& e) {
            reply(id, {{"op", op}, {"error", e.what()}});
        }
    }

    // Fires the chosen cameras at the command's instant of this host's clock, then (download)
    // saves each one's new images under the root and announces them.
    void capture(const std::string& id, const Msg& cmd, const std::vector<int>& slots) {
        const int64_t at = cmd.value("at_us", int64_t{0});
        const bool download = cmd.value("download", false);
        Msg r{{"op", "capture"}, {"at_us", at}};
        // A command that reaches the agent after its instant (held by the broker through a
        // partition or a reconnection) is not fired late: the rig has moved on.
        const int64_t passed = rig::now_us() - at;
        if (at > 0 && passed > kLateLimitUs) {
            char why[96];
            std::snprintf(why, sizeof why, "the fire instant passed %.3f s before the command came",
                          passed / 1e6);
            refuse(std::string(why) + " (command " + id + ")");
            r["error"] = why;
            reply(id, r);
            return;
        }
        if (slots.empty()) {
            r["cameras"] = Msg::array();
            r["files"] = Msg::array();
            reply(id, r);
            return;
        }
        std::map<int, int> before;
        for (int slot : slots) {
            int n = 0;
            before[slot] = usb_cam_get_img_cnt(slot, &n) == 0 ? n : -1;
        }
        // Sleep to shortly before the instant, then arm: the library opens and claims every
        // camera and fires them all at the instant of this host's clock; each camera's offset is
        // its own request's completion minus the instant.
        const int64_t early = at - rig::now_us();
        if (early > kArmAheadUs) {
            std::this_thread::sleep_for(std::chrono::microseconds(early - kArmAheadUs));
        }
        std::vector<int> results(slots.size(), -1);
        std::vector<usb_cam_int64> offset(slots.size(), -1);
        const int n = static_cast<int>(slots.size());
        const int64_t called = rig::now_us();  // without an instant, the fire's moment
        if (at > 0) {
            usb_cam_capture_slots_at(slots.data(), n, results.data(), offset.data(), at);
        } else {
            usb_cam_capture_slots(slots.data(), n, results.data(), offset.data());
        }
        Msg cams = Msg::array();
        int64_t first = -1;
        for (size_t i = 0; i < slots.size(); ++i) {
            Msg c{{"slot", slots[i]}, {"result", results[i]}};
            if (results[i] == 0 && offset[i] >= 0) {
                c["fired_us"] = (at > 0 ? at : called) + offset[i];
                c["offset_us"] = at > 0 ? offset[i] : 0;
                first = first < 0 ? offset[i] : std::min<int64_t>(first, offset[i]);
            }
            cams.push_back(c);
        }
        r["late_us"] = at > 0 && first >= 0 ? first : 0;
        r["cameras"] = cams;
        Msg files = Msg::array();
        Msg errors = Msg::array();
        if (download) {
            Context quiet;
            quiet.json = true;  // the saver's lines are the agent's events here
            Saver saver(quiet, SaveOptions{}, root_, true);
            for (size_t i = 0; i < slots.size(); ++i) {
                if (results[i] != 0) {
                    continue;
                }
                download_new(cams_[slots[i]], before[slots[i]], saver, files, errors);
            }
        }
        r["files"] = files;
        r["errors"] = errors;
        reply(id, r);
        publish_cameras();
    }

    void download_new(Cam& c, int count, Saver& saver, Msg& files, Msg& errors) {
        int after = 0;
        if (count < 0 || usb_cam_get_img_cnt(c.slot, &after) != 0 || after <= count) {
            errors.push_back({{"slot", c.slot}, {"error", "the capture added no image"}});
            return;
        }
        const int skip = count >= c.next ? count - c.next : after - c.next + count;
        for (int i = 0; i < skip + (after - count); ++i) {
            const Fetched f = fetch_next(c.slot, buf_);
            if (f.result <= 0) {
                errors.push_back({{"slot", c.slot}, {"error", "new image: " + f.error.message}});
                return;
            }
            c.next = (c.next + 1) % after;
            if (i < skip) {
                c.old_names.insert(f.image.camera_name);
                continue;
            }
            if (!c.old_names.insert(f.image.camera_name).second) {
                errors.push_back(
                    {{"slot", c.slot},
                     {"error", "the camera sent an image it held before: " + f.image.camera_name}});
                continue;
            }
            const Saver::Saved s = saver.save(c.slot, f.image, ++seq_);
            const std::string rel = s.path.substr(root_.size() + 1);
            const std::string sha = rig::hex_sha256(f.image.image, f.image.image_size);
            Msg file{{"slot", c.slot}, {"name", f.image.camera_name},
                     {"path", rel},    {"size", f.image.image_size},
                     {"sha256", sha},  {"status", Saver::status_word(s.outcome)}};
            if (s.outcome == Saver::Outcome::Written || s.outcome == Saver::Outcome::Same) {
                index_[rel] = {f.image.image_size, sha};
            }
            files.push_back(file);
            Msg e = file;
            e["kind"] = "image";
            event(e);
        }
    }

    // The chosen cameras' images into the root as `usbcam pull` saves them, each one announced
    // as it is saved (with the command's id: the controller sees the pull go on).
    void pull(const std::string& id, const Msg& cmd, const std::vector<int>& slots) {
        Msg r = rig::agent_pull(ctx_, root_, cmd, slots, [&](const Msg& file) {
            index_[file["path"].get<std::string>()] = {file["size"].get<uint64_t>(),
                                                       file["sha256"].get<std::string>()};
            Msg e = file;
            e["kind"] = "image";
            e["op"] = "pull";
            e["id"] = id;
            event(e);
        });
        refused_fields("pull", r);
        reply(id, r);
        publish_cameras();
    }

    // Every file under the root, with its size and SHA-256 (known ones from the index).
    Msg list_files() {
        Msg files = Msg::array();
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file(ec)) {
                continue;
            }
            const std::string rel = it->path().string().substr(root_.size() + 1);
            if (rel.find(".part") != std::string::npos || rel[0] == '.') {
                continue;
            }
            const uint64_t size = it->file_size(ec);
            auto known = index_.find(rel);
            if (known == index_.end() || known->second.first != size) {
                uint64_t read = 0;
                const std::string sha = rig::file_sha256(it->path().string(), read);
                known = index_.insert_or_assign(rel, std::make_pair(read, sha)).first;
            }
            files.push_back({{"path", rel}, {"size", size}, {"sha256", known->second.second}});
        }
        return files;
    }

    // The firmware file the command names, staged from its chunks, judged for each chosen
    // camera as `usbcam upgrade` judges it and pushed where it is an upgrade (or with force);
    // nothing is pushed from a file that did not arrive whole and unchanged.
    void upgrade(const std::string& id, const Msg& cmd, const std::vector<int>& slots) {
        const bool check_only = cmd.value("check_only", false);
        const bool force = cmd.value("force", false);
        const rig::FirmwareInbox::Ready f =
            inbox_->take(cmd.value("xfer", std::string()), cmd.value("file", std::string()),
                         cmd.value("size", uint64_t{0}), cmd.value("sha256", std::string()),
                         cmd.value("chunks", int64_t{0}));
        Msg r{{"op", "upgrade"}, {"file", f.name}, {"check_only", check_only}};
        if (!f.why.empty()) {
            refuse(f.why + ": nothing pushed (command " + id + ")");
            inbox_->drop();
            r["error"] = f.why + "; nothing pushed";
            reply(id, r);
            return;
        }
        std::ifstream in(f.dir + "/" + f.name, std::ios::binary);
        std::vector<unsigned char> head(USB_CAM_FW_HEADER_SIZE);
        in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<size_t>(in.gcount()));
        const firmware::FwHeader fw = firmware::parse_header(head);
        Msg cams = Msg::array();
        bool pushed_any = false;
        for (int slot : slots) {
            const firmware::CameraCheck c =
                firmware::check_camera(slot, f.dir.c_str(), f.name.c_str(), fw);
            const firmware::Judgement& j = c.judgement;
            Msg cam{{"slot", slot}, {"model", c.model}, {"version", c.version}, {"pushed", false}};
            if (!j.known) {
                cam["verdict"] = "unknown";
                cam["error"] = c.error;
                cams.push_back(cam);
                continue;
            }
            cam["verdict"] = firmware::verdict_word(j);
            cam["reason"] = j.reason;
            cam["text"] = j.text;
            cam["forceable"] = j.forceable;
            if (!check_only && (j.verdict == 1 || force)) {
                push(slot, f, cam);
                pushed_any = true;
            }
            cams.push_back(cam);
        }
        inbox_->drop();
        r["cameras"] = cams;
        reply(id, r);
        if (pushed_any) {
            publish_cameras();
        }
    }

    // One camera's push with the library's push export; its progress in the events a quarter
    // at a time, and the version the camera runs afterwards.
    void push(int slot, const rig::FirmwareInbox::Ready& f, Msg& cam) {
        struct Progress {
            Agent* agent;
            int slot;
            long long next = 25;
        } progress{this, slot};
        auto report = [](void* self, usb_cam_int64 done, usb_cam_int64 total) -> int {
            auto* p = static_cast<Progress*>(self);
            const long long percent = total > 0 ? done * 100 / total : 100;
            if (percent >= p->next) {
                p->next = percent - percent % 25 + 25;
                p->agent->event({{"kind", "push"}, {"slot", p->slot}, {"percent", percent}});
            }
            return 0;
        };
        const auto started = std::chrono::steady_clock::now();
        const int r = usb_cam_push_file(slot, f.dir.c_str(), f.name.c_str(), report, &progress);
        cam["seconds"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        cam["pushed"] = r == USB_CAM_OK;
        if (r != USB_CAM_OK) {
            const LibraryFailure e = library_failure(Api::Push, r, f.name);
            cam["error"] = e.message;
            cam["exit"] = e.exit;
            return;
        }
        char ver[USB_CAM_NAME_SIZE] = {0};
        if (usb_cam_get_dev_ver(slot, ver) == 0) {
            cam["version_after"] = std::string(ver);
        }
    }

    // One chunk of a file under the root.
    void fetch(const std::string& id, const Msg& cmd) {
        const std::string rel = cmd.value("path", std::string());
        const fs::path p = fs::path(rel).lexically_normal();
        if (rel.empty() || p.is_absolute() || p.begin()->string() == "..") {
            refuse("fetch of a path outside the root: " + rel);
            reply(id, {{"op", "fetch"}, {"path", rel}, {"error", "not a path under the root"}});
            return;
        }
        const int64_t offset = cmd.value("offset", int64_t{0});
        std::ifstream in(root_ + "/" + p.string(), std::ios::binary);
        if (!in) {
            reply(id, {{"op", "fetch"}, {"path", rel}, {"error", "no such file"}});
            return;
        }
        in.seekg(0, std::ios::end);
        const int64_t size = in.tellg();
        // As long as asked, up to the agent's own chunk (the controller asks for 256 KiB).
        const int64_t asked = cmd.value("length", int64_t{0});
        const int64_t most = asked > 0 ? std::min<int64_t>(asked, o_.chunk) : o_.chunk;
        const int64_t n = std::max<int64_t>(0, std::min<int64_t>(most, size - offset));
        std::vector<unsigned char> data(static_cast<size_t>(n));
        in.seekg(offset);
        in.read(reinterpret_cast<char*>(data.data()), n);
        reply(id, {{"op", "fetch"},
                   {"path", rel},
                   {"offset", offset},
                   {"size", size},
                   {"data", rig::base64(data.data(), data.size())}});
    }

    Context& ctx_;
    const AgentOptions& o_;
    rig::Topics topics_;
    std::string root_;
    std::unique_ptr<MqttLink> link_;
    std::map<int, Cam> cams_;
    std::vector<unsigned char> buf_;
    int seq_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::string, std::string>> queue_;
    bool republish_ = false;
    std::set<std::string> seen_;
    std::deque<std::string> seen_order_;
    std::map<std::string, std::string> answered_;  // command id -> its reply, the last 64
    std::deque<std::string> answered_order_;
    std::map<std::string, std::pair<uint64_t, std::string>> index_;
    std::unique_ptr<rig::FirmwareInbox> inbox_;
};

}  // namespace

void add_agent(CLI::App& app, Context& ctx) {
    auto o = options<AgentOptions>();
    CLI::App* sub = add_subcommand(
        app, ctx, "agent",
        "Serve this computer's cameras to a rig's controller over an MQTT broker (not in "
        "usbcam.exe)",
        Needs::Camera, [o](Context& ctx) {
            if (o->id.empty()) {
                char host[256] = {0};
                gethostname(host, sizeof host - 1);
                o->id = host;
            }
            if (!rig::valid_name(o->id)) {
                throw Failure(kExitUsage,
                              "'" + o->id + "' is not a host id (letters, digits, - _ .)");
            }
            Agent agent(ctx, *o);
            struct sigaction sa {};
            sa.sa_handler = on_signal;
            struct sigaction old_int {
            }, old_term{};
            sigaction(SIGINT, &sa, &old_int);
            sigaction(SIGTERM, &sa, &old_term);
            const int rc = agent.run();
            sigaction(SIGINT, &old_int, nullptr);
            sigaction(SIGTERM, &old_term, nullptr);
            return rc;
        });
    rig::add_broker_options(sub, o->broker);
    sub->add_option("--id", o->id, "This host's name in the rig (default: the host name)")
        ->option_text("HOST");
    sub->add_option("--root", o->root, "Where captured images are saved (default: .)")
        ->option_text("DIR");
}

}  // namespace usbcam
