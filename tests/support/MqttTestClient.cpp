/*
 * Wraps one libmosquitto client whose network thread delivers callbacks. Each callback records its
 * result under m_lock and wakes m_changed, and the test thread's waits sleep on that condition
 * variable until their answer appears. Connect, Subscribe and Publish each start an operation and
 * then wait for the callback that carries its answer or message id. Those answers arrive only
 * through the loop that Connect starts, so Connect comes first. Received messages accumulate in
 * arrival order until Clear.
 */
#include "MqttTestClient.h"

#include <mosquitto.h>

#include <algorithm>

namespace velmaro::test {

MqttTestClient::MqttTestClient(const std::string& clientId, bool persistentSession) {
    static std::once_flag started;
    // mosquitto_lib_init runs once per process, however many clients the tests create.
    std::call_once(started, [] { mosquitto_lib_init(); });
    // Clean session is the inverse of persistentSession. `this` becomes the user pointer that each
    // static callback casts back.
    m_client = mosquitto_new(clientId.c_str(), !persistentSession, this);
    if (m_client == nullptr) return;
    mosquitto_connect_callback_set(m_client, &MqttTestClient::OnConnect);
    mosquitto_subscribe_callback_set(m_client, &MqttTestClient::OnSubscribe);
    mosquitto_publish_callback_set(m_client, &MqttTestClient::OnPublish);
    mosquitto_message_callback_set(m_client, &MqttTestClient::OnMessage);
    // Small messages go out at once, as the bridge's do.
    mosquitto_int_option(m_client, MOSQ_OPT_TCP_NODELAY, 1);
    // Reconnects by itself after a broker restart, soon.
    mosquitto_reconnect_delay_set(m_client, 1, 1, false);
}

MqttTestClient::~MqttTestClient() {
    if (m_client == nullptr) return;
    // Disconnecting first lets the network thread end on its own, because the loop is stopped
    // without force. Destroy comes last, once no callback can still run.
    mosquitto_disconnect(m_client);
    if (m_loopStarted) mosquitto_loop_stop(m_client, false);
    mosquitto_destroy(m_client);
}

void MqttTestClient::SetCredentials(const std::string& user, const std::string& password) {
    if (m_client != nullptr) mosquitto_username_pw_set(m_client, user.c_str(), password.c_str());
}

bool MqttTestClient::Connect(int32_t port, std::chrono::milliseconds bound) {
    if (m_client == nullptr) return false;
    if (mosquitto_connect(m_client, "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS) return false;
    m_loopStarted = mosquitto_loop_start(m_client) == MOSQ_ERR_SUCCESS;
    // m_connectAnswer starts at -1 and takes the broker's return code. Only 0 means accepted, so a
    // refusal waits out the whole bound and returns false.
    return m_loopStarted && WaitFor([this] { return m_connectAnswer == 0; }, bound);
}

bool MqttTestClient::Subscribe(const std::string& topic, int qos, std::chrono::milliseconds bound) {
    int mid = 0;
    if (mosquitto_subscribe(m_client, &mid, topic.c_str(), qos) != MOSQ_ERR_SUCCESS) return false;
    return WaitFor(
        [this, mid] {
            // Acknowledged ids are never removed, so a match proves this subscription was
            // acknowledged, whatever else came after it.
            return std::find(m_subscribed.begin(), m_subscribed.end(), mid) != m_subscribed.end();
        },
        bound);
}

bool MqttTestClient::Publish(const std::string& topic, const std::vector<uint8_t>& payload, int qos,
                             bool retain, std::chrono::milliseconds bound) {
    int mid = 0;
    if (mosquitto_publish(m_client, &mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), qos, retain) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    // The library fires the publish callback once a QoS 0 message is sent, or once the broker
    // acknowledges a QoS 1 message; either way the wait is for this mid.
    return WaitFor(
        [this, mid] {
            return std::find(m_published.begin(), m_published.end(), mid) != m_published.end();
        },
        bound);
}

std::vector<ReceivedMessage> MqttTestClient::Messages() const {
    std::lock_guard hold(m_lock);
    return m_messages;
}

std::vector<std::vector<uint8_t>> MqttTestClient::Payloads(const std::string& topic) const {
    std::vector<std::vector<uint8_t>> payloads;
    std::lock_guard hold(m_lock);
    for (const ReceivedMessage& message : m_messages) {
        if (message.topic == topic) payloads.push_back(message.payload);
    }
    return payloads;
}

bool MqttTestClient::WaitFor(const std::function<bool()>& done,
                             std::chrono::milliseconds bound) const {
    std::unique_lock hold(m_lock);
    // The predicate is checked first and after each wake-up, always under m_lock, so `done` may
    // read the shared fields directly.
    return m_changed.wait_for(hold, bound, done);
}

bool MqttTestClient::WaitForCount(const std::string& topic, size_t count,
                                  std::chrono::milliseconds bound) const {
    // This predicate already runs under m_lock inside WaitFor, so it counts m_messages directly;
    // calling Payloads would lock the mutex a second time.
    return WaitFor(
        [&] {
            return static_cast<size_t>(std::count_if(m_messages.begin(), m_messages.end(),
                                                     [&](const ReceivedMessage& message) {
                                                         return message.topic == topic;
                                                     })) >= count;
        },
        bound);
}

bool MqttTestClient::WaitForLast(const std::string& topic, const std::string& text,
                                 std::chrono::milliseconds bound) const {
    // This wait needs Payloads, which takes the lock itself, so it polls through WaitUntil instead
    // of waiting under the lock in WaitFor.
    return WaitUntil(
        [&] {
            const auto payloads = Payloads(topic);
            return !payloads.empty() &&
                   std::string(payloads.back().begin(), payloads.back().end()) == text;
        },
        bound);
}

void MqttTestClient::Clear() {
    std::lock_guard hold(m_lock);
    m_messages.clear();
}

void MqttTestClient::OnConnect(mosquitto*, void* self, int rc) {
    auto* client = static_cast<MqttTestClient*>(self);
    std::lock_guard hold(client->m_lock);
    // Every callback stores its result before notifying, under the lock, so a waiter cannot miss a
    // change between its check and its sleep.
    client->m_connectAnswer = rc;
    client->m_changed.notify_all();
}

void MqttTestClient::OnSubscribe(mosquitto*, void* self, int mid, int, const int*) {
    auto* client = static_cast<MqttTestClient*>(self);
    std::lock_guard hold(client->m_lock);
    client->m_subscribed.push_back(mid);
    client->m_changed.notify_all();
}

void MqttTestClient::OnPublish(mosquitto*, void* self, int mid) {
    auto* client = static_cast<MqttTestClient*>(self);
    std::lock_guard hold(client->m_lock);
    client->m_published.push_back(mid);
    client->m_changed.notify_all();
}

void MqttTestClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* client = static_cast<MqttTestClient*>(self);
    // The payload is copied into the record before the callback returns, because libmosquitto
    // releases the message afterwards.
    const auto* bytes = static_cast<const uint8_t*>(message->payload);
    std::lock_guard hold(client->m_lock);
    client->m_messages.push_back({message->topic,
                                  std::vector<uint8_t>(bytes, bytes + message->payloadlen),
                                  message->retain});
    client->m_changed.notify_all();
}

}  // namespace velmaro::test
