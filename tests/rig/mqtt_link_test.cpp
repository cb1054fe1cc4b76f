// The rig's connection to its broker, against a real mosquitto on loopback. The faults hunted: a
// message lost because a subscription was not renewed after the broker came back, a last will
// that is not published when a client vanishes (or is published when it said goodbye), a refused
// login reported as connected, and broker addresses misread.
#include <gtest/gtest.h>
#include <spawn.h>

#include <cstdlib>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "mqtt_link.h"
#include "rig/broker.h"

namespace {

using usbcam::MqttLink;
using usbcam::MqttOptions;

// What a link received, waited for by the test.
struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::string, std::string>> messages;

    // Everything `link` receives on `topic` lands here; the link is started.
    void listen(MqttLink& link, const std::string& topic) {
        link.on_message([this](const std::string& t, const std::string& payload) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.emplace_back(t, payload);
            arrived.notify_all();
        });
        link.subscribe(topic);
        link.start();
    }
    bool wait_for(const std::string& topic, const std::string& payload, int ms = 5000) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (const auto& m : messages) {
                if (m.first == topic && m.second == payload)
                    return true;
            }
            return false;
        });
    }
};

MqttOptions options_for(const rig_test::Broker& broker, const std::string& id) {
    MqttOptions options;
    options.broker = *usbcam::parse_broker(broker.url());
    options.client_id = id;
    options.keepalive_s = 5;
    return options;
}

TEST(BrokerAddress, ReadsTheFormsTheCommandLineTakes) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://broker:1884", true, "broker", 1884, false},
        {"mqtt://10.0.0.1", true, "10.0.0.1", 1883, false},
        {"mqtts://rig.example", true, "rig.example", 8883, true},
        {"mqtts://rig.example:9000/", true, "rig.example", 9000, true},
        {"tcp://broker:1883", false, "", 0, false},
        {"mqtt://", false, "", 0, false},
        {"mqtt://broker:", false, "", 0, false},
        {"mqtt://broker:70000", false, "", 0, false},
        {"mqtt://broker:12ab", false, "", 0, false},
        {"mqtt://user@broker", false, "", 0, false},
    };
    for (const auto& c : cases) {
        const auto parsed = usbcam::parse_broker(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(parsed->host, c.host) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
        EXPECT_EQ(parsed->tls, c.tls) << c.text;
    }
}

TEST(MqttLink, SubscriptionsAreRenewedWhenTheBrokerComesBack) {
    rig_test::Broker broker;
    MqttLink listener(options_for(broker, "listener"));
    Inbox inbox;
    inbox.listen(listener, "usbcam/test/#");
    ASSERT_TRUE(listener.wait_connected(5000)) << listener.why();

    MqttLink talker(options_for(broker, "talker"));
    talker.start();
    ASSERT_TRUE(talker.wait_connected(5000)) << talker.why();
    ASSERT_TRUE(talker.publish("usbcam/test/a", "before"));
    ASSERT_TRUE(inbox.wait_for("usbcam/test/a", "before"));

    // A broker without persistence forgets every subscription when it restarts: only the link's
    // own renewal brings the next message in.
    broker.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!listener.connected() || !talker.connected()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(listener.connected()) << listener.why();
    ASSERT_TRUE(talker.connected()) << talker.why();
    // The listener's subscription may reach the broker a moment after its connection does.
    bool arrived = false;
    for (int i = 0; i < 50 && !arrived; ++i) {
        talker.publish("usbcam/test/b", "after");
        arrived = inbox.wait_for("usbcam/test/b", "after", 200);
    }
    EXPECT_TRUE(arrived);
}

// The client that vanishes: when this program runs with MQTT_LINK_TEST_DOOMED=URL, it connects
// with a will, says it is online and waits to be killed, before any test runs.
const bool doomed = [] {
    const char* url = std::getenv("MQTT_LINK_TEST_DOOMED");
    if (url == nullptr)
        return false;
    MqttOptions options;
    options.broker = *usbcam::parse_broker(url);
    options.client_id = "doomed";
    options.keepalive_s = 5;
    options.will = MqttOptions::Will{"usbcam/test/doomed/state", "offline", false};
    MqttLink link(options);
    link.start();
    if (link.wait_connected(5000))
        link.publish("usbcam/test/doomed/state", "online");
    for (;;)
        pause();
}();

TEST(MqttLink, TheWillIsPublishedForAVanishedClientOnly) {
    rig_test::Broker broker;
    MqttLink watcher(options_for(broker, "watcher"));
    Inbox inbox;
    inbox.listen(watcher, "usbcam/test/+/state");
    ASSERT_TRUE(watcher.wait_connected(5000)) << watcher.why();

    // One that says goodbye: no will.
    {
        auto options = options_for(broker, "polite");
        options.will = MqttOptions::Will{"usbcam/test/polite/state", "offline", false};
        MqttLink polite(options);
        polite.start();
        ASSERT_TRUE(polite.wait_connected(5000)) << polite.why();
        // Retained: the watcher has it even if its subscription reaches the broker after this.
        polite.publish("usbcam/test/polite/state", "online", true);
        ASSERT_TRUE(inbox.wait_for("usbcam/test/polite/state", "online"));
        polite.stop();
    }
    EXPECT_FALSE(inbox.wait_for("usbcam/test/polite/state", "offline", 500));

    // One whose process dies: this test program run again as a client with a will (see
    // `doomed` above), killed. A process of its own rather than a fork of this one: a fork of a
    // process with threads may not start threads of its own (ThreadSanitizer refuses it).
    const std::string url = "MQTT_LINK_TEST_DOOMED=" + broker.url();
    char* argv[] = {const_cast<char*>("mqtt_link_test"), nullptr};
    char* envp[] = {const_cast<char*>(url.c_str()), nullptr};
    pid_t child = -1;
    // The program as it was started (under valgrind /proc/self/exe is valgrind's own tool).
    ASSERT_EQ(posix_spawn(&child, program_invocation_name, nullptr, nullptr, argv, envp), 0);
    ASSERT_TRUE(inbox.wait_for("usbcam/test/doomed/state", "online"));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(inbox.wait_for("usbcam/test/doomed/state", "offline"));
}

TEST(MqttLink, ARefusedLoginIsNotConnectedAndSaysWhy) {
    rig_test::Broker broker("allow_anonymous false\n");
    MqttLink link(options_for(broker, "anonymous"));
    link.start();
    EXPECT_FALSE(link.wait_connected(1500));
    EXPECT_FALSE(link.connected());
    EXPECT_NE(link.why().find("refused"), std::string::npos) << link.why();
}

}  // namespace
