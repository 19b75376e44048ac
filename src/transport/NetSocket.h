#pragma once
// Carries the network side over UDP (1), TCP client (2) or TCP server (3).
// After a successful Start a receive thread hands every received block, as one
// receive call returned it, to the owner; sends run on the caller's thread.
// A transport is started at most once: the owner discards it after Stop.
// Thread contract: setters, Start and Stop from the owning thread; Send,
// SendBytes, InterruptSends and ResumeSends from any thread; OnReceive runs on
// the receive thread.
#include <cstdint>

#include "support/InterlockedValue.h"
#include "support/Types.h"

namespace velmaro {

enum NetProtocol : int32_t {
    ProtocolUdp = 1,
    ProtocolTcpClient = 2,
    ProtocolTcpServer = 3,
};

// What the receive thread hands blocks to (the network device).
class CNetSocketOwner {
public:
    virtual ~CNetSocketOwner() = default;
    // The bytes are valid only during the call; length > 0.
    virtual void OnReceive(const uint8_t* data, int32_t length) = 0;
};

class CNetSocket {
public:
    static constexpr int32_t kReceiveBufferSize = 1048576;

    CNetSocket();
    ~CNetSocket();
    CNetSocket(const CNetSocket&) = delete;
    CNetSocket& operator=(const CNetSocket&) = delete;

    void SetProtocol(int32_t protocol);
    // Dotted IPv4 text; an empty local address means any. Ports use their low 16 bits.
    void SetLocalEndpoint(Text address, int32_t port);
    void SetRemoteEndpoint(Text address, int32_t port);

    // 1: started, receive thread running; 0: failed, nothing left open.
    int32_t Start();
    // 1 when the whole block was sent; 0 if not started, failed or interrupted.
    int32_t Send(const void* data, int32_t length);
    int32_t SendBytes(const ByteArray& bytes);
    // Returns when the receive thread has ended; nothing on a transport that
    // never started. Safe to call more than once.
    void Stop();

    // Latched: a send in flight, and every send until ResumeSends, returns 0 at once.
    void InterruptSends();
    void ResumeSends();

    // Why the last Start failed, naming the endpoint and the system's reason.
    // Owning thread only.
    Text GetLastError() const;
    // The TCP server's current (last accepted) peer; the configured remote otherwise.
    Text GetRemoteAddress() const;
    int32_t GetRemotePort() const;

    CNetSocketOwner* m_owner = nullptr;
    // Flag words set to 1 by the receive thread when it has started; never cleared.
    InterlockedValue m_running;
    InterlockedValue m_connected;

private:
    // (private members: the implementer's choice)
};

}  // namespace velmaro
