#pragma once
// The thin POSIX layer under CNetSocket: one small helper per concern. A
// helper that can fail returns 0 or the errno value it read right after the
// failing call, so the caller can word it once (DescribeErrno).
// Thread contract: the helpers keep no state; SocketDescriptor is owned by one
// object and closed by that object only.
#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "support/Types.h"
#include "support/WakeEvent.h"

namespace velmaro {

// Owns one socket descriptor and closes it once.
class SocketDescriptor {
public:
    SocketDescriptor() = default;
    explicit SocketDescriptor(int fd) : m_fd(fd) {}
    ~SocketDescriptor() { Close(); }
    SocketDescriptor(SocketDescriptor&& other) noexcept : m_fd(other.Release()) {}
    SocketDescriptor& operator=(SocketDescriptor&& other) noexcept;
    SocketDescriptor(const SocketDescriptor&) = delete;
    SocketDescriptor& operator=(const SocketDescriptor&) = delete;

    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    int Release();
    void Close();

private:
    int m_fd = -1;
};

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Dotted IPv4 text ("a.b.c.d", decimal) and a port (low 16 bits) to an
// endpoint; an empty text gives the any address when emptyMeansAny is set.
bool MakeEndpoint(const Text& address, int32_t port, bool emptyMeansAny, sockaddr_in* endpoint);
// The dotted-decimal text of an address as a socket holds it.
Text FormatAddress(const in_addr& address);
uint16_t PortOf(const sockaddr_in& endpoint);
// 255.255.255.255, or the broadcast address of a network this machine has an
// interface in (192.168.1.255 on a /24; 127.255.255.255 on loopback's /8).
bool IsBroadcastAddress(const in_addr& address);

// A non-blocking, close-on-exec IPv4 socket of the given type.
int OpenSocket(int type, SocketDescriptor* socket);
int EnableOption(int fd, int level, int option);
// A peer that vanishes without a close (cable pulled, host switched off) sends
// nothing, so without keepalive a connection would wait for it for ever.
// Keepalive probes an idle connection: a dead idle peer is found after `idle`
// and `probes` probes `interval` apart, 10 s + 3 probes 5 s apart in use (the
// kernel counts in whole seconds).
struct KeepAlive {
    std::chrono::seconds idle{10};
    std::chrono::seconds interval{5};
    int probes = 3;
};
// Sets keepalive on a connected TCP socket; the dead connection then fails
// with ETIMEDOUT (or the network's own error) like a reset.
int WatchForDeadPeer(int fd, const KeepAlive& keepAlive);
// TCP_USER_TIMEOUT: how long sent data may stay unacknowledged before the
// connection is given up (0: the system's retries, about 15 minutes). Linux
// also counts zero-window probing against it, so a live reader that pauses
// is cut once its pause outlasts it; and while it is set, keepalive gives an
// idle peer up only after it too, not after the probe count.
int SetUnacknowledgedTimeout(int fd, std::chrono::milliseconds timeout);
// Bytes sent on the socket that the peer has not acknowledged yet (SIOCOUTQ);
// 0 when it cannot be read.
size_t UnacknowledgedBytes(int fd);
int BindSocket(int fd, const sockaddr_in& endpoint);
int ListenOn(int fd, int backlog);
// Connects a non-blocking socket, waiting at most `bound` for the handshake;
// ECANCELED when `stop` (may be null) is signalled first.
int ConnectWithin(int fd, const sockaddr_in& endpoint, std::chrono::milliseconds bound,
                  const WakeEvent* stop = nullptr);
// The port the socket is bound to, in host order; 0 if it cannot be read.
int32_t BoundPort(int fd);

// The data calls. Each returns what the call returned (the bytes moved, 0
// from a receive when the peer has closed), or -1 with *error set to the
// errno read right after it. Sends never raise SIGPIPE: MSG_NOSIGNAL is added
// here, once, for every send.
// Sends what the socket takes now, without waiting.
ssize_t SendSome(int fd, const void* data, size_t length, int* error);
ssize_t SendDatagram(int fd, const void* data, size_t length, const sockaddr_in& to, int* error);
ssize_t ReceiveSome(int fd, void* buffer, size_t capacity, int* error);
ssize_t ReceiveDatagram(int fd, void* buffer, size_t capacity, sockaddr_in* sender, int* error);
// A pending connection as a non-blocking, close-on-exec descriptor; -1 with
// *error set when none could be taken.
int AcceptConnection(int listener, sockaddr_in* peer, int* error);
// accept(2)'s reports of a connection that died in the backlog, or of a
// network error Linux passes on from the pending connection: the next one
// may be fine, so they are retried at once.
bool IsAbortedConnection(int error);

enum class WaitResult {
    Ready,     // the socket reports one of the events, an error or a hang-up
    Woken,     // the stop or the interrupt event is signalled
    TimedOut,  // the deadline passed
    Failed,    // poll itself failed (ENOMEM): the caller decides how to go on
};

// What poll(2) takes as its timeout for a deadline: -1 for none, 0 once past.
int RemainingMilliseconds(Deadline deadline);

// Waits for `events` on the socket, or for either event to be signalled;
// `interrupt` may be null, and a negative fd waits on the events alone.
WaitResult WaitForSocket(int fd, short events, const WakeEvent& stop, const WakeEvent* interrupt,
                         Deadline deadline);

}  // namespace velmaro
