// What the rig's agents and its controller share: the topic tree, the payloads' version, the
// clock both sides stamp messages with, and the options every rig command takes to reach the
// broker (docs/rig.md).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mqtt_link.h"
#include "output.h"
#include "sha256.h"

namespace CLI {
class App;
}

namespace usbcam::rig {

using Msg = nlohmann::json;

// Every payload carries "v": this; one of another version is refused, not guessed at.
constexpr int kVersion = 1;

// usbcam/<rig>/...
struct Topics {
    std::string rig;
    std::string base() const { return "usbcam/" + rig; }
    std::string cmd() const { return base() + "/cmd"; }
    std::string host(const std::string& h) const { return base() + "/" + h; }
    std::string state(const std::string& h) const { return host(h) + "/state"; }
    std::string cameras(const std::string& h) const { return host(h) + "/cameras"; }
    std::string events(const std::string& h) const { return host(h) + "/events"; }
    std::string reply(const std::string& h, const std::string& id) const {
        return host(h) + "/reply/" + id;
    }
};

// Microseconds since the epoch on this host's clock (hosts are expected to run NTP or PTP).
int64_t now_us();

// The broker options of agent and rig alike.
struct BrokerOptions {
    std::string broker;
    std::string rig;
    std::string user;
    std::string password_file;
    std::string tls_ca;
};
// --broker and --rig are required unless `required` is false: the rig's controller takes them
// before or after its subcommand and checks them itself (require_broker).
void add_broker_options(CLI::App* sub, BrokerOptions& o, bool required = true);
// Throws Failure(kExitUsage) naming the first of --broker and --rig that was not given.
void require_broker(const BrokerOptions& o);
// The link's options from the command line's: throws Failure (kExitUsage, kExitHostFile) for an
// address that is none or a password file that cannot be read.
MqttOptions link_options(const BrokerOptions& o, const std::string& client_id);

// A host or rig name usable as one topic level: letters, digits, '-', '_' and '.'.
bool valid_name(const std::string& name);

std::string base64(const unsigned char* data, size_t size);
// Empty optional-free form: false when the text is not base64.
bool unbase64(const std::string& text, std::vector<unsigned char>& out);

std::string hex_sha256(const unsigned char* data, size_t size);
// 64 hexadecimal digits.
std::string hex_digest(const Sha256Digest& d);
// The SHA-256 of a file read a block at a time, and its size; "" when it cannot be read.
std::string file_sha256(const std::string& path, uint64_t& size);

// A parsed payload as the CLI's own JSON (its --json documents).
Json to_doc(const Msg& m);

}  // namespace usbcam::rig
