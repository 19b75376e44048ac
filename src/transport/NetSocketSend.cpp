// Sending on the socket transport: a block goes out whole or the send fails,
// and no send waits for ever.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "transport/NetSocket.h"

namespace velmaro {
namespace {

// The longest a send waits for the peer to take data. The serial side's
// watch thread sends too, and must not hang on a peer that stopped reading.
constexpr std::chrono::milliseconds kSendBound{2000};
// The largest payload of one IPv4 UDP datagram: 65535 - 20 (IP) - 8 (UDP).
constexpr size_t kLargestDatagram = 65507;

bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

int32_t CNetSocket::Send(const void* data, int32_t length) {
    if (m_running.GetFlag() != 1 || m_connected.GetFlag() != 1) return 0;
    if (length < 0 || (data == nullptr && length > 0)) return 0;
    if (SendsHalted()) return 0;
    // Two threads send (the UI tick and a full serial buffer): their blocks
    // must not interleave on a stream.
    std::lock_guard hold(m_sendLock);
    // A stop or an interrupt may have come while this send waited for the lock.
    if (SendsHalted() || m_dataSocket < 0) return 0;
    const Deadline deadline = std::chrono::steady_clock::now() + kSendBound;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const auto size = static_cast<size_t>(length);
    if (m_protocol == ProtocolUdp) return SendDatagrams(m_dataSocket, bytes, size, deadline);
    return SendStream(m_dataSocket, bytes, size, deadline);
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

int32_t CNetSocket::SendStream(int fd, const uint8_t* data, size_t length, Deadline deadline) {
    // The kernel may take only part of a block; the rest follows as room frees up.
    while (length > 0) {
        const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            length -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            // EPIPE, ECONNRESET...: the peer has gone (MSG_NOSIGNAL keeps
            // SIGPIPE away); the block is dropped.
            if (!IsWouldBlock(error)) return 0;
        }
        if (!WaitWritable(fd, deadline)) return 0;
    }
    return 1;
}

int32_t CNetSocket::SendDatagrams(int fd, const uint8_t* data, size_t length, Deadline deadline) {
    // A block larger than one datagram goes out as several, in order; an
    // empty block is one empty datagram.
    for (;;) {
        const size_t piece = std::min(length, kLargestDatagram);
        const ssize_t sent =
            sendto(fd, data, piece, MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&m_remoteSockaddr), sizeof m_remoteSockaddr);
        if (sent >= 0) {
            // A datagram is taken whole or not at all.
            data += piece;
            length -= piece;
            if (length == 0) return 1;
            continue;
        }
        const int error = errno;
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
