#pragma once
// Loopback peers, a recording owner and process counters for the tests of the
// socket transport and the network device. Every wait here is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "support/Notifier.h"
#include "support/Types.h"
#include "transport/NetSocket.h"
#include "transport/SocketCalls.h"

namespace velmaro::nettest {

using namespace std::chrono_literals;

// The bound after which a wait counts as a hang; far above any normal run.
inline constexpr std::chrono::milliseconds kHangBound = 10s;

// Records the blocks the receive thread hands up, and what the transport
// reports as sent.
class BlockRecorder : public CNetSocketOwner {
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

// Collects what the engine tells the user while it is installed.
class MessageRecorder : public INotifier {
public:
    MessageRecorder() { InstallNotifier(this); }
    ~MessageRecorder() override { InstallNotifier(nullptr); }
    void ShowMessage(const Text& text) override;
    void Diagnostic(const Text&) override {}
    std::vector<Text> Messages() const;

private:
    mutable std::mutex m_lock;
    std::vector<Text> m_messages;
};

ByteArray Pattern(size_t size, uint32_t seed = 1);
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
// A port on 127.0.0.1 that was free a moment ago (nothing listens on it).
int32_t FreePort();

bool SendDatagramTo(int fd, const char* address, int32_t port, const ByteArray& bytes);
std::optional<ByteArray> ReceiveDatagram(int fd, std::chrono::milliseconds bound = kHangBound);
// True when nothing is waiting to be read on the socket right now.
bool NothingQueued(int fd);
bool SendAll(int fd, const ByteArray& bytes);
// Reads until `size` bytes, the peer's close or the bound, whichever first.
ByteArray ReadUpTo(int fd, size_t size, std::chrono::milliseconds bound = kHangBound);

int CountOpenDescriptors();
int CountThreads();
// Polls `condition` every few milliseconds; false if it never held within `bound`.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds bound = kHangBound);

// A UDP transport on 127.0.0.1 whose target is the test socket `target`.
struct UdpLink {
    bool Start(const char* localAddress = "127.0.0.1", const char* targetAddress = "127.0.0.1");
    int32_t Port() const { return transport.GetLocalPort(); }

    BlockRecorder recorder;  // outlives the transport's thread
    CNetSocket transport;
    SocketDescriptor target = OpenUdp();
};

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

// Runs `call` on a thread; a call that does not return within `bound` is a
// hang: the test fails and the process ends, since the thread cannot be joined.
template <class Call>
void ExpectReturnsWithin(const char* what, Call&& call,
                         std::chrono::milliseconds bound = kHangBound) {
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread worker([&] {
        call();
        returned.set_value();
    });
    if (done.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return within " << bound.count() << " ms";
        std::fflush(stdout);
        std::_Exit(1);
    }
    worker.join();
}

}  // namespace velmaro::nettest
