#pragma once
// What an MQTT link is given: the topics, the delivery guarantee, who it is
// to the broker, its credentials and its TLS. Plain values; the runner's
// options check them (topic, password file) before anything starts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/Types.h"
#include "transport/MqttFrameQueue.h"
#include "transport/TlsContext.h"

namespace velmaro {

struct MqttSettings {
    // Frames from the port go to PREFIX/rx, messages on PREFIX/tx go to the
    // port, PREFIX/state holds online or offline (retained).
    Text topicPrefix;
    // 0: at most once, nothing kept for a broker that is away; 1: at least
    // once, kept up to queueBound and sent again until acknowledged.
    int32_t qos = 1;
    // Stable across restarts, so that the broker keeps the session (and
    // the messages for PREFIX/tx) while the bridge is away.
    Text clientId;
    // Empty: anonymous. The password is never shown or logged.
    Text user;
    Text password;
    // Null: plain TCP. Loaded as a TCP client's is (a client always checks
    // the broker); tlsPeerName: the name the broker's certificate must carry
    // (empty: the broker's address).
    std::shared_ptr<const TlsContext> tls;
    Text tlsPeerName;
    size_t queueBound = MqttFrameQueue::kDefaultBound;
    // The broker pings a client silent for this long, and drops one that
    // missed 1.5 times it; the link notices a broker gone within about it.
    std::chrono::seconds keepAlive{30};

    Text RxTopic() const { return topicPrefix + "/rx"; }
    Text TxTopic() const { return topicPrefix + "/tx"; }
    Text StateTopic() const { return topicPrefix + "/state"; }
};

}  // namespace velmaro
