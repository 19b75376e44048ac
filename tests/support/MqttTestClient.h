#pragma once
// A plain MQTT client for the tests, on libmosquitto with its own network
// thread: subscribes, keeps every message that came in order, publishes.
// Thread contract: one test thread calls it; the library's thread only adds
// messages, under the lock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "HangBound.h"

struct mosquitto;
struct mosquitto_message;

namespace velmaro::test {

struct ReceivedMessage {
    std::string topic;
    std::vector<uint8_t> payload;
    bool retained = false;
};

class MqttTestClient {
public:
    // A persistent session (clean session off) keeps the subscriptions and
    // QoS 1 messages across the client's, or a persistent broker's, restart.
    explicit MqttTestClient(const std::string& clientId, bool persistentSession = false);
    ~MqttTestClient();
    MqttTestClient(const MqttTestClient&) = delete;
    MqttTestClient& operator=(const MqttTestClient&) = delete;

    // Before Connect: the user and password given to the broker.
    void SetCredentials(const std::string& user, const std::string& password);
    // Connected (the broker answered) within the bound.
    bool Connect(int32_t port, std::chrono::milliseconds bound = kHangBound);
    // Subscribed (the broker acknowledged) within the bound.
    bool Subscribe(const std::string& topic, int qos = 1,
                   std::chrono::milliseconds bound = kHangBound);
    // Published and, at QoS 1, acknowledged within the bound.
    bool Publish(const std::string& topic, const std::vector<uint8_t>& payload, int qos = 1,
                 bool retain = false, std::chrono::milliseconds bound = kHangBound);

    std::vector<ReceivedMessage> Messages() const;
    // The payloads that came on one topic, in order.
    std::vector<std::vector<uint8_t>> Payloads(const std::string& topic) const;
    // Waits until `count` messages came on `topic`.
    bool WaitForCount(const std::string& topic, size_t count,
                      std::chrono::milliseconds bound = kHangBound) const;
    // Waits until the last message on `topic` is `text`.
    bool WaitForLast(const std::string& topic, const std::string& text,
                     std::chrono::milliseconds bound = kHangBound) const;
    void Clear();

private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void OnPublish(mosquitto*, void* self, int mid);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);

    // Waits, woken by every callback, until `done` holds (under m_lock).
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) const;

    mosquitto* m_client = nullptr;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<ReceivedMessage> m_messages;
    int m_connectAnswer = -1;
    std::vector<int> m_subscribed;
    std::vector<int> m_published;
    bool m_loopStarted = false;
};

}  // namespace velmaro::test
