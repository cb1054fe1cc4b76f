#include "mqtt_rig.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <fstream>
#include <sstream>

#include "cli.h"
#include "sha256.h"

namespace usbcam::rig {

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void add_broker_options(CLI::App* sub, BrokerOptions& o, bool required) {
    sub->add_option("--broker", o.broker, "The MQTT broker: mqtt://HOST:PORT or mqtts://HOST:PORT")
        ->required(required)
        ->option_text("URL");
    sub->add_option("--rig", o.rig, "The rig's name (the second level of every topic)")
        ->required(required)
        ->option_text("NAME");
    sub->add_option("--user", o.user, "The broker user")->option_text("USER");
    sub->add_option("--password-file", o.password_file,
                    "A file whose first line is the broker user's password")
        ->option_text("FILE");
    sub->add_option("--tls-ca", o.tls_ca,
                    "TLS: check the broker's certificate against this CA file")
        ->option_text("FILE");
}

void require_broker(const BrokerOptions& o) {
    if (o.broker.empty()) {
        throw Failure(kExitUsage, "--broker is required");
    }
    if (o.rig.empty()) {
        throw Failure(kExitUsage, "--rig is required");
    }
}

bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

MqttOptions link_options(const BrokerOptions& o, const std::string& client_id) {
    MqttOptions m;
    auto b = parse_broker(o.broker);
    if (!b) {
        throw Failure(
            kExitUsage,
            "'" + o.broker + "' is not a broker address (mqtt://HOST:PORT or mqtts://...)");
    }
    if (!valid_name(o.rig)) {
        throw Failure(kExitUsage, "'" + o.rig + "' is not a rig name (letters, digits, - _ .)");
    }
    m.broker = *b;
    m.client_id = client_id;
    m.user = o.user;
    if (!o.password_file.empty()) {
        std::ifstream in(o.password_file);
        if (!in) {
            throw Failure(kExitHostFile, "cannot read the password file " + o.password_file);
        }
        std::getline(in, m.password);
        while (!m.password.empty() && (m.password.back() == '\r' || m.password.back() == '\n')) {
            m.password.pop_back();
        }
    }
    if (!o.tls_ca.empty()) {
        m.tls_ca = o.tls_ca;
        m.broker.tls = true;
    }
    return m;
}

namespace {
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64(const unsigned char* data, size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < size; i += 3) {
        const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    if (i < size) {
        uint32_t v = data[i] << 16;
        if (i + 1 < size) {
            v |= data[i + 1] << 8;
        }
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += i + 1 < size ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool unbase64(const std::string& text, std::vector<unsigned char>& out) {
    out.clear();
    if (text.size() % 4 != 0) {
        return false;
    }
    out.reserve(text.size() / 4 * 3);
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad != 0 || (v[k] = value(c)) < 0) {
                return false;
            }
        }
        const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<unsigned char>(n >> 16));
        if (pad < 2)
            out.push_back(static_cast<unsigned char>((n >> 8) & 255));
        if (pad < 1)
            out.push_back(static_cast<unsigned char>(n & 255));
    }
    return true;
}

std::string hex_digest(const Sha256Digest& d) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

std::string hex_sha256(const unsigned char* data, size_t size) {
    return hex_digest(sha256(data, size));
}

std::string file_sha256(const std::string& path, uint64_t& size) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "";
    Sha256 h;
    std::vector<unsigned char> block(1 << 20);
    size = 0;
    ssize_t n = 0;
    while ((n = ::read(fd, block.data(), block.size())) > 0) {
        h.update(block.data(), static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    }
    ::close(fd);
    if (n < 0)
        return "";
    return hex_digest(h.finish());
}

Json to_doc(const Msg& m) {
    switch (m.type()) {
        case Msg::value_t::object: {
            Json o = Json::object();
            for (auto it = m.begin(); it != m.end(); ++it) {
                o.set(it.key(), to_doc(it.value()));
            }
            return o;
        }
        case Msg::value_t::array: {
            Json a = Json::array();
            for (const auto& v : m) {
                a.push(to_doc(v));
            }
            return a;
        }
        case Msg::value_t::string:
            return Json(m.get<std::string>());
        case Msg::value_t::boolean:
            return Json(m.get<bool>());
        case Msg::value_t::number_integer:
            return Json(m.get<int64_t>());
        case Msg::value_t::number_unsigned:
            return Json(static_cast<int64_t>(m.get<uint64_t>()));
        case Msg::value_t::number_float:
            return Json(m.get<double>());
        default:
            return Json();
    }
}

}  // namespace usbcam::rig
