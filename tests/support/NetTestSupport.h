#pragma once
// Loopback peers, a recording owner and process counters for the tests of the
// socket transport, the network device and the programs. Every wait here is
// bounded.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "HangBound.h"
#include "RecordingNotifier.h"
#include "TestBytes.h"
#include "support/Types.h"
#include "transport/NetSocket.h"
#include "transport/SocketCalls.h"

namespace velmaro::nettest {

using namespace std::chrono_literals;

using test::kHangBound;
using test::RandomBytes;
using test::RecordingNotifier;
using test::WaitUntil;

// Records the blocks the receive thread hands up, and what the transport
// reports as sent.
class BlockRecorder : public NetSocketOwner {
public:
    void OnReceive(const uint8_t* data, int32_t length) override;
    void OnSent(const uint8_t* data, int32_t length) override;
    ByteArray Sent() const;
    // True once at least `bytes` bytes have arrived (waits at most `bound`).
    bool WaitForBytes(size_t bytes, std::chrono::milliseconds bound = kHangBound);
    std::vector<ByteArray> Blocks() const;
    ByteArray Joined() const;
    size_t Total() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<ByteArray> m_blocks;
    size_t m_total = 0;
    ByteArray m_sent;
};

ByteArray Bytes(const char* text);

// Blocking test sockets on 127.0.0.x; `receiveBuffer` > 0 sets SO_RCVBUF
// before the connection exists, so the window stays that small.
SocketDescriptor OpenUdp(const char* address = "127.0.0.1", int receiveBuffer = 0);
SocketDescriptor OpenListener(int receiveBuffer = 0);
SocketDescriptor ConnectTo(int32_t port, int receiveBuffer = 0);
// The same on any address of the namespace the calling thread is in; the
// connection leaves from `local`.
SocketDescriptor OpenListenerAt(const char* address);
SocketDescriptor ConnectFrom(const char* local, const char* address, int32_t port,
                             int receiveBuffer = 0);
// A listener on 127.0.0.1:`port` (SO_REUSEADDR), so a server can come back
// where it was.
SocketDescriptor OpenListenerOnPort(int32_t port);
// 127.0.0.1:`port` bound (SO_REUSEADDR) and not listening: a connect to it
// is refused, as while a server restarts, and no other test that runs at the
// same time can take the port meanwhile (a client would reach that one).
SocketDescriptor HoldPort(int32_t port);
// The port a connected socket's peer sends from; 0 if it cannot be read.
int32_t PeerPortOf(int fd);
SocketDescriptor AcceptWithin(int listener, std::chrono::milliseconds bound = kHangBound);
// A TCP socket bound to a port of 127.0.0.1 that never listens: while it is
// held, no one else gets the port and a connection to it is refused.
SocketDescriptor OpenRefusingPort();

bool SendDatagramTo(int fd, const char* address, int32_t port, const ByteArray& bytes);
std::optional<ByteArray> ReceiveDatagram(int fd, std::chrono::milliseconds bound = kHangBound);
// True when nothing is waiting to be read on the socket right now.
bool NothingQueued(int fd);
bool SendAll(int fd, const ByteArray& bytes);
// Reads until `size` bytes, the peer's close or the bound, whichever first.
ByteArray ReadUpTo(int fd, size_t size, std::chrono::milliseconds bound = kHangBound);

int CountOpenDescriptors();
int CountThreads();

// A UDP transport on 127.0.0.1 whose target is the test socket `target`.
struct UdpLink {
    bool Start(const char* localAddress = "127.0.0.1", const char* targetAddress = "127.0.0.1");
    int32_t Port() const { return transport.GetLocalPort(); }

    BlockRecorder recorder;  // outlives the transport's thread
    CNetSocket transport;
    SocketDescriptor target = OpenUdp();
};

// A protocol's name as a test row's name: the link's own name, each word
// capitalised, without spaces ("TCP client" gives "TCPClient").
std::string ProtocolRowName(int32_t protocol);

enum class Role { Client, Server };
inline const char* RoleName(Role role) { return role == Role::Client ? "Client" : "Server"; }
inline void PrintTo(Role role, std::ostream* out) { *out << RoleName(role); }

// A TCP transport in either role, connected to a blocking test peer.
struct TcpLink {
    // `peerReceiveBuffer` > 0 keeps the peer's window that small.
    bool Open(Role role, int peerReceiveBuffer = 0, const SendLimits& limits = {});

    BlockRecorder recorder;
    CNetSocket transport;
    SocketDescriptor listener;  // the peer's, when the transport is the client
    SocketDescriptor peer;
};

}  // namespace velmaro::nettest
