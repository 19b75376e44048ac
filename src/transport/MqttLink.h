#pragma once
// The network side on an MQTT broker. Each frame handed to Send is published
// as one message on PREFIX/rx; each message on PREFIX/tx is handed to the
// owner as one block, whole and in arrival order; PREFIX/state holds a
// retained "online" while relaying and "offline" as the last will and after
// a clean stop. The broker goes away: the link connects again after the
// pauses of a TCP client (support/Backoff.h), and at QoS 1 keeps the frames
// meanwhile up to a bound (the oldest dropped past it, and counted). The
// session is persistent, so messages for PREFIX/tx sent while the bridge was
// away arrive once it is back.
//
// Libmosquitto speaks MQTT. Its client runs here on the link's own thread,
// through the library's "external loop" calls (mosquitto_socket,
// mosquitto_loop_read/_write/_misc) rather than the thread mosquitto_loop_start
// would make: this thread polls the broker's socket beside the link's stop
// and wake events, so that Stop wakes and joins it like every other link's
// thread, a frame queued from the serial side is published at once, the
// reconnects follow our own backoff, and every callback (a message for the
// port, an acknowledgement) runs on one known thread that holds no lock of
// ours. The library is called from this thread alone.
// Thread contract: Start, Stop and GetLastError from the owning thread; Send,
// GetLinkState and the queries from any thread; the owner's OnReceive,
// OnSent and OnLinkStateChanged run on the link's thread, with no lock of
// the link held.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "support/RankedMutex.h"
#include "support/Types.h"
#include "support/WakeEvent.h"
#include "transport/MqttFrameQueue.h"
#include "transport/MqttSettings.h"
#include "transport/NetSocket.h"

struct mosquitto;
struct mosquitto_message;

namespace velmaro {

class MqttLink {
public:
    MqttLink(NetSocketOwner& owner, MqttSettings settings, const ReconnectDelays& delays);
    // Stops a started link first: its thread never outlives it.
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // 1: the thread runs and makes the first connect (GetLinkState tells how
    // it went: Connected, or Failed with the reason); 0: nothing could start
    // (GetLastError says why).
    int32_t Start(const Text& address, int32_t port);
    // Publishes what is queued while the broker takes it (bounded), marks the
    // link offline, disconnects and joins the thread. Safe to call again.
    void Stop();
    // Queues one frame for one message: 1 when it will be published (at QoS
    // 1 also while the broker is away); 0 when stopped, or at QoS 0 while
    // the broker is away (nothing is kept then).
    int32_t Send(const void* data, int32_t length);

    NetLinkState GetLinkState() const;
    bool IsRunning() const { return m_running.load(); }
    Text GetLastError() const { return m_lastError; }
    const Text& GetBrokerAddress() const { return m_address; }
    int32_t GetBrokerPort() const { return m_port; }

private:
    enum class SessionEnd { Lost, Stopped };

    void ThreadProc();
    // Reaches the broker, sends CONNECT and waits for its answer; subscribes
    // to PREFIX/tx and marks the link online. False with `why` saying which
    // step failed (a stop: false with `why` empty).
    bool Connect(bool first, Text* why);
    // Reaches the broker's port with a bounded, stoppable connect first: the
    // library's connect for an external loop blocks for as long as the
    // system retries an unanswered SYN (about two minutes), which a stop
    // could not end.
    bool BrokerAnswers(Text* why);
    // Relays until the connection is lost or the stop comes.
    SessionEnd Relay();
    // One wait on the socket (or the events) and the library's work for it;
    // the library's result (MOSQ_ERR_SUCCESS while the connection holds).
    // watchStop: a stop request ends the wait (not while the stop's own
    // last exchanges run).
    int Pump(std::chrono::milliseconds longest, bool watchStop);
    // True when the stop came before `until`.
    bool WaitForStop(Deadline until);
    // Hands queued frames to the library while connected and not too much
    // waits for the broker's acknowledgement.
    int PublishQueued();
    // The end of a session at Stop: the queue published, the rest
    // acknowledged (bounded), then offline and a clean disconnect.
    void FinishSession();
    bool StopRequested() const { return m_stopRequested.load(); }
    void SetLinkState(const NetLinkState& state);
    // Why a library call failed: errno's words, or for TLS what the
    // handshake found.
    Text Failure(int rc, int error) const;
    // Tells the user of frames dropped for the queue's bound since last told.
    void TellDropped();
    Text Describe() const;

    static void OnConnectCallback(mosquitto*, void* self, int rc);
    static void OnDisconnectCallback(mosquitto*, void* self, int rc);
    static void OnPublishCallback(mosquitto*, void* self, int mid);
    static void OnMessageCallback(mosquitto*, void* self, const mosquitto_message* message);

    NetSocketOwner& m_owner;
    const MqttSettings m_settings;
    const ReconnectDelays m_delays;
    Text m_address;
    int32_t m_port = 0;
    sockaddr_in m_endpoint{};
    mosquitto* m_client = nullptr;
    Text m_lastError;

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequested{false};
    WakeEvent m_stopEvent;
    // Signalled when a frame is queued.
    WakeEvent m_wakeEvent;
    std::thread m_thread;

    // Guards the queue and whether frames are kept (the link's thread and
    // the senders); a leaf: nothing is called under it.
    mutable RankedMutex m_queueLock{kMqttQueueLock};
    MqttFrameQueue m_queue;
    bool m_connected = false;

    // Link thread only: the answer to CONNECT (-1: none yet), and the
    // messages handed to the library not yet acknowledged (QoS 1), by id.
    int m_connectAnswer = -1;
    std::map<int, size_t> m_unacknowledged;
    size_t m_unacknowledgedBytes = 0;

    mutable RankedMutex m_stateLock{kMqttStateLock};
    NetLinkState m_linkState;
};

}  // namespace velmaro
