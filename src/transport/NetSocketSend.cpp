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

namespace velmaro {
namespace {

// The longest a datagram send waits for room in the local socket buffer.
constexpr std::chrono::milliseconds kDatagramBound{2000};
// The largest payload of one IPv4 UDP datagram: 65535 - 20 (IP) - 8 (UDP).
constexpr size_t kLargestDatagram = 65507;
// How often an idle send thread looks whether what it sent was acknowledged.
constexpr std::chrono::milliseconds kAcknowledgementCheck{500};
// What a queued block costs beside its payload: the ByteArray in the deque's
// node and the allocator's header and rounding of its buffer. Charged against
// the hold, so that a slow peer fed 1-byte blocks (a byte-wise flush) cannot
// make the queue hold fifty times what it counts.
constexpr size_t kBlockOverhead = 64;

bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

using Clock = std::chrono::steady_clock;

}  // namespace

void CNetSocket::SetSendLimits(const SendLimits& limits) { m_limits = limits; }

void CNetSocket::SetPeerTimers(const PeerTimers& timers) { m_peerTimers = timers; }

int32_t CNetSocket::Send(const void* data, int32_t length) {
    if (m_running.GetFlag() != 1 || m_connected.GetFlag() != 1) return 0;
    if (length < 0 || (data == nullptr && length > 0)) return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const auto size = static_cast<size_t>(length);
    // Queueing never waits, so an interrupt (meant to free a caller stuck in
    // a send) must not drop the block: the serial side's last full buffer,
    // flushed while it closes, would leave a gap inside the connection.
    if (m_protocol != ProtocolUdp) return m_stopState.GetCount() == 1 ? 0 : QueueBlock(bytes, size);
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

int32_t CNetSocket::QueueBlock(const uint8_t* data, size_t length) {
    std::lock_guard hold(m_queueLock);
    if (!m_queueOpen || m_finishing || m_tooMuchWaiting) return 0;
    const size_t waiting = HeldLocked();
    // One block always fits into an empty queue, however large it is.
    if (waiting > 0 && waiting + length + kBlockOverhead > 2 * m_limits.holdBytes) {
        // Dropping this block and sending the next would splice the stream:
        // the connection ends instead, on the send thread.
        m_tooMuchWaiting = true;
        m_sendWake.Signal();
        return 0;
    }
    try {
        m_queue.emplace_back(data, data + length);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    m_queuedBytes += length;
    NoteSendActivity();
    m_sendWake.Signal();
    return 1;
}

size_t CNetSocket::HeldLocked() const {
    const size_t blocks = m_queue.size() + (m_inFlightLeft > 0 ? 1 : 0);
    return UnsentLocked() + blocks * kBlockOverhead;
}

void CNetSocket::NoteSendActivity() {
    m_lastSendActivity.store(Clock::now().time_since_epoch().count());
}

void CNetSocket::OpenQueue() {
    std::lock_guard hold(m_queueLock);
    m_queueOpen = true;
    m_tooMuchWaiting = false;
    NoteSendActivity();
}

void CNetSocket::CloseQueueLocked() {
    m_queueOpen = false;
    m_tooMuchWaiting = false;
    m_queue.clear();
    m_queuedBytes = 0;
    ++m_connectionId;
}

int32_t CNetSocket::StartSendThread() {
    if (m_protocol == ProtocolUdp) return 1;
    if (!m_sendWake.IsValid()) return 0;
    try {
        m_sendThread = std::thread(&CNetSocket::SendThreadProc, this);
    } catch (const std::system_error&) {
        return 0;
    }
    return 1;
}

bool CNetSocket::NextBlock(ByteArray* block, uint64_t* connection) {
    for (;;) {
        {
            std::lock_guard hold(m_queueLock);
            m_sendWake.Reset();
            if (!m_queue.empty()) {
                *block = std::move(m_queue.front());
                m_queue.pop_front();
                m_queuedBytes -= block->size();
                m_inFlightLeft = block->size();
                *connection = m_connectionId;
                return true;
            }
            if (m_finishing) return false;
        }
        // Stop signals m_sendWake too, after setting m_finishing. While sent
        // data waits for its acknowledgement, look now and then whether it came.
        const Deadline wakeAt =
            m_timeoutArmedFor != 0 ? Clock::now() + kAcknowledgementCheck : kNoDeadline;
        const WaitResult wait = WaitForSocket(-1, 0, m_sendWake, nullptr, wakeAt);
        if (wait == WaitResult::TimedOut) DisarmWhenAcknowledged();
        if (wait == WaitResult::Failed) PauseUntilStopped();
    }
}

void CNetSocket::ArmUnacknowledgedTimeout(int fd, uint64_t connection) {
    if (m_timeoutArmedFor == connection) return;
    // Cannot fail on a connected TCP socket; were it to, a dead peer with data
    // waiting would be found by the system's retries, later.
    static_cast<void>(SetUnacknowledgedTimeout(fd, m_limits.unacknowledgedTimeout));
    m_timeoutArmedFor = connection;
}

void CNetSocket::DisarmWhenAcknowledged() {
    std::lock_guard hold(m_sendLock);
    uint64_t current = 0;
    {
        std::lock_guard queueHold(m_queueLock);
        current = m_connectionId;
    }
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
    ByteArray block;
    uint64_t connection = 0;
    while (NextBlock(&block, &connection)) {
        const BlockEnd end = SendQueuedBlock(block, connection);
        {
            std::lock_guard hold(m_queueLock);
            m_inFlightLeft = 0;
        }
        if (end == BlockEnd::Finished) return;
    }
}

CNetSocket::BlockEnd CNetSocket::SendQueuedBlock(const ByteArray& block, uint64_t connection) {
    // Held for the whole block: the receive thread gives the descriptor back
    // only under this lock, and wakes us first with shutdown().
    std::lock_guard hold(m_sendLock);
    const int fd = m_dataSocket;
    size_t done = 0;
    while (done < block.size()) {
        size_t waiting = 0;
        size_t unsent = 0;
        bool finishing = false;
        bool tooMuch = false;
        {
            std::lock_guard queueHold(m_queueLock);
            // The connection it was queued for has ended: it was for nobody.
            if (connection != m_connectionId || fd < 0) return BlockEnd::Dropped;
            waiting = HeldLocked();
            unsent = UnsentLocked();
            finishing = m_finishing;
            tooMuch = m_tooMuchWaiting;
        }
        if (tooMuch) {
            EndSlowPeer(fd, unsent, "twice what the send queue holds was waiting for it");
            return BlockEnd::Dropped;
        }
        int error = 0;
        const ssize_t sent = SendSome(fd, block.data() + done, block.size() - done, &error);
        if (sent > 0) {
            if (m_owner != nullptr)
                m_owner->OnSent(block.data() + done, static_cast<int32_t>(sent));
            done += static_cast<size_t>(sent);
            m_lastProgress = Clock::now();
            m_bytesCarried.fetch_add(static_cast<uint64_t>(sent));
            NoteSendActivity();
            ArmUnacknowledgedTimeout(fd, connection);
            std::lock_guard queueHold(m_queueLock);
            m_inFlightLeft = block.size() - done;
            if (HeldLocked() <= m_limits.holdBytes) m_overSince = kNoDeadline;
            continue;
        }
        if (sent < 0) {
            if (error == EINTR) continue;
            // EPIPE, ECONNRESET...: the peer has gone (the send keeps SIGPIPE
            // away); the receive thread ends the connection.
            if (!IsWouldBlock(error)) return BlockEnd::Dropped;
        }
        // The peer takes nothing just now.
        const Deadline now = Clock::now();
        if (finishing) {
            // Closing: a send that moves may go on for the grace; one that
            // has moved nothing for the stuck bound is ended now.
            if (now >= m_finishBy || now - m_lastProgress >= m_limits.stuckBound) {
                return BlockEnd::Finished;
            }
        }
        // Within the hold the peer may pause as long as it likes (a reader
        // that pauses is not a dead one: keepalive and the user timeout
        // judge that); past the hold it has the stall bound to take something.
        Deadline wakeAt = now + m_limits.stallBound;
        if (waiting > m_limits.holdBytes) {
            if (m_overSince == kNoDeadline) m_overSince = now;
            const Deadline stalledAt = std::max(m_overSince, m_lastProgress) + m_limits.stallBound;
            if (now >= stalledAt) {
                EndSlowPeer(fd, unsent,
                            "it took nothing while more was waiting for it than the send queue "
                            "holds");
                return BlockEnd::Dropped;
            }
            wakeAt = stalledAt;
        } else {
            m_overSince = kNoDeadline;
        }
        if (finishing) {
            wakeAt = std::min({wakeAt, m_finishBy, m_lastProgress + m_limits.stuckBound});
        }
        // A new block, too much waiting or Stop wakes us through m_sendWake;
        // the state is read again at the top, and the event is cleared so
        // that the wait cannot spin on it.
        if (WaitForSocket(fd, POLLOUT, m_sendWake, nullptr, wakeAt) == WaitResult::Failed) {
            PauseUntilStopped();
        }
        m_sendWake.Reset();
    }
    return BlockEnd::Sent;
}

void CNetSocket::EndSlowPeer(int fd, size_t unsent, const char* why) {
    // Called with m_sendLock held. shutdown sends the peer a
    // FIN after what the kernel already holds for it, so it still gets a
    // whole prefix, and wakes the receive thread, which ends the connection
    // (the server then takes the next client).
    {
        std::lock_guard hold(m_queueLock);
        CloseQueueLocked();
    }
    shutdown(fd, SHUT_RDWR);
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
