// The receive thread of the socket transport and its three loops.
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "support/Notifier.h"
#include "support/SystemError.h"
#include "transport/NetSocket.h"
#include "transport/TcpServerClients.h"

namespace velmaro {
namespace {

// A pause before a failed call is tried again, so that a lasting failure
// (no descriptor or memory left) costs a few calls a second, not a core.
constexpr std::chrono::milliseconds kRetryPause{100};

bool IsTransient(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

void CNetSocket::ReceiveThreadProc() {
    m_running.SetFlag(1);
    m_connected.SetFlag(1);
    m_threadStarted.release();

    // One buffer per start; a block handed up points into it.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kReceiveBufferSize]);
    if (!buffer) {
        // The transport stays started (sends still work); nothing is received
        // until the owner stops it.
        NotifyUser("内存不足");
        return;
    }
    switch (m_protocol) {
        case ProtocolUdp:
            ReceiveUdp(buffer.get());
            break;
        case ProtocolTcpClient:
            ReceiveTcpClient(buffer.get());
            break;
        case ProtocolTcpServer:
        case ProtocolRfc2217Server:
            if (m_clients) {
                m_clients->Serve(m_localSocket.Get(), m_stopEvent, buffer.get(),
                                 kReceiveBufferSize);
            } else {
                ReceiveTcpServer(buffer.get());
            }
            break;
        default:
            break;
    }
    buffer.reset();
    Park();
}

void CNetSocket::ReceiveUdp(uint8_t* buffer) {
    const int fd = m_localSocket.Get();
    for (;;) {
        const WaitResult wait = WaitForSocket(fd, POLLIN, m_stopEvent, nullptr, kNoDeadline);
        if (wait == WaitResult::Woken) return;
        if (wait == WaitResult::Failed) {
            if (PauseUntilStopped()) return;
            continue;
        }
        sockaddr_in sender{};
        int error = 0;
        const ssize_t count = ReceiveDatagram(fd, buffer, kReceiveBufferSize, &sender, &error);
        if (count < 0) {
            if (IsTransient(error)) continue;
            // Anything else concerns one datagram; the socket goes on working.
            if (PauseUntilStopped()) return;
            continue;
        }
        // A datagram of 0 bytes carries nothing for the serial side.
        if (count == 0) continue;
        if (!m_allow.Allows(sender.sin_addr)) {
            m_refusals.Refused(ProtocolName(), "a datagram", sender,
                               std::chrono::steady_clock::now(), RefusalLog::kNotAllowed);
            continue;
        }
        if (AcceptsSender(sender)) Deliver(buffer, count);
    }
}

void CNetSocket::ReceiveTcpClient(uint8_t* buffer) {
    Backoff backoff(m_reconnect.first, m_reconnect.longest);
    if (m_connectInBackground) {
        Text why;
        if (!ConnectClient(&why)) {
            if (m_stopState.GetCount() == 1) return;
            // As a start on the caller's thread would be: told (through the
            // state), not retried; the thread parks until the owner stops it.
            SetLinkState(NetLinkState{LinkPhase::Failed, {}, Text(ProtocolName()) + ": " + why});
            return;
        }
        // As for every later connection: nothing held from before it.
        OpenQueueForNewPeer();
        SetLinkState(NetLinkState{LinkPhase::Connected, {}, {}});
    }
    for (;;) {
        const Deadline connectedAt = std::chrono::steady_clock::now();
        const uint64_t carriedBefore = m_bytesCarried.load();
        // Only this thread changes the stream once started.
        if (ReceiveConnection(*m_stream, buffer) == ConnectionEnd::Stopped) return;
        EndConnection();
        // Only a connection that was of use starts the pauses again: one
        // that a server closes at once counts as a failed attempt.
        if (m_bytesCarried.load() != carriedBefore ||
            std::chrono::steady_clock::now() - connectedAt >= m_reconnect.lasting) {
            backoff.Reset();
        }
        if (!ConnectAgain(backoff)) return;
    }
}

bool CNetSocket::ConnectAgain(Backoff& backoff) {
    Text peer;
    {
        std::lock_guard hold(m_peerLock);
        peer = Describe(m_remoteAddress, m_remotePort);
    }
    const Text name = ProtocolName();
    // One line when the connection ends and one for each new reason a
    // connect fails, not one for every attempt of a server that stays away.
    Text reason = "the connection to " + peer + " ended";
    Text told;
    for (;;) {
        const std::chrono::milliseconds pause = backoff.Next();
        // Cleared before the state says Reconnecting: a request made on
        // seeing that state is never lost, an older one never skips a pause.
        m_reconnectNowEvent.Reset();
        SetLinkState(
            NetLinkState{LinkPhase::Reconnecting, std::chrono::steady_clock::now() + pause, {}});
        if (reason != told) {
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(pause).count();
            NotifyDiagnostic(name + ": " + reason + "; reconnecting in " + std::to_string(seconds) +
                             " s");
            told = reason;
        }
        if (StopComesWithin(pause)) return false;
        SetLinkState(NetLinkState{LinkPhase::Connecting, {}, {}});
        Text why;
        if (ConnectClient(&why)) {
            // What the owner collected while nobody was connected is not for
            // this connection: bytes are never sent late.
            OpenQueueForNewPeer();
            SetLinkState(NetLinkState{LinkPhase::Connected, {}, {}});
            NotifyDiagnostic(name + ": connected to " + peer + " again");
            return true;
        }
        if (m_stopState.GetCount() == 1) return false;
        reason = why;
    }
}

bool CNetSocket::StopComesWithin(std::chrono::milliseconds pause) {
    const Deadline until = std::chrono::steady_clock::now() + pause;
    while (m_stopState.GetCount() != 1) {
        const WaitResult wait = WaitForSocket(-1, 0, m_stopEvent, &m_reconnectNowEvent, until);
        if (wait == WaitResult::TimedOut) return false;
        if (m_stopState.GetCount() != 1 && m_reconnectNowEvent.IsSignalled()) {
            m_reconnectNowEvent.Reset();
            return false;
        }
        // poll itself failing (ENOMEM) must not turn the wait into a spin.
        if (wait == WaitResult::Failed) std::this_thread::sleep_for(kRetryPause);
    }
    return true;
}

void CNetSocket::ReceiveTcpServer(uint8_t* buffer) {
    const int listener = m_localSocket.Get();
    for (;;) {
        const WaitResult wait = WaitForSocket(listener, POLLIN, m_stopEvent, nullptr, kNoDeadline);
        if (wait == WaitResult::Woken) return;
        if (wait == WaitResult::Failed) {
            if (PauseUntilStopped()) return;
            continue;
        }
        sockaddr_in peer{};
        int error = 0;
        const int fd = AcceptConnection(listener, &peer, &error);
        if (fd < 0) {
            if (IsTransient(error) || IsAbortedConnection(error)) continue;
            // EMFILE, ENFILE, ENOBUFS, ENOMEM: the pending client stays in the
            // backlog and poll reports it at once, so wait before trying again.
            if (PauseUntilStopped()) return;
            continue;
        }
        SocketDescriptor connection(fd);
        if (!m_allow.Allows(peer.sin_addr)) {
            // Closed before a byte is read from it or written to it.
            connection.Close();
            m_refusals.Refused(ProtocolName(), "a connection", peer,
                               std::chrono::steady_clock::now(), RefusalLog::kNotAllowed);
            continue;
        }
        // Neither can fail on a fresh TCP socket; were one to, only latency,
        // or the noticing of a vanished client, would suffer, not the relay.
        static_cast<void>(EnableOption(fd, IPPROTO_TCP, TCP_NODELAY));
        static_cast<void>(WatchForDeadPeer(fd, m_peerTimers.keepAlive));
        Text why;
        std::unique_ptr<ConnectionStream> stream = MakeStream(std::move(connection), {}, &why);
        if (stream) {
            // Over TLS the client proves itself (when a CA is set) before a
            // byte of it reaches the port or a byte of the port reaches it.
            why = stream->ShakeHands(m_stopEvent, m_peerTimers.handshakeBound);
        }
        if (!why.empty()) {
            if (m_stopState.GetCount() == 1) return;
            if (stream) stream->Shutdown(false);
            m_refusals.Refused(ProtocolName(), "a connection", peer,
                               std::chrono::steady_clock::now(), why);
            continue;
        }
        {
            std::lock_guard hold(m_sendLock);
            m_stream = std::move(stream);
            m_dataSocket = fd;
        }
        // What the owner collected while nobody was connected is not for
        // this client; what it relays from then on is.
        OpenQueueForNewPeer();
        // Named only now: a caller that sees the new peer can send to it.
        RecordPeer(peer);
        const Text name = FormatAddress(peer.sin_addr) + ":" + std::to_string(PortOf(peer));
        NotifyDiagnostic(Text(ProtocolName()) + ": client " + name + " connected");
        m_servedClients.store(1);
        if (m_owner != nullptr) m_owner->OnPeerConnected();
        const ConnectionEnd end = ReceiveConnection(*m_stream, buffer);
        m_servedClients.store(0);
        if (m_owner != nullptr) m_owner->OnPeerDisconnected();
        if (end == ConnectionEnd::Stopped) return;
        EndConnection();
        NotifyDiagnostic(Text(ProtocolName()) + ": client " + name + " left");
        // One client at a time: the next waits in the backlog until now.
    }
}

CNetSocket::ConnectionEnd CNetSocket::ReceiveConnection(ConnectionStream& stream, uint8_t* buffer) {
    const int fd = stream.Descriptor();
    for (;;) {
        // What TLS already took from the socket is not seen by poll.
        if (!stream.HasBuffered()) {
            const WaitResult wait =
                WaitForSocket(fd, stream.ReceiveEvents(), m_stopEvent, nullptr, kNoDeadline);
            if (wait == WaitResult::Woken) return ConnectionEnd::Stopped;
            if (wait == WaitResult::Failed) {
                if (PauseUntilStopped()) return ConnectionEnd::Stopped;
                continue;
            }
        } else if (m_stopState.GetCount() == 1) {
            return ConnectionEnd::Stopped;
        }
        int error = 0;
        const ssize_t count = stream.Receive(buffer, kReceiveBufferSize, &error);
        if (count > 0) {
            m_bytesCarried.fetch_add(static_cast<uint64_t>(count));
            Deliver(buffer, count);
            continue;
        }
        if (count == 0) {
            // A server that ends its data is almost always going away (a
            // restart, an idle timeout): the client connects again at once
            // rather than push the stream into a connection that may be dead.
            if (m_protocol == ProtocolTcpClient) return ConnectionEnd::Closed;
            return ServeHalfClosedPeer(fd);
        }
        if (IsTransient(error)) continue;
        // ECONNRESET, ETIMEDOUT, EHOSTUNREACH...: the connection is gone for
        // good, and the socket would report the same on every later call.
        return ConnectionEnd::Closed;
    }
}

CNetSocket::ConnectionEnd CNetSocket::ServeHalfClosedPeer(int fd) {
    // The peer has sent all it will (a script that sends a request and shuts
    // its write side, waiting for the answer), yet it may still read: the
    // answer from the serial side goes on reaching it. Its socket now polls
    // readable for ever, so only an error or a hang-up is waited for (poll
    // reports those whatever the events asked): an RST once it has closed
    // its reading side too and something was sent to it. A peer that closed
    // without a word is noticed by the quiet alone.
    m_sendQueue.NoteActivity();
    for (;;) {
        const Deadline now = std::chrono::steady_clock::now();
        Deadline wakeAt = m_sendQueue.LastActivity() + m_peerTimers.halfClosedQuiet;
        if (now >= wakeAt) {
            // What still waits for it is its answer: the send thread's rules
            // for a slow peer judge it, not the quiet.
            if (m_sendQueue.Unsent() == 0) return ConnectionEnd::Closed;
            wakeAt = now + m_peerTimers.halfClosedQuiet;
        }
        const WaitResult wait = WaitForSocket(fd, 0, m_stopEvent, nullptr, wakeAt);
        if (wait == WaitResult::Woken) return ConnectionEnd::Stopped;
        if (wait == WaitResult::Ready) return ConnectionEnd::Closed;
        if (wait == WaitResult::Failed && PauseUntilStopped()) return ConnectionEnd::Stopped;
    }
}

void CNetSocket::OpenQueueForNewPeer() {
    bool opened = false;
    const std::function<void()> open = [this, &opened] {
        if (opened) return;
        m_sendQueue.Open();
        opened = true;
    };
    if (m_owner != nullptr) m_owner->OnPeerAccepted(open, false);
    open();
}

void CNetSocket::EndConnection() {
    // shutdown wakes a sender waiting in poll for room on this socket (its
    // send then fails with EPIPE); the number is given back only under the
    // send lock, once no sender can be using it.
    // What still waits was for this connection only.
    m_sendQueue.Close();
    m_stream->Shutdown(true);
    std::lock_guard hold(m_sendLock);
    m_dataSocket = -1;
    m_stream.reset();
}

void CNetSocket::RecordPeer(const sockaddr_in& peer) {
    Text address = FormatAddress(peer.sin_addr);
    std::lock_guard hold(m_peerLock);
    m_remoteAddress = std::move(address);
    m_remotePort = PortOf(peer);
}

bool CNetSocket::AcceptsSender(const sockaddr_in& sender) const {
    // Any source port: devices often answer from a port other than the one
    // they listen on.
    return m_acceptsAnySender || sender.sin_addr.s_addr == m_acceptedSender;
}

void CNetSocket::Deliver(const uint8_t* data, ssize_t length) {
    if (m_owner != nullptr) m_owner->OnReceive(data, static_cast<int32_t>(length));
}

bool CNetSocket::PauseUntilStopped() {
    const Deadline until = std::chrono::steady_clock::now() + kRetryPause;
    const WaitResult wait = WaitForSocket(-1, 0, m_stopEvent, nullptr, until);
    // poll itself failing (ENOMEM) must not turn the pause into a spin.
    if (wait == WaitResult::Failed) std::this_thread::sleep_for(kRetryPause);
    return m_stopState.GetCount() == 1;
}

void CNetSocket::Park() {
    // The loop has ended by itself (the client's first connect failed, or no
    // memory for the buffer); the thread
    // waits, without spinning, until Stop ends it.
    while (m_stopState.GetCount() != 1) {
        if (WaitForSocket(-1, 0, m_stopEvent, nullptr, kNoDeadline) == WaitResult::Failed) {
            PauseUntilStopped();
        }
    }
}

}  // namespace velmaro
