// One connection to an MQTT broker (libmosquitto, threaded): the rig's agents and its controller
// speak through it. It reconnects by itself with exponential backoff and subscribes again to
// everything it was subscribed to each time the broker takes it back; a last will, when given,
// is what the broker publishes for it if it vanishes.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace usbcam {

// "mqtt://HOST:PORT" (1883 when no port) or "mqtts://HOST:PORT" (8883, TLS). Empty when the text
// is neither.
struct BrokerAddress {
    std::string host;
    int port = 1883;
    bool tls = false;
};
std::optional<BrokerAddress> parse_broker(const std::string& url);

struct MqttOptions {
    BrokerAddress broker;
    std::string client_id;  // stable across restarts, so the broker keeps the session's QoS 1 queue
    std::string user;
    std::string password;
    std::string tls_ca;  // a CA file: TLS with the broker's certificate checked against it
    int keepalive_s = 10;
    bool clean_session = true;
    struct Will {
        std::string topic;
        std::string payload;
        bool retain = true;
    };
    std::optional<Will> will;
};

class MqttLink {
  public:
    using MessageFn = std::function<void(const std::string& topic, const std::string& payload)>;
    // Called on the link's thread after each (re)connection was accepted, after the subscriptions
    // were renewed; and with the broker's refusal or loss (text) otherwise.
    using ConnectFn = std::function<void(bool connected, const std::string& why)>;

    explicit MqttLink(MqttOptions options);
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    void on_message(MessageFn fn);
    void on_connect(ConnectFn fn);

    // Starts the network thread and the first connection attempt. Throws std::runtime_error when
    // the options cannot be used (a TLS file that does not load, an address that is no address).
    void start();
    // Waits at most `timeout_ms` for the broker to accept the connection; false when it did not
    // (why() then says what the broker or the network answered).
    bool wait_connected(int timeout_ms);
    bool connected() const;
    std::string why() const;

    // QoS 1 by default. Returns false when the message could not even be queued (a topic that is
    // not one, a payload over the protocol's limit).
    bool publish(const std::string& topic, const std::string& payload, bool retain = false,
                 int qos = 1);
    // Kept and renewed on every reconnection.
    void subscribe(const std::string& pattern, int qos = 1);

    // Sends DISCONNECT (the will is then not published), stops the thread.
    void stop();

  private:
    static void connect_cb(mosquitto*, void* self, int rc);
    static void disconnect_cb(mosquitto*, void* self, int rc);
    static void message_cb(mosquitto*, void* self, const mosquitto_message* msg);
    static void publish_cb(mosquitto*, void* self, int mid);

    MqttOptions options_;
    mosquitto* mosq_ = nullptr;
    bool started_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, int>> subscriptions_;
    bool connected_ = false;
    int unsent_ = 0;  // publishes not yet sent (QoS 0) or not yet acknowledged (QoS 1)
    std::string why_ = "not connected yet";
    MessageFn message_fn_;
    ConnectFn connect_fn_;
};

}  // namespace usbcam
