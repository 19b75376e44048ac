// The MQTT link: its thread, its sessions with the broker, and the queue
// between the serial side and the library.
#include "transport/MqttLink.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "support/Backoff.h"
#include "support/Notifier.h"
#include "support/SystemError.h"
#include "transport/SocketCalls.h"

namespace velmaro {
namespace {

// How long the broker may take to answer a connect, and to take what is
// left at a stop before the link goes offline without it.
constexpr std::chrono::milliseconds kConnectBound{10000};
constexpr std::chrono::milliseconds kAnswerBound{10000};
constexpr std::chrono::milliseconds kFinishBound{5000};
// The library pings and retries from mosquitto_loop_misc, called at least
// this often.
constexpr std::chrono::milliseconds kMiscPeriod{1000};
// Payload bytes handed to the library and not yet acknowledged (QoS 1); the
// rest waits in our queue, where the bound applies, rather than in the
// library's, which has none.
constexpr size_t kUnacknowledgedWindow = 1024 * 1024;
// Reads of buffered TLS records per wake, so that a flood from the broker
// cannot hold the thread from its other work.
constexpr int kReadsPerWake = 256;
constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

// mosquitto_lib_init is not safe to call from two threads at once.
void StartLibrary() {
    static std::once_flag started;
    std::call_once(started, [] { mosquitto_lib_init(); });
}

// The library's reason for a failed call; errno read once, right after it.
Text LibraryError(int rc, int error) {
    if (rc == MOSQ_ERR_ERRNO) return DescribeErrno(error);
    return mosquitto_strerror(rc);
}

bool KeptByLibrary(int rc) { return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST; }

}  // namespace

MqttLink::MqttLink(NetSocketOwner& owner, MqttSettings settings, const ReconnectDelays& delays)
    : m_owner(owner),
      m_settings(std::move(settings)),
      m_delays(delays),
      m_queue(m_settings.queueBound) {}

MqttLink::~MqttLink() { Stop(); }

Text MqttLink::Describe() const {
    return "MQTT broker " + m_address + ":" + std::to_string(m_port);
}

int32_t MqttLink::Start(const Text& address, int32_t port) {
    m_lastError.clear();
    m_address = address;
    m_port = port & 0xFFFF;
    if (m_thread.joinable()) {
        m_lastError = Describe() + ": the link was started already";
        return 0;
    }
    if (!m_stopEvent.IsValid() || !m_wakeEvent.IsValid()) {
        m_lastError = Describe() + ": no descriptor left for the link's events";
        return 0;
    }
    if (!MakeEndpoint(m_address, m_port, false, &m_endpoint)) {
        m_lastError = "the MQTT broker's address is not a dotted IPv4 address: " + m_address;
        return 0;
    }
    StartLibrary();
    // Clean session off: the broker keeps the subscription to PREFIX/tx and
    // its QoS 1 messages while the bridge is away, under the client id.
    m_client = mosquitto_new(m_settings.clientId.c_str(), false, this);
    if (m_client == nullptr) {
        const int error = errno;
        m_lastError = Describe() + ": cannot make the MQTT client: " + DescribeErrno(error);
        return 0;
    }
    // The client is used by this link's thread alone, so the library may
    // write a packet inline from mosquitto_publish (mosquitto_threaded_set
    // would defer every write to the next loop call).
    const Text stateTopic = m_settings.StateTopic();
    int rc =
        mosquitto_will_set(m_client, stateTopic.c_str(), sizeof kOffline - 1, kOffline, 1, true);
    // A frame is a message on its own: Nagle's algorithm would hold a small
    // one back until the previous was acknowledged, as the TCP links do not.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_int_option(m_client, MOSQ_OPT_TCP_NODELAY, 1);
    if (rc == MOSQ_ERR_SUCCESS && m_settings.tls) {
        // Our own context, loaded and checked as a TCP client's is (the
        // broker's certificate and name, TLS 1.2 at least, a client
        // certificate when given), in place of the one the library would
        // make from file names with its own rules.
        rc = mosquitto_int_option(m_client, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_void_option(m_client, MOSQ_OPT_SSL_CTX, m_settings.tls->SharedContext());
        }
    }
    if (rc == MOSQ_ERR_SUCCESS && !m_settings.user.empty()) {
        rc = mosquitto_username_pw_set(m_client, m_settings.user.c_str(),
                                       m_settings.password.c_str());
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        m_lastError = Describe() + ": " + mosquitto_strerror(rc);
        mosquitto_destroy(std::exchange(m_client, nullptr));
        return 0;
    }
    mosquitto_connect_callback_set(m_client, &MqttLink::OnConnectCallback);
    mosquitto_disconnect_callback_set(m_client, &MqttLink::OnDisconnectCallback);
    mosquitto_publish_callback_set(m_client, &MqttLink::OnPublishCallback);
    mosquitto_message_callback_set(m_client, &MqttLink::OnMessageCallback);

    SetLinkState({LinkPhase::Connecting, {}, {}});
    m_stopRequested = false;
    m_running = true;
    try {
        m_thread = std::thread(&MqttLink::ThreadProc, this);
    } catch (const std::system_error& failure) {
        m_running = false;
        SetLinkState({});
        m_lastError = Describe() + ": cannot start the link's thread: " + failure.what();
        mosquitto_destroy(std::exchange(m_client, nullptr));
        return 0;
    }
    return 1;
}

void MqttLink::Stop() {
    if (m_thread.joinable()) {
        m_stopRequested = true;
        m_stopEvent.Signal();
        m_thread.join();
    }
    if (m_client != nullptr) mosquitto_destroy(std::exchange(m_client, nullptr));
    {
        std::lock_guard hold(m_queueLock);
        m_connected = false;
    }
    if (m_running.exchange(false)) SetLinkState({});
}

int32_t MqttLink::Send(const void* data, int32_t length) {
    if (length <= 0) return length == 0 ? 1 : 0;
    {
        std::lock_guard hold(m_queueLock);
        if (!m_running.load() || StopRequested()) return 0;
        // At most once: a frame for a broker that is away is not kept.
        if (m_settings.qos == 0 && !m_connected) return 0;
        m_queue.Push(static_cast<const uint8_t*>(data), static_cast<size_t>(length));
    }
    m_wakeEvent.Signal();
    return 1;
}

NetLinkState MqttLink::GetLinkState() const {
    std::lock_guard hold(m_stateLock);
    return m_linkState;
}

void MqttLink::SetLinkState(const NetLinkState& state) {
    {
        std::lock_guard hold(m_stateLock);
        m_linkState = state;
    }
    m_owner.OnLinkStateChanged(state);
}

void MqttLink::ThreadProc() {
    Text why;
    if (!Connect(true, &why)) {
        // The first connect is not retried here: the runner retries a link
        // that cannot start under --wait, and fails at once without it.
        if (!why.empty()) SetLinkState({LinkPhase::Failed, {}, Describe() + ": " + why});
        WaitForStop(kNoDeadline);
        return;
    }
    Backoff backoff(m_delays.first, m_delays.longest);
    for (;;) {
        const auto began = std::chrono::steady_clock::now();
        if (Relay() == SessionEnd::Stopped) {
            FinishSession();
            return;
        }
        {
            std::lock_guard hold(m_queueLock);
            m_connected = false;
        }
        if (std::chrono::steady_clock::now() - began >= m_delays.lasting) backoff.Reset();
        Text told;
        for (;;) {
            const std::chrono::milliseconds pause = backoff.Next();
            const Deadline retryAt = std::chrono::steady_clock::now() + pause;
            SetLinkState({LinkPhase::Reconnecting, retryAt, {}});
            const Text reason = told.empty() ? Text("the connection was lost") : why;
            if (reason != told) {
                NotifyDiagnostic(Describe() + ": " + reason + "; reconnecting in " +
                                 std::to_string((pause.count() + 999) / 1000) + " s");
                told = reason;
            }
            if (WaitForStop(retryAt)) return;
            SetLinkState({LinkPhase::Connecting, {}, {}});
            if (Connect(false, &why)) break;
            if (why.empty()) return;  // stopped
        }
        NotifyDiagnostic(Describe() + ": connected again");
        TellDropped();
    }
}

bool MqttLink::WaitForStop(Deadline until) {
    while (!StopRequested()) {
        const WaitResult wait = WaitForSocket(-1, 0, m_stopEvent, nullptr, until);
        if (wait == WaitResult::TimedOut) return false;
        // poll itself failing (ENOMEM) must not turn the wait into a spin.
        if (wait == WaitResult::Failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool MqttLink::BrokerAnswers(Text* why) {
    SocketDescriptor probe;
    int error = OpenSocket(SOCK_STREAM, &probe);
    if (error == 0) {
        error = ConnectWithin(probe.Get(), m_endpoint, kConnectBound, &m_stopEvent);
    }
    if (error == ECANCELED) {
        why->clear();
        return false;
    }
    if (error != 0) {
        *why = "cannot reach it: " + DescribeErrno(error);
        return false;
    }
    return true;
}

bool MqttLink::Connect(bool first, Text* why) {
    why->clear();
    if (!BrokerAnswers(why)) return false;
    m_connectAnswer = -1;
    static_cast<void>(TakeCertificateRefusal());  // one from an earlier connect
    const int keepAlive = static_cast<int>(m_settings.keepAlive.count());
    const int rc = first ? mosquitto_connect(m_client, m_address.c_str(), m_port, keepAlive)
                         : mosquitto_reconnect(m_client);
    const int error = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
        *why = "cannot connect: " + Failure(rc, error);
        return false;
    }
    const Deadline answerBy = std::chrono::steady_clock::now() + kAnswerBound;
    while (m_connectAnswer < 0) {
        if (StopRequested()) {
            mosquitto_disconnect(m_client);
            return false;
        }
        if (std::chrono::steady_clock::now() >= answerBy) {
            *why = "no answer to the connect within " +
                   std::to_string(kAnswerBound.count() / 1000) + " s";
            mosquitto_disconnect(m_client);
            return false;
        }
        const int pumped = Pump(kMiscPeriod, true);
        if (pumped != MOSQ_ERR_SUCCESS && m_connectAnswer < 0) {
            *why = "the connection ended before the broker answered: " + Failure(pumped, errno);
            return false;
        }
    }
    if (m_connectAnswer != 0) {
        *why =
            Text("the broker refused the connection: ") + mosquitto_connack_string(m_connectAnswer);
        mosquitto_disconnect(m_client);
        return false;
    }
    const Text txTopic = m_settings.TxTopic();
    const Text stateTopic = m_settings.StateTopic();
    int rc2 = mosquitto_subscribe(m_client, nullptr, txTopic.c_str(), m_settings.qos);
    if (rc2 == MOSQ_ERR_SUCCESS) {
        rc2 = mosquitto_publish(m_client, nullptr, stateTopic.c_str(), sizeof kOnline - 1, kOnline,
                                1, true);
    }
    if (rc2 != MOSQ_ERR_SUCCESS) {
        *why = "the connection ended at once: " + LibraryError(rc2, errno);
        return false;
    }
    {
        std::lock_guard hold(m_queueLock);
        m_connected = true;
    }
    SetLinkState({LinkPhase::Connected, {}, {}});
    return true;
}

MqttLink::SessionEnd MqttLink::Relay() {
    for (;;) {
        if (StopRequested()) return SessionEnd::Stopped;
        int rc = PublishQueued();
        if (rc == MOSQ_ERR_SUCCESS) rc = Pump(kMiscPeriod, true);
        if (rc != MOSQ_ERR_SUCCESS) return StopRequested() ? SessionEnd::Stopped : SessionEnd::Lost;
    }
}

int MqttLink::Pump(std::chrono::milliseconds longest, bool watchStop) {
    const int fd = mosquitto_socket(m_client);
    if (fd < 0) return MOSQ_ERR_NO_CONN;
    pollfd watched[3] = {
        {fd, static_cast<short>(POLLIN | (mosquitto_want_write(m_client) ? POLLOUT : 0)), 0},
        {m_wakeEvent.Descriptor(), POLLIN, 0},
        {m_stopEvent.Descriptor(), POLLIN, 0},
    };
    const int count = poll(watched, watchStop ? 3 : 2, static_cast<int>(longest.count()));
    if (count > 0 && (watched[1].revents & POLLIN) != 0) m_wakeEvent.Reset();
    int rc = MOSQ_ERR_SUCCESS;
    if (count > 0 && (watched[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        rc = mosquitto_loop_read(m_client, 1);
        // TLS reads ahead: whole records may wait in the session's buffer,
        // where poll cannot see them, and the library reads one packet a call.
        auto* session = static_cast<SSL*>(mosquitto_ssl_get(m_client));
        for (int more = 0; rc == MOSQ_ERR_SUCCESS && session != nullptr &&
                           SSL_has_pending(session) == 1 && more < kReadsPerWake;
             ++more) {
            rc = mosquitto_loop_read(m_client, 1);
            session = static_cast<SSL*>(mosquitto_ssl_get(m_client));
        }
    }
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m_client)) {
        rc = mosquitto_loop_write(m_client, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m_client);
    return rc;
}

int MqttLink::PublishQueued() {
    const Text topic = m_settings.RxTopic();
    for (;;) {
        if (m_settings.qos == 1 && m_unacknowledgedBytes >= kUnacknowledgedWindow) {
            return MOSQ_ERR_SUCCESS;
        }
        ByteArray frame;
        {
            std::lock_guard hold(m_queueLock);
            if (!m_connected || m_queue.IsEmpty()) return MOSQ_ERR_SUCCESS;
            frame = m_queue.TakeFront();
        }
        int mid = 0;
        const int length = static_cast<int>(frame.size());
        const int rc = mosquitto_publish(m_client, &mid, topic.c_str(), length, frame.data(),
                                         m_settings.qos, false);
        const int error = errno;
        // At QoS 1 the library keeps a message it took, connection or not,
        // and sends it again after a reconnect until the broker has it.
        const bool taken = rc == MOSQ_ERR_SUCCESS || (m_settings.qos == 1 && KeptByLibrary(rc));
        if (taken) {
            if (m_settings.qos == 1) {
                m_unacknowledged[mid] = frame.size();
                m_unacknowledgedBytes += frame.size();
            }
            m_owner.OnSent(frame.data(), length);
        }
        if (rc == MOSQ_ERR_SUCCESS) continue;
        if (KeptByLibrary(rc) || rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_NOMEM) {
            if (!taken) {
                // QoS 0: the frame waits for the next connection with the rest.
                std::lock_guard hold(m_queueLock);
                m_queue.PushFront(std::move(frame));
            }
            return rc;
        }
        // The broker can never take it (larger than a message may be).
        NotifyDiagnostic(Describe() + ": a frame of " + std::to_string(frame.size()) +
                         " bytes could not be published: " + LibraryError(rc, error));
    }
}

void MqttLink::FinishSession() {
    const Deadline finishBy = std::chrono::steady_clock::now() + kFinishBound;
    int rc = MOSQ_ERR_SUCCESS;
    while (rc == MOSQ_ERR_SUCCESS && std::chrono::steady_clock::now() < finishBy) {
        rc = PublishQueued();
        bool done = false;
        {
            std::lock_guard hold(m_queueLock);
            done = m_queue.IsEmpty() && m_unacknowledged.empty();
        }
        if (done || rc != MOSQ_ERR_SUCCESS) break;
        rc = Pump(std::chrono::milliseconds(50), false);
    }
    TellDropped();
    {
        std::lock_guard hold(m_queueLock);
        if (!m_queue.IsEmpty() || !m_unacknowledged.empty()) {
            NotifyDiagnostic(Describe() + ": " + std::to_string(m_queue.Frames()) +
                             " frames were still waiting for the broker at the stop");
        }
        m_connected = false;
    }
    if (rc != MOSQ_ERR_SUCCESS) return;
    // The retained state says offline at once, not only once the broker
    // missed us; the clean disconnect then keeps the will from being sent.
    const Text stateTopic = m_settings.StateTopic();
    int offlineMid = 0;
    rc = mosquitto_publish(m_client, &offlineMid, stateTopic.c_str(), sizeof kOffline - 1, kOffline,
                           1, true);
    m_unacknowledged[offlineMid] = 0;
    const Deadline offlineBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (rc == MOSQ_ERR_SUCCESS && m_unacknowledged.count(offlineMid) != 0 &&
           std::chrono::steady_clock::now() < offlineBy) {
        rc = Pump(std::chrono::milliseconds(50), false);
    }
    mosquitto_disconnect(m_client);
    const Deadline writtenBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (mosquitto_want_write(m_client) && std::chrono::steady_clock::now() < writtenBy) {
        if (mosquitto_loop_write(m_client, 1) != MOSQ_ERR_SUCCESS) break;
    }
}

Text MqttLink::Failure(int rc, int error) const {
    // The library drops the session of a failed handshake and clears
    // OpenSSL's reasons; the check of the certificate, made on this thread,
    // kept its own.
    if (m_settings.tls) {
        const Text refusal = TakeCertificateRefusal();
        if (!refusal.empty()) return "the broker's certificate was not accepted: " + refusal;
    }
    if (rc != MOSQ_ERR_TLS) return LibraryError(rc, error);
    return TakeTlsErrors("the TLS handshake failed");
}

void MqttLink::TellDropped() {
    MqttFrameQueue::Dropped dropped;
    {
        std::lock_guard hold(m_queueLock);
        dropped = m_queue.TakeDropped();
    }
    if (dropped.frames == 0) return;
    NotifyDiagnostic(Describe() + ": " + std::to_string(dropped.frames) + " frames (" +
                     std::to_string(dropped.bytes) +
                     " bytes), the oldest, were dropped while the broker was away: more than " +
                     std::to_string(m_settings.queueBound) + " bytes waited");
}

void MqttLink::OnConnectCallback(mosquitto* /*client*/, void* self, int rc) {
    static_cast<MqttLink*>(self)->m_connectAnswer = rc;
}

void MqttLink::OnDisconnectCallback(mosquitto* /*client*/, void* /*self*/, int /*rc*/) {
    // The loop call that lost the connection reports it too; Relay acts there.
}

void MqttLink::OnPublishCallback(mosquitto* /*client*/, void* self, int mid) {
    auto* link = static_cast<MqttLink*>(self);
    const auto found = link->m_unacknowledged.find(mid);
    if (found == link->m_unacknowledged.end()) return;
    link->m_unacknowledgedBytes -= found->second;
    link->m_unacknowledged.erase(found);
}

void MqttLink::OnMessageCallback(mosquitto* /*client*/, void* self,
                                 const mosquitto_message* message) {
    auto* link = static_cast<MqttLink*>(self);
    if (message->payloadlen <= 0 || link->m_settings.TxTopic() != message->topic) return;
    link->m_owner.OnReceive(static_cast<const uint8_t*>(message->payload), message->payloadlen);
}

}  // namespace velmaro
