/*
 * A TLS peer over a blocking socket: Connect dials a port and Accept takes a connection on a
 * listener through the net test helpers, then Shake builds an OpenSSL context and session on that
 * socket and runs the handshake as client or server. The peer owns the socket, the context and the
 * session. Read and Write clear the thread's OpenSSL error queue after each call, so old errors do
 * not end up in a later failure text.
 */
#include "TlsTestPeer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>

#include "HangBound.h"
#include "NetTestSupport.h"

namespace velmaro::test {
namespace {

std::string TakeErrors() {
    std::string text;
    // Drains the thread's OpenSSL error queue oldest first and joins the reasons with "; ". An
    // empty queue yields "no reason".
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += std::string(text.empty() ? "" : "; ") + line;
    }
    return text.empty() ? "no reason" : text;
}

// Every blocking call on the socket ends within the hang bound.
void BoundCalls(int fd) {
    // The bound is counted in whole seconds; any fraction of a second is dropped.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kHangBound).count();
    const timeval bound{static_cast<time_t>(seconds), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

}  // namespace

TlsTestPeer::~TlsTestPeer() {
    // The session is freed before the context it was made from.
    SSL_free(m_session);
    SSL_CTX_free(m_context);
}

std::unique_ptr<TlsTestPeer> TlsTestPeer::Connect(int32_t port, const TlsPeerFiles& files,
                                                  std::string* why, int receiveBuffer,
                                                  const char* local) {
    SocketDescriptor socket = nettest::ConnectFrom(local, "127.0.0.1", port, receiveBuffer);
    if (!socket.IsOpen()) {
        *why = "cannot connect";
        return nullptr;
    }
    return Shake(std::move(socket), files, false, why);
}

std::unique_ptr<TlsTestPeer> TlsTestPeer::Accept(int listener, const TlsPeerFiles& files,
                                                 std::string* why) {
    SocketDescriptor socket = nettest::AcceptWithin(listener);
    if (!socket.IsOpen()) {
        *why = "nobody connected";
        return nullptr;
    }
    return Shake(std::move(socket), files, true, why);
}

std::unique_ptr<TlsTestPeer> TlsTestPeer::Shake(SocketDescriptor socket, const TlsPeerFiles& files,
                                                bool server, std::string* why) {
    // OpenSSL's socket layer writes with write(2): a write to a peer that
    // closed (a refusing server) must fail, not end the test process.
    static const bool kPipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    static_cast<void>(kPipeIgnored);
    // Clears errors left by earlier calls, so `why` reports only this attempt.
    ERR_clear_error();
    BoundCalls(socket.Get());
    SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (context == nullptr) {
        *why = TakeErrors();
        return nullptr;
    }
    bool ready = true;
    // The key is loaded only together with a certificate; with no certificate the peer presents
    // none.
    if (!files.cert.empty()) {
        ready = SSL_CTX_use_certificate_chain_file(context, files.cert.c_str()) == 1 &&
                SSL_CTX_use_PrivateKey_file(context, files.key.c_str(), SSL_FILETYPE_PEM) == 1;
    }
    // With an authority the peer checks its counterpart and fails the handshake when the
    // counterpart shows no certificate; without one it checks nothing.
    if (ready && !files.ca.empty()) {
        ready = SSL_CTX_load_verify_locations(context, files.ca.c_str(), nullptr) == 1;
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // No session is made when loading failed, so TakeErrors then reports the loading error.
    SSL* session = ready ? SSL_new(context) : nullptr;
    if (session == nullptr) {
        *why = TakeErrors();
        SSL_CTX_free(context);
        return nullptr;
    }
    // The peer is built before the handshake so that on failure the unique_ptr frees the session,
    // the context and the socket.
    std::unique_ptr<TlsTestPeer> peer(new TlsTestPeer(std::move(socket), context, session));
    SSL_set_fd(session, peer->m_socket.Get());
    if ((server ? SSL_accept(session) : SSL_connect(session)) != 1) {
        *why = TakeErrors();
        return nullptr;
    }
    return peer;
}

ByteArray TlsTestPeer::Read(size_t size) {
    ByteArray bytes(size);
    size_t done = 0;
    while (done < size) {
        size_t got = 0;
        // Each successful SSL_read_ex may bring only part of the request, so the loop asks again
        // for the rest. A failure, the peer's close or the socket timeout ends the loop with what
        // came so far; for example, 60 of 100 bytes followed by a close returns 60 bytes.
        if (SSL_read_ex(m_session, bytes.data() + done, size - done, &got) != 1) break;
        done += got;
    }
    ERR_clear_error();
    bytes.resize(done);
    return bytes;
}

bool TlsTestPeer::Write(const ByteArray& bytes) {
    size_t written = 0;
    // Success requires both a successful call and every byte written.
    const bool whole = SSL_write_ex(m_session, bytes.data(), bytes.size(), &written) == 1 &&
                       written == bytes.size();
    ERR_clear_error();
    return whole;
}

}  // namespace velmaro::test
