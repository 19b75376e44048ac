#pragma once
// A TLS peer for the tests, written straight on OpenSSL with blocking
// sockets, apart from the transport's own stream code: what the transport
// says over TLS is read by something that did not write it. Every call is
// bounded by the socket's timeouts.
#include <memory>
#include <string>

#include "support/Types.h"
#include "transport/SocketCalls.h"

struct ssl_st;
struct ssl_ctx_st;

namespace velmaro::test {

struct TlsPeerFiles {
    std::string cert;  // empty: shows none
    std::string key;
    std::string ca;  // empty: checks nothing (a client that trusts anyone)
};

class TlsTestPeer {
public:
    ~TlsTestPeer();
    TlsTestPeer(const TlsTestPeer&) = delete;
    TlsTestPeer& operator=(const TlsTestPeer&) = delete;

    // A client on 127.0.0.1:`port` (from `local`) that has made its
    // handshake; null with `why` set when it could not. `receiveBuffer` > 0
    // keeps the window that small (a slow reader).
    static std::unique_ptr<TlsTestPeer> Connect(int32_t port, const TlsPeerFiles& files,
                                                std::string* why, int receiveBuffer = 0,
                                                const char* local = "127.0.0.1");
    // The next connection on `listener`, as a server that has made its handshake.
    static std::unique_ptr<TlsTestPeer> Accept(int listener, const TlsPeerFiles& files,
                                               std::string* why);

    // Application bytes until `size` came, the peer ended, or the bound.
    ByteArray Read(size_t size);
    bool Write(const ByteArray& bytes);
    int Descriptor() const { return m_socket.Get(); }

private:
    TlsTestPeer(SocketDescriptor socket, ssl_ctx_st* context, ssl_st* session)
        : m_socket(std::move(socket)), m_context(context), m_session(session) {}
    static std::unique_ptr<TlsTestPeer> Shake(SocketDescriptor socket, const TlsPeerFiles& files,
                                              bool server, std::string* why);

    SocketDescriptor m_socket;
    ssl_ctx_st* m_context;
    ssl_st* m_session;
};

}  // namespace velmaro::test
