// The set of a server's clients: accepting them under the limits, reading
// what they send, and ending them. Their sending is in TcpServerClientsSend.cpp.
#include "transport/TcpServerClients.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "support/Notifier.h"
#include "support/SystemError.h"
#include "transport/NetSocket.h"
#include "transport/TcpServerClient.h"
#include "transport/TlsContext.h"

namespace velmaro {
namespace {

// A pause before a failed call is tried again, so that a lasting failure
// (no descriptor or memory left) costs a few calls a second, not a core.
constexpr std::chrono::milliseconds kRetryPause{100};

bool IsTransient(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

using Clock = std::chrono::steady_clock;

}  // namespace

TcpServerClients::TcpServerClients(const char* protocolName, const ClientLimits& limits,
                                   const SendLimits& sendLimits, const PeerTimers& timers,
                                   NetSocketOwner* owner)
    : m_protocolName(protocolName),
      m_limits(limits),
      m_sendLimits(sendLimits),
      m_keepAlive(timers.keepAlive),
      m_halfClosedQuiet(timers.halfClosedQuiet),
      m_handshakeBound(timers.handshakeBound),
      m_owner(owner) {}

TcpServerClients::~TcpServerClients() { CloseAll(); }

int TcpServerClients::OpenMonitor(const sockaddr_in& local, int backlog, Text* what) {
    sockaddr_in endpoint = local;
    endpoint.sin_port = htons(static_cast<uint16_t>(m_limits.monitorPort));
    const Text where =
        FormatAddress(endpoint.sin_addr) + ":" + std::to_string(m_limits.monitorPort);
    SocketDescriptor listener;
    if (const int error = OpenSocket(SOCK_STREAM, &listener)) {
        *what = "cannot create a socket for the monitor port";
        return error;
    }
    if (const int error = EnableOption(listener.Get(), SOL_SOCKET, SO_REUSEADDR)) {
        *what = "cannot set SO_REUSEADDR on the monitor port";
        return error;
    }
    if (const int error = BindSocket(listener.Get(), endpoint)) {
        *what = "cannot bind the monitor port " + where;
        return error;
    }
    if (const int error = ListenOn(listener.Get(), backlog)) {
        *what = "cannot listen on the monitor port " + where;
        return error;
    }
    m_monitorPort.store(BoundPort(listener.Get()));
    m_monitorListener = std::move(listener);
    return 0;
}

void TcpServerClients::Serve(int listener, const WakeEvent& stop, uint8_t* buffer,
                             size_t capacity) {
    ServeUntilStopped(listener, stop, buffer, capacity);
    // Told here, on this thread, as a client that leaves is: what is queued
    // has had its grace before the stop came.
    const ClientList ending = m_clients;
    for (const auto& client : ending) End(client, "was ended as the link stopped");
    // Never clients: nothing to tell.
    m_handshakes.clear();
}

void TcpServerClients::ServeUntilStopped(int listener, const WakeEvent& stop, uint8_t* buffer,
                                         size_t capacity) {
    // Only this thread adds to the list or takes from it, so it reads the
    // list without the lock; the others copy it under the lock.
    std::vector<pollfd> entries;
    std::vector<bool> handshakesReady;
    // Clients whose TLS holds received bytes that poll cannot see.
    std::vector<bool> buffered;
    ClientList polled;
    for (;;) {
        entries.clear();
        entries.push_back({stop.Descriptor(), POLLIN, 0});
        entries.push_back({Takes(false) ? listener : -1, POLLIN, 0});
        entries.push_back({Takes(true) ? m_monitorListener.Get() : -1, POLLIN, 0});
        polled = m_clients;
        buffered.assign(polled.size(), false);
        bool anyBuffered = false;
        for (size_t i = 0; i < polled.size(); ++i) {
            const Client& client = *polled[i];
            // A half-closed socket polls readable for ever: only its error
            // or hang-up is waited for (poll reports those unasked).
            entries.push_back({client.stream->Descriptor(),
                               client.halfClosed ? short{0} : client.stream->ReceiveEvents(), 0});
            buffered[i] = !client.halfClosed && client.stream->HasBuffered();
            anyBuffered = anyBuffered || buffered[i];
        }
        for (const Handshake& handshake : m_handshakes) {
            entries.push_back({handshake.stream->Descriptor(), handshake.events, 0});
        }
        // What TLS already took from a socket is not seen by poll: look at
        // once, without waiting.
        const Deadline wakeAt = anyBuffered ? Clock::now() : NextQuietEnd(Clock::now());
        const int ready = poll(entries.data(), entries.size(), RemainingMilliseconds(wakeAt));
        if (ready < 0) {
            if (errno == EINTR) continue;
            if (WaitForSocket(-1, 0, stop, nullptr, Clock::now() + kRetryPause) ==
                WaitResult::Woken) {
                return;
            }
            continue;
        }
        if (entries[0].revents != 0) return;
        for (size_t i = 0; i < polled.size(); ++i) {
            const short events = entries[i + 3].revents;
            Client& client = *polled[i];
            if (client.halfClosed) {
                if (events == 0) continue;
                End(polled[i], client.cutOff.load() ? client.cutOffWhy : "closed the connection");
                continue;
            }
            if (events == 0 && !buffered[i]) continue;
            ReadFrom(client, buffer, capacity);
            if (client.gone) End(polled[i], client.goneWhy);
        }
        handshakesReady.assign(m_handshakes.size(), false);
        for (size_t i = 0; i < m_handshakes.size(); ++i) {
            handshakesReady[i] = entries[i + 3 + polled.size()].revents != 0;
        }
        StepHandshakes(handshakesReady, Clock::now());
        bool pause = false;
        if (entries[1].revents != 0) pause |= !Accept(listener, false);
        if (entries[2].revents != 0) pause |= !Accept(m_monitorListener.Get(), true);
        if (pause &&
            WaitForSocket(-1, 0, stop, nullptr, Clock::now() + kRetryPause) == WaitResult::Woken) {
            return;
        }
    }
}

void TcpServerClients::StepHandshakes(const std::vector<bool>& ready, Deadline now) {
    // Taken out first: a handshake that is done becomes a client, which may
    // end the oldest, and nothing here may hold a place in the list meanwhile.
    std::vector<Handshake> stepping;
    stepping.swap(m_handshakes);
    for (size_t i = 0; i < stepping.size(); ++i) {
        Handshake& handshake = stepping[i];
        if (i >= ready.size() || !ready[i]) {
            if (now >= handshake.until) {
                RefuseHandshake(handshake, NoHandshakeWithin(m_handshakeBound));
            } else {
                m_handshakes.push_back(std::move(handshake));
            }
            continue;
        }
        Text why;
        switch (handshake.stream->StepHandshake(&why)) {
            case ConnectionStream::HandshakeStep::Done:
                Admit(std::move(handshake.stream), handshake.peer, handshake.monitor);
                break;
            case ConnectionStream::HandshakeStep::Failed:
                RefuseHandshake(handshake, why);
                break;
            case ConnectionStream::HandshakeStep::WaitRead:
                handshake.events = POLLIN;
                m_handshakes.push_back(std::move(handshake));
                break;
            case ConnectionStream::HandshakeStep::WaitWrite:
                handshake.events = POLLOUT;
                m_handshakes.push_back(std::move(handshake));
                break;
        }
    }
}

void TcpServerClients::RefuseHandshake(const Handshake& handshake, const Text& why) {
    // Nothing of it was delivered and nothing was queued for it.
    handshake.stream->Shutdown(false);
    if (m_refusals != nullptr) {
        m_refusals->Refused(m_protocolName,
                            handshake.monitor ? "a monitor connection" : "a connection",
                            handshake.peer, Clock::now(), why);
    }
}

size_t TcpServerClients::HandshakesOf(bool monitor) const {
    return static_cast<size_t>(std::count_if(
        m_handshakes.begin(), m_handshakes.end(),
        [monitor](const Handshake& handshake) { return handshake.monitor == monitor; }));
}

Deadline TcpServerClients::NextQuietEnd(Deadline now) {
    // A client that shut only its write side still reads its answer; it is
    // ended once nothing was queued or sent to it for the quiet time.
    Deadline next = kNoDeadline;
    for (const Handshake& handshake : m_handshakes) next = std::min(next, handshake.until);
    if (std::none_of(m_clients.begin(), m_clients.end(),
                     [](const auto& client) { return client->halfClosed; })) {
        return next;
    }
    // A copy: ending one takes it from the list.
    const ClientList clients = m_clients;
    for (const auto& client : clients) {
        if (!client->halfClosed) continue;
        Deadline end = client->queue.LastActivity() + m_halfClosedQuiet;
        if (now >= end) {
            // What still waits for it is its answer: the send thread's rules
            // for a slow peer judge it, not the quiet.
            if (client->queue.Unsent() == 0) {
                End(client, "closed the connection");
                continue;
            }
            end = now + m_halfClosedQuiet;
        }
        next = std::min(next, end);
    }
    return next;
}

void TcpServerClients::ReadFrom(Client& client, uint8_t* buffer, size_t capacity) {
    int error = 0;
    const ssize_t count = client.stream->Receive(buffer, capacity, &error);
    if (count > 0) {
        if (client.monitor) {
            // A monitor only listens: what it sends never reaches the port.
            client.dropped.fetch_add(static_cast<uint64_t>(count));
            return;
        }
        // One received block is written whole before the next client's:
        // this thread delivers them one at a time.
        Delivering(&client);
        if (m_owner != nullptr) m_owner->OnReceive(buffer, static_cast<int32_t>(count));
        Delivering(nullptr);
        return;
    }
    if (count == 0) {
        // Ended by the send thread (too slow, or its sends failed): its
        // shutdown is what reads as the end here.
        if (client.cutOff.load()) {
            client.gone = true;
            client.goneWhy = client.cutOffWhy;
            return;
        }
        client.halfClosed = true;
        client.queue.NoteActivity();
        return;
    }
    if (IsTransient(error)) return;
    client.gone = true;
    client.goneWhy = "lost its connection (" + DescribeErrno(error) + ")";
}

bool TcpServerClients::Takes(bool monitor) const {
    if (monitor && !m_monitorListener.IsOpen()) return false;
    // Connections that say nothing in TLS wait in the backlog past a few.
    if (m_handshakes.size() >= kMostHandshakes) return false;
    // Full, a waiting client stays in the backlog until one leaves; one
    // shaking hands has its place kept.
    return m_limits.whenFull != WhenFull::Wait ||
           CountOf(monitor) + static_cast<int32_t>(HandshakesOf(monitor)) < LimitOf(monitor);
}

int32_t TcpServerClients::CountOf(bool monitor) const {
    return monitor ? m_monitorCount.load() : m_clientCount.load();
}

int32_t TcpServerClients::LimitOf(bool monitor) const {
    return monitor ? ClientLimits::kMostMonitors : m_limits.maxClients;
}

Text TcpServerClients::Kind(bool monitor) { return monitor ? "monitor" : "client"; }

bool TcpServerClients::Accept(int listener, bool monitor) {
    sockaddr_in peer{};
    int error = 0;
    const int fd = AcceptConnection(listener, &peer, &error);
    if (fd < 0) {
        // EMFILE, ENFILE, ENOBUFS, ENOMEM: the pending client stays in the
        // backlog and poll reports it at once, so the caller pauses.
        return IsTransient(error) || IsAbortedConnection(error);
    }
    SocketDescriptor connection(fd);
    if (m_allow != nullptr && !m_allow->Allows(peer.sin_addr)) {
        // Closed before a byte is read from it or written to it.
        connection.Close();
        if (m_refusals != nullptr) {
            m_refusals->Refused(m_protocolName, monitor ? "a monitor connection" : "a connection",
                                peer, Clock::now(), RefusalLog::kNotAllowed);
        }
        return true;
    }
    // Neither can fail on a fresh TCP socket; were one to, only latency,
    // or the noticing of a vanished client, would suffer, not the relay.
    static_cast<void>(EnableOption(fd, IPPROTO_TCP, TCP_NODELAY));
    static_cast<void>(WatchForDeadPeer(fd, m_keepAlive));
    if (m_tls == nullptr) {
        Admit(std::make_unique<ConnectionStream>(std::move(connection)), peer, monitor);
        return true;
    }
    ssl_st* session = m_tls->NewSession({});
    if (session == nullptr) return false;  // no memory: paused, as for a descriptor
    // Its handshake goes on beside the clients, as poll finds it ready: a
    // peer that says nothing holds up nobody.
    Handshake handshake;
    handshake.stream = std::make_unique<ConnectionStream>(std::move(connection), session);
    handshake.peer = peer;
    handshake.monitor = monitor;
    handshake.until = Clock::now() + m_handshakeBound;
    handshake.events = POLLIN;  // the client speaks first
    m_handshakes.push_back(std::move(handshake));
    return true;
}

void TcpServerClients::Admit(std::unique_ptr<ConnectionStream> stream, const sockaddr_in& peer,
                             bool monitor) {
    const Text name = FormatAddress(peer.sin_addr) + ":" + std::to_string(PortOf(peer));
    const Text kind = Kind(monitor);
    const int32_t limit = LimitOf(monitor);
    if (CountOf(monitor) >= limit) {
        if (m_limits.whenFull != WhenFull::ReplaceOldest) {
            // Closed before anything is read from it or written to it.
            stream->Shutdown(false);
            NotifyDiagnostic(Text(m_protocolName) + ": refused " + kind + " " + name + ": " +
                             std::to_string(limit) + " of " + std::to_string(limit) + " connected");
            return;
        }
        EndOldest(monitor);
    }

    auto client = std::make_shared<Client>();
    client->stream = std::move(stream);
    client->name = name;
    client->monitor = monitor;
    client->queue.SetLimits(m_sendLimits);
    client->queue.SetWakesSender(false);
    bool othersListening = false;
    {
        std::lock_guard hold(m_lock);
        client->id = ++m_lastId;
        othersListening = !m_clients.empty();
        if (m_finishing) client->queue.Finish(m_finishBy);
        m_clients.push_back(client);
    }
    (monitor ? m_monitorCount : m_clientCount).fetch_add(1);
    NotifyDiagnostic(Text(m_protocolName) + ": " + kind + " " + name + " connected (" +
                     std::to_string(CountOf(monitor)) + " of " + std::to_string(limit) + ")");
    // Its queue opens while no block is being handed over: it gets exactly
    // what is relayed after it came.
    bool opened = false;
    const std::function<void()> open = [&client, &opened] {
        if (opened) return;
        client->queue.Open();
        opened = true;
    };
    Delivering(client.get());
    if (m_owner != nullptr) m_owner->OnPeerAccepted(open, othersListening);
    open();
    if (!monitor && m_owner != nullptr) m_owner->OnPeerConnected();
    Delivering(nullptr);
}

void TcpServerClients::EndOldest(bool monitor) {
    // The list is in the order clients came: the first of the kind has been
    // connected longest.
    for (const auto& client : m_clients) {
        if (client->monitor != monitor) continue;
        End(client, "was ended for a newer one");
        return;
    }
}

// The client is taken by value: a reference into the list would point at
// the next client once it is erased.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void TcpServerClients::End(std::shared_ptr<Client> client, const Text& why) {
    {
        std::lock_guard hold(m_lock);
        const auto found = std::find(m_clients.begin(), m_clients.end(), client);
        if (found == m_clients.end()) return;
        m_clients.erase(found);
    }
    // Nothing more is queued for it; shutdown wakes a send under way, and the
    // number goes back to the kernel with the last holder of the client.
    client->queue.Close();
    client->stream->Shutdown(true);
    Text line = Text(m_protocolName) + ": " + Kind(client->monitor) + " " + client->name + " " +
                why + "; it got " + std::to_string(client->got.load()) + " bytes";
    if (client->monitor && client->dropped.load() != 0) {
        line +=
            ", and the " + std::to_string(client->dropped.load()) + " bytes it sent were dropped";
    }
    NotifyDiagnostic(line);
    // Counted out once its line is told: whoever sees the count fall finds the line.
    (client->monitor ? m_monitorCount : m_clientCount).fetch_sub(1);
    if (!client->monitor && m_owner != nullptr) {
        Delivering(client.get());
        m_owner->OnPeerDisconnected();
        Delivering(nullptr);
    }
}

void TcpServerClients::Delivering(const Client* client) {
    m_delivering = client != nullptr ? client->id : 0;
    m_deliveringName = client != nullptr ? client->name : Text();
}

void TcpServerClients::CloseAll() {
    ClientList closing;
    {
        std::lock_guard hold(m_lock);
        closing.swap(m_clients);
    }
    for (const auto& client : closing) client->queue.Close();
    m_clientCount.store(0);
    m_monitorCount.store(0);
    m_monitorListener.Close();
}

}  // namespace velmaro
