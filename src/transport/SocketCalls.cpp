/*
 * Wraps the POSIX socket, setsockopt and poll calls for IPv4. Descriptors are opened non-blocking
 * and close-on-exec, and SocketDescriptor owns them. Waits go through poll with a Deadline turned
 * into milliseconds by RemainingMilliseconds. ConnectWithin and WaitForSocket put a WakeEvent
 * descriptor beside the socket, so a signalled event ends a wait early. EINTR is retried only
 * inside those two poll loops; other retries are left to callers.
 */
#include "transport/SocketCalls.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/DottedAddress.h"

namespace velmaro {
namespace {

const sockaddr* AsSockaddr(const sockaddr_in& endpoint) {
    return reinterpret_cast<const sockaddr*>(&endpoint);
}

}  // namespace

int RemainingMilliseconds(Deadline deadline) {
    // kNoDeadline maps to -1, which poll takes as waiting without end.
    if (deadline == kNoDeadline) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

SocketDescriptor& SocketDescriptor::operator=(SocketDescriptor&& other) noexcept {
    // Without the self-move guard, Close would shut the very descriptor about to be taken.
    if (this != &other) {
        // The descriptor held before is closed first, so it is not leaked.
        Close();
        m_fd = other.Release();
    }
    return *this;
}

int SocketDescriptor::Release() {
    const int fd = m_fd;
    // After Release this object no longer closes the number; the caller owns it.
    m_fd = -1;
    return fd;
}

void SocketDescriptor::Close() {
    // No retry on EINTR: Linux has released the number whatever close reports.
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

bool MakeEndpoint(const Text& address, int32_t port, bool emptyMeansAny, sockaddr_in* endpoint) {
    *endpoint = sockaddr_in{};
    endpoint->sin_family = AF_INET;
    // Only the low 16 bits are kept: a port of 65537 becomes 1.
    endpoint->sin_port = htons(static_cast<uint16_t>(port));
    // An empty text without emptyMeansAny falls through to inet_pton, which rejects it.
    if (address.empty() && emptyMeansAny) {
        endpoint->sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    // inet_pton takes exactly four decimal parts; inet_addr would turn a typo
    // into 255.255.255.255 without a word.
    return inet_pton(AF_INET, address.c_str(), &endpoint->sin_addr) == 1;
}

Text FormatAddress(const in_addr& address) { return FormatDottedAddress(ntohl(address.s_addr)); }

uint16_t PortOf(const sockaddr_in& endpoint) { return ntohs(endpoint.sin_port); }

bool IsBroadcastAddress(const in_addr& address) {
    const uint32_t wanted = ntohl(address.s_addr);
    // The limited broadcast address matches without looking at any interface.
    if (wanted == INADDR_BROADCAST) return true;
    ifaddrs* list = nullptr;
    // If the interface list cannot be read, the address is reported as no broadcast.
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        // Entries with no address or netmask, and non-IPv4 entries, are skipped.
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
            entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const uint32_t own =
            ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        const uint32_t mask =
            ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
        // Computed rather than read from ifa_broadaddr: loopback has a /8 but
        // no broadcast flag. A /31 or /32 has no broadcast address at all.
        if ((~mask) <= 1u) continue;
        found = (own | ~mask) == wanted;
    }
    freeifaddrs(list);
    return found;
}

int OpenSocket(int type, SocketDescriptor* socketOut) {
    // Passing the flags in the type sets them in the same call, with no moment where the
    // descriptor lacks close-on-exec.
    const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    *socketOut = SocketDescriptor(fd);
    return 0;
}

int EnableOption(int fd, int level, int option) {
    const int on = 1;
    return setsockopt(fd, level, option, &on, sizeof on) < 0 ? errno : 0;
}

int WatchForDeadPeer(int fd, const KeepAlive& keepAlive) {
    // The rows are applied in order; the first failure stops the loop and leaves the earlier
    // options set.
    const int settings[][3] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepAlive.idle.count())},
        {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepAlive.interval.count())},
        {IPPROTO_TCP, TCP_KEEPCNT, keepAlive.probes}};
    for (const auto& [level, option, value] : settings) {
        if (setsockopt(fd, level, option, &value, sizeof value) < 0) return errno;
    }
    return 0;
}

int SetUnacknowledgedTimeout(int fd, std::chrono::milliseconds timeout) {
    const auto value = static_cast<unsigned>(timeout.count());
    return setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value) < 0 ? errno : 0;
}

size_t UnacknowledgedBytes(int fd) {
    int count = 0;
    // A negative count is treated like a failed read and gives 0.
    if (ioctl(fd, SIOCOUTQ, &count) < 0 || count < 0) return 0;
    return static_cast<size_t>(count);
}

ssize_t SendSome(int fd, const void* data, size_t length, int* error) {
    // MSG_DONTWAIT keeps this send from blocking even on a blocking descriptor.
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) *error = errno;
    return sent;
}

ssize_t SendDatagram(int fd, const void* data, size_t length, const sockaddr_in& to, int* error) {
    // There is no MSG_DONTWAIT here: a socket from OpenSocket is already non-blocking.
    const ssize_t sent = sendto(fd, data, length, MSG_NOSIGNAL, AsSockaddr(to), sizeof to);
    if (sent < 0) *error = errno;
    return sent;
}

ssize_t ReceiveSome(int fd, void* buffer, size_t capacity, int* error) {
    // 0 is an orderly close by the peer; only -1 writes *error.
    const ssize_t count = recv(fd, buffer, capacity, 0);
    if (count < 0) *error = errno;
    return count;
}

ssize_t ReceiveDatagram(int fd, void* buffer, size_t capacity, sockaddr_in* sender, int* error) {
    // The size is passed in and written back, so `sender` must point to a whole sockaddr_in.
    socklen_t senderSize = sizeof *sender;
    const ssize_t count =
        recvfrom(fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(sender), &senderSize);
    if (count < 0) *error = errno;
    return count;
}

bool IsAbortedConnection(int error) {
    switch (error) {
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

int AcceptConnection(int listener, sockaddr_in* peer, int* error) {
    socklen_t peerSize = sizeof *peer;
    // Linux's accept does not pass the listener's O_NONBLOCK on, so both flags are set here in the
    // same call.
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(peer), &peerSize,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) *error = errno;
    return fd;
}

int BindSocket(int fd, const sockaddr_in& endpoint) {
    return bind(fd, AsSockaddr(endpoint), sizeof endpoint) < 0 ? errno : 0;
}

int ListenOn(int fd, int backlog) { return listen(fd, backlog) < 0 ? errno : 0; }

int ConnectWithin(int fd, const sockaddr_in& endpoint, std::chrono::milliseconds bound,
                  const WakeEvent* stop) {
    // A connect can finish at once, for example on loopback.
    if (connect(fd, AsSockaddr(endpoint), sizeof endpoint) == 0) return 0;
    const int error = errno;
    // An interrupted connect goes on in the kernel like EINPROGRESS, so both are waited out the
    // same way.
    if (error != EINPROGRESS && error != EINTR) return error;
    // The handshake goes on in the kernel; writable means it has finished,
    // one way or the other, and SO_ERROR says which.
    const Deadline deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        pollfd entries[2] = {{fd, POLLOUT, 0},
                             {stop != nullptr ? stop->Descriptor() : -1, POLLIN, 0}};
        const int ready = poll(entries, 2, RemainingMilliseconds(deadline));
        if (ready < 0) {
            const int pollError = errno;
            if (pollError == EINTR) continue;
            return pollError;
        }
        if (ready == 0) return ETIMEDOUT;
        // The stop entry is checked first, so cancellation wins when both entries are ready.
        if (entries[1].revents != 0) return ECANCELED;
        int result = 0;
        socklen_t size = sizeof result;
        // SO_ERROR is 0 for a finished handshake, otherwise its error, such as ECONNREFUSED.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) < 0) return errno;
        return result;
    }
}

int32_t BoundPort(int fd) {
    sockaddr_in endpoint{};
    socklen_t size = sizeof endpoint;
    // A failed lookup gives 0, the same as a socket with no port bound.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&endpoint), &size) < 0) return 0;
    return PortOf(endpoint);
}

WaitResult WaitForSocket(int fd, short events, const WakeEvent& stop, const WakeEvent* interrupt,
                         Deadline deadline) {
    // poll ignores an entry with a negative descriptor, which lets one
    // helper serve both the socket waits and the plain pauses.
    pollfd entries[3] = {{stop.Descriptor(), POLLIN, 0}, {fd, events, 0}, {-1, POLLIN, 0}};
    if (interrupt != nullptr) entries[2].fd = interrupt->Descriptor();
    for (;;) {
        const int ready = poll(entries, 3, RemainingMilliseconds(deadline));
        if (ready < 0) {
            // EINTR is retried with whatever time the deadline still leaves.
            if (errno == EINTR) continue;
            return WaitResult::Failed;
        }
        if (ready == 0) return WaitResult::TimedOut;
        // A signalled event wins even when the socket is ready too; any other wakeup, including
        // POLLERR or POLLHUP on the socket, counts as Ready.
        if (entries[0].revents != 0 || entries[2].revents != 0) return WaitResult::Woken;
        return WaitResult::Ready;
    }
}

}  // namespace velmaro
