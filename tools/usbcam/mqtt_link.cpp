#include "mqtt_link.h"

#include <mosquitto.h>

#include <chrono>
#include <stdexcept>

namespace usbcam {

namespace {

// mosquitto_lib_init is not safe to call from two threads at once; one call per process.
void library_once() {
    static const int rc = mosquitto_lib_init();
    (void)rc;
}

std::string connack_text(int rc) {
    return std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
}

}  // namespace

std::optional<BrokerAddress> parse_broker(const std::string& url) {
    BrokerAddress address;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        address.tls = true;
        address.port = 8883;
    } else {
        return std::nullopt;
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    std::string host = rest;
    const auto colon = rest.rfind(':');
    if (colon != std::string::npos && rest.find(']') == std::string::npos) {
        host = rest.substr(0, colon);
        const std::string port = rest.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        address.port = std::stoi(port);
        if (address.port < 1 || address.port > 65535)
            return std::nullopt;
    }
    if (host.empty() || host.find_first_of("/@ ") != std::string::npos)
        return std::nullopt;
    address.host = host;
    return address;
}

MqttLink::MqttLink(MqttOptions options) : options_(std::move(options)) {
    library_once();
    mosq_ = mosquitto_new(options_.client_id.empty() ? nullptr : options_.client_id.c_str(),
                          options_.clean_session, this);
    if (mosq_ == nullptr)
        throw std::runtime_error("cannot make an MQTT client (out of memory or a bad client id)");
    mosquitto_connect_callback_set(mosq_, &MqttLink::connect_cb);
    mosquitto_disconnect_callback_set(mosq_, &MqttLink::disconnect_cb);
    mosquitto_message_callback_set(mosq_, &MqttLink::message_cb);
    mosquitto_publish_callback_set(mosq_, &MqttLink::publish_cb);
}

MqttLink::~MqttLink() {
    stop();
    mosquitto_destroy(mosq_);
}

void MqttLink::on_message(MessageFn fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    message_fn_ = std::move(fn);
}

void MqttLink::on_connect(ConnectFn fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    connect_fn_ = std::move(fn);
}

void MqttLink::start() {
    if (!options_.user.empty() &&
        mosquitto_username_pw_set(
            mosq_, options_.user.c_str(),
            options_.password.empty() ? nullptr : options_.password.c_str()) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("the MQTT user name is not usable");
    }
    if (options_.broker.tls || !options_.tls_ca.empty()) {
        const int rc = mosquitto_tls_set(
            mosq_, options_.tls_ca.empty() ? nullptr : options_.tls_ca.c_str(),
            options_.tls_ca.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("cannot use the TLS CA " + options_.tls_ca + ": " +
                                     mosquitto_strerror(rc));
        }
    }
    if (options_.will) {
        const auto& will = *options_.will;
        const int rc =
            mosquitto_will_set(mosq_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                               will.payload.data(), 1, will.retain);
        if (rc != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot set the last will: " +
                                     std::string(mosquitto_strerror(rc)));
    }
    mosquitto_reconnect_delay_set(mosq_, 1, 16, true);
    // Commands and replies are small: each goes out at once, not held back for the next.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    const int rc = mosquitto_connect_async(mosq_, options_.broker.host.c_str(),
                                           options_.broker.port, options_.keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
        // A name that does not resolve yet or a broker that is down: the network thread keeps
        // trying, as after a lost connection.
        std::lock_guard<std::mutex> lock(mutex_);
        why_ = std::string("cannot reach the broker ") + options_.broker.host + ":" +
               std::to_string(options_.broker.port) + ": " + mosquitto_strerror(rc);
    }
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("cannot start the MQTT thread");
    started_ = true;
    if (rc != MOSQ_ERR_SUCCESS)
        mosquitto_reconnect_async(mosq_);
}

bool MqttLink::wait_connected(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return connected_; });
}

bool MqttLink::connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

std::string MqttLink::why() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return why_;
}

bool MqttLink::publish(const std::string& topic, const std::string& payload, bool retain, int qos) {
    // Queued while disconnected too (QoS 1): libmosquitto sends it once the broker is back.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++unsent_;  // before the call: its acknowledgement may come before the call returns
    }
    const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), qos, retain);
    const bool queued = rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN;
    if (!queued) {
        std::lock_guard<std::mutex> lock(mutex_);
        --unsent_;
    }
    return queued;
}

void MqttLink::subscribe(const std::string& pattern, int qos) {
    bool now = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        subscriptions_.emplace_back(pattern, qos);
        now = connected_;
    }
    if (now)
        mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), qos);
}

void MqttLink::stop() {
    if (!started_)
        return;
    started_ = false;
    // The DISCONNECT must be on the wire before the network thread stops, or the broker takes the
    // closed socket for a vanished client and publishes the will: wait for the thread to report
    // the disconnection (bounded, for a broker that is already gone).
    // What was published goes out and is acknowledged first (bounded): a goodbye that leaves a
    // broker's acknowledgement unread in the socket is closed with a reset, which can reach the
    // broker before the DISCONNECT does, and the broker then publishes the will after all.
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(2),
                          [this] { return unsent_ <= 0 || !connected_; });
    }
    if (mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(2), [this] { return !connected_; });
    }
    mosquitto_loop_stop(mosq_, false);
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = false;
}

void MqttLink::connect_cb(mosquitto* mosq, void* self_ptr, int rc) {
    auto* self = static_cast<MqttLink*>(self_ptr);
    ConnectFn fn;
    std::vector<std::pair<std::string, int>> subs;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->connected_ = rc == 0;
        self->why_ = rc == 0 ? std::string() : connack_text(rc);
        subs = self->subscriptions_;
        fn = self->connect_fn_;
    }
    if (rc == 0) {
        for (const auto& [pattern, qos] : subs)
            mosquitto_subscribe(mosq, nullptr, pattern.c_str(), qos);
    }
    self->changed_.notify_all();
    if (fn)
        fn(rc == 0, self->why());
}

void MqttLink::disconnect_cb(mosquitto*, void* self_ptr, int rc) {
    auto* self = static_cast<MqttLink*>(self_ptr);
    ConnectFn fn;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->connected_ = false;
        if (rc != 0)
            self->why_ =
                "lost the broker (" + std::string(mosquitto_strerror(rc)) + "); reconnecting";
        fn = self->connect_fn_;
    }
    self->changed_.notify_all();
    if (fn && rc != 0)
        fn(false, self->why());
}

void MqttLink::publish_cb(mosquitto*, void* self_ptr, int) {
    auto* self = static_cast<MqttLink*>(self_ptr);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        --self->unsent_;
    }
    self->changed_.notify_all();
}

void MqttLink::message_cb(mosquitto*, void* self_ptr, const mosquitto_message* msg) {
    auto* self = static_cast<MqttLink*>(self_ptr);
    MessageFn fn;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        fn = self->message_fn_;
    }
    if (!fn || msg->topic == nullptr)
        return;
    fn(msg->topic,
       std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)));
}

}  // namespace usbcam
