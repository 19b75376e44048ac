#pragma once
// One connection's bytes, read and written in one place, plain or over TLS,
// so that the send queues, the receive loops, reconnects and the RFC 2217
// link above never know which. Receive and Send keep the shape of recv and
// send on a non-blocking socket: the bytes moved, 0 from Receive at the
// peer's end of data, or -1 with the errno (EAGAIN: nothing can move now;
// look at HasBuffered, then wait for ReceiveEvents or SendEvents). Over TLS
// the counts are of application bytes, what the peer reads.
// Thread contract: the handshake on one thread before the stream is shared;
// then one thread receives and one sends, and either may call Shutdown. A TLS
// session is not safe for two threads at once, so every call into it takes
// the stream's lock: a leaf, held only for that one non-blocking call.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

#include "support/RankedMutex.h"
#include "support/Types.h"
#include "support/WakeEvent.h"
#include "transport/SocketCalls.h"

struct ssl_st;

namespace velmaro {

// Why a peer that did not finish its handshake in time is refused.
Text NoHandshakeWithin(std::chrono::milliseconds bound);

class ConnectionStream {
public:
    // A plain connection.
    explicit ConnectionStream(SocketDescriptor socket);
    // A TLS connection whose handshake is still to come; the session
    // (TlsContext::NewSession) is taken, and put on the socket here.
    ConnectionStream(SocketDescriptor socket, ssl_st* session);
    // Frees the session, then closes the descriptor.
    ~ConnectionStream();
    ConnectionStream(const ConnectionStream&) = delete;
    ConnectionStream& operator=(const ConnectionStream&) = delete;

    int Descriptor() const { return m_socket.Get(); }

    enum class HandshakeStep { Done, WaitRead, WaitWrite, Failed };
    // One non-blocking step of the handshake (Done at once for a plain
    // connection); Failed says why: the peer's certificate was refused, it
    // showed none, it does not speak TLS, it closed.
    HandshakeStep StepHandshake(Text* why);
    // Steps until the handshake is done (empty), `bound` passes or `stop`
    // is signalled (why not).
    Text ShakeHands(const WakeEvent& stop, std::chrono::milliseconds bound);

    ssize_t Receive(void* buffer, size_t capacity, int* error);
    ssize_t Send(const void* data, size_t length, int* error);
    // Received bytes (or the end) already taken from the socket and waiting
    // here, which poll cannot tell of: Receive before waiting.
    bool HasBuffered() const;
    // What to wait for on Descriptor before the next Receive or Send: TLS
    // may need to write to read on, or read to write on.
    short ReceiveEvents() const;
    short SendEvents() const;
    // Ends the connection both ways: TLS's close message first when
    // `tellPeer` and the socket takes it at once, then shutdown(2), which
    // also wakes a thread waiting on the socket. The descriptor stays open
    // until the stream goes, so no thread ever uses a reused number.
    void Shutdown(bool tellPeer);

    // What the socket layer under a session reads and writes through; it
    // keeps the errno of its last failed call for the session's caller.
    struct SocketLink {
        int fd = -1;
        int error = 0;
    };

private:
    ssize_t ReceiveTls(unsigned char* buffer, size_t capacity, int* error);
    // The errno for a session call that failed with OpenSSL's `kind`.
    int ErrorOf(int kind);

    SocketDescriptor m_socket;
    ssl_st* m_session = nullptr;
    SocketLink m_link;
    mutable RankedMutex m_lock{kConnectionStreamLock};
    // Under m_lock: the session has failed for good (no close message may
    // follow), and a write waits to be called again with the same bytes.
    bool m_failed = false;
    bool m_writePending = false;
    // An end or error met after bytes were returned, kept for the next call.
    int m_endPending = 0;  // 0: none; 1: the end of data; else -errno
    std::atomic<bool> m_receiveWantsWrite{false};
    std::atomic<bool> m_sendWantsRead{false};
};

}  // namespace velmaro
