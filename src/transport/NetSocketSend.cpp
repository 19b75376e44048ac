// Sending on the socket transport. A datagram goes out whole or not at all,
// on the caller's thread. A TCP block is queued and the send thread puts it on
// the connection: a connection carries an exact prefix of what was queued for
// it, never a stream with a gap, and a peer that stops taking data ends its
// own connection rather than holding up the caller.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

#include "support/Notifier.h"
#include "transport/NetSocket.h"
#include "transport/TcpServerClients.h"

namespace velmaro {
namespace {

// The longest a datagram send waits for room in the local socket buffer.
constexpr std::chrono::milliseconds kDatagramBound{2000};
// The largest payload of one IPv4 UDP datagram: 65535 - 20 (IP) - 8 (UDP).
constexpr size_t kLargestDatagram = 65507;
// How often an idle send thread looks whether what it sent was acknowledged.
constexpr std::chrono::milliseconds kAcknowledgementCheck{500};

bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

using Clock = std::chrono::steady_clock;

}  // namespace

void CNetSocket::SetSendLimits(const SendLimits& limits) { m_sendQueue.SetLimits(limits); }

void CNetSocket::SetPeerTimers(const PeerTimers& timers) { m_peerTimers = timers; }

int32_t CNetSocket::Send(const void* data, int32_t length) {
    if (m_running.GetFlag() != 1 || m_connected.GetFlag() != 1) return 0;
    if (length < 0 || (data == nullptr && length > 0)) return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const auto size = static_cast<size_t>(length);
    // Queueing never waits, so an interrupt (meant to free a caller stuck in
    // a send) must not drop the block: the serial side's last full buffer,
    // flushed while it closes, would leave a gap inside the connection.
    if (m_protocol != ProtocolUdp) {
        if (m_stopState.GetCount() == 1) return 0;
        if (m_clients) return m_clients->Send(bytes, size) ? 1 : 0;
        return m_sendQueue.Push(bytes, size) ? 1 : 0;
    }
    if (SendsHalted()) return 0;
    // Two threads send (the UI tick and a full serial buffer): their datagrams
    // must not interleave.
    std::lock_guard hold(m_sendLock);
    // A stop or an interrupt may have come while this send waited for the lock.
    if (SendsHalted() || m_dataSocket < 0) return 0;
    return SendDatagrams(m_dataSocket, bytes, size, Clock::now() + kDatagramBound);
}

int32_t CNetSocket::SendBytes(const ByteArray& bytes) {
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
    return Send(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void CNetSocket::InterruptSends() {
    // Flag and event change together, so a racing Resume cannot leave one set
    // and the other clear.
    std::lock_guard hold(m_interruptLock);
    m_sendsInterrupted.store(true);
    m_interruptEvent.Signal();
}

void CNetSocket::ResumeSends() {
    std::lock_guard hold(m_interruptLock);
    m_sendsInterrupted.store(false);
    m_interruptEvent.Reset();
}

bool CNetSocket::SendsHalted() const {
    return m_stopState.GetCount() == 1 || m_sendsInterrupted.load();
}

int32_t CNetSocket::StartSendThread() {
    if (m_protocol == ProtocolUdp) return 1;
    if (!m_sendQueue.IsValid()) return 0;
    try {
        m_sendThread = std::thread(&CNetSocket::SendThreadProc, this);
    } catch (const std::system_error&) {
        return 0;
    }
    return 1;
}

bool CNetSocket::NextBlock(TcpSendQueue::Block* block, uint64_t* connection) {
    for (;;) {
        switch (m_sendQueue.TakeNext(block, connection)) {
            case TcpSendQueue::Take::Block:
                return true;
            case TcpSendQueue::Take::Finished:
                return false;
            case TcpSendQueue::Take::Empty:
                break;
        }
        // Stop wakes us through the queue's event too, after Finish. While
        // sent data waits for its acknowledgement, look now and then whether
        // it came.
        const Deadline wakeAt =
            m_timeoutArmedFor != 0 ? Clock::now() + kAcknowledgementCheck : kNoDeadline;
        const WaitResult wait = WaitForSocket(-1, 0, m_sendQueue.Wake(), nullptr, wakeAt);
        if (wait == WaitResult::TimedOut) DisarmWhenAcknowledged();
        if (wait == WaitResult::Failed) PauseUntilStopped();
    }
}

void CNetSocket::ArmUnacknowledgedTimeout(int fd, uint64_t connection) {
    if (m_timeoutArmedFor == connection) return;
    // Cannot fail on a connected TCP socket; were it to, a dead peer with data
    // waiting would be found by the system's retries, later.
    static_cast<void>(SetUnacknowledgedTimeout(fd, m_sendQueue.Limits().unacknowledgedTimeout));
    m_timeoutArmedFor = connection;
}

void CNetSocket::DisarmWhenAcknowledged() {
    std::lock_guard hold(m_sendLock);
    const uint64_t current = m_sendQueue.Connection();
    // A later connection is a fresh socket, with the option unset.
    if (m_dataSocket < 0 || current != m_timeoutArmedFor) {
        m_timeoutArmedFor = 0;
        return;
    }
    if (UnacknowledgedBytes(m_dataSocket) != 0) return;
    static_cast<void>(SetUnacknowledgedTimeout(m_dataSocket, std::chrono::milliseconds(0)));
    m_timeoutArmedFor = 0;
}

void CNetSocket::SendThreadProc() {
    if (m_clients) {
        m_clients->SendLoop();
        return;
    }
    TcpSendQueue::Block block;
    uint64_t connection = 0;
    while (NextBlock(&block, &connection)) {
        const BlockEnd end = SendQueuedBlock(*block, connection);
        block.reset();
        m_sendQueue.BlockDone();
        if (end == BlockEnd::Finished) return;
    }
}

CNetSocket::BlockEnd CNetSocket::SendQueuedBlock(const ByteArray& block, uint64_t connection) {
    // Held for the whole block: the receive thread gives the descriptor back
    // only under this lock, and wakes us first with shutdown().
    std::lock_guard hold(m_sendLock);
    ConnectionStream* const stream = m_stream.get();
    const int fd = m_dataSocket;
    size_t done = 0;
    while (done < block.size()) {
        const TcpSendQueue::State state = m_sendQueue.Look(connection);
        // The connection it was queued for has ended: it was for nobody.
        if (!state.current || stream == nullptr) return BlockEnd::Dropped;
        if (state.tooMuchWaiting) {
            EndSlowPeer(state.unsent, TcpSendQueue::kTwiceTheHold);
            return BlockEnd::Dropped;
        }
        int error = 0;
        const ssize_t sent = stream->Send(block.data() + done, block.size() - done, &error);
        if (sent > 0) {
            if (m_owner != nullptr)
                m_owner->OnSent(block.data() + done, static_cast<int32_t>(sent));
            done += static_cast<size_t>(sent);
            m_bytesCarried.fetch_add(static_cast<uint64_t>(sent));
            ArmUnacknowledgedTimeout(fd, connection);
            m_sendQueue.NoteProgress(block.size() - done);
            continue;
        }
        if (sent < 0) {
            if (error == EINTR) continue;
            // EPIPE, ECONNRESET...: the peer has gone (the send keeps SIGPIPE
            // away); the receive thread ends the connection.
            if (!IsWouldBlock(error)) return BlockEnd::Dropped;
        }
        // The peer takes nothing just now.
        const TcpSendQueue::Step step = m_sendQueue.JudgeStall(state, Clock::now());
        if (step.kind == TcpSendQueue::Step::Kind::Finished) return BlockEnd::Finished;
        if (step.kind == TcpSendQueue::Step::Kind::TooSlow) {
            EndSlowPeer(state.unsent, step.why);
            return BlockEnd::Dropped;
        }
        // A new block, too much waiting or Stop wakes us through the queue's
        // event; the state is read again at the top, and the event is cleared
        // so that the wait cannot spin on it.
        if (WaitForSocket(fd, stream->SendEvents(), m_sendQueue.Wake(), nullptr, step.until) ==
            WaitResult::Failed) {
            PauseUntilStopped();
        }
        m_sendQueue.ClearWake();
    }
    return BlockEnd::Sent;
}

void CNetSocket::EndSlowPeer(size_t unsent, const char* why) {
    // Called with m_sendLock held. shutdown sends the peer a
    // FIN after what the kernel already holds for it, so it still gets a
    // whole prefix, and wakes the receive thread, which ends the connection
    // (the server then takes the next client). No TLS close message: the
    // peer takes nothing, and it would read as a clean end.
    m_sendQueue.Close();
    m_stream->Shutdown(false);
    Text peer;
    {
        std::lock_guard hold(m_peerLock);
        peer = m_remoteAddress + ":" + std::to_string(m_remotePort);
    }
    NotifyUser(Text(ProtocolName()) + ": the connection to " + peer + " was ended because " + why +
               " (" + std::to_string(unsent) + " bytes not sent)");
}

int32_t CNetSocket::SendDatagrams(int fd, const uint8_t* data, size_t length, Deadline deadline) {
    // A block larger than one datagram goes out as several, in order; an
    // empty block is one empty datagram.
    for (;;) {
        const size_t piece = std::min(length, kLargestDatagram);
        int error = 0;
        const ssize_t sent = SendDatagram(fd, data, piece, m_remoteSockaddr, &error);
        if (sent >= 0) {
            // A datagram is taken whole or not at all.
            if (m_owner != nullptr && piece > 0) {
                m_owner->OnSent(data, static_cast<int32_t>(piece));
            }
            data += piece;
            length -= piece;
            if (length == 0) return 1;
            continue;
        }
        if (error == EINTR) continue;
        if (!IsWouldBlock(error)) return 0;
        if (!WaitWritable(fd, deadline)) return 0;
    }
}

bool CNetSocket::WaitWritable(int fd, Deadline deadline) {
    return WaitForSocket(fd, POLLOUT, m_stopEvent, &m_interruptEvent, deadline) ==
           WaitResult::Ready;
}

}  // namespace velmaro
