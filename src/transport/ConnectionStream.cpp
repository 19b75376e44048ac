#include "transport/ConnectionStream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "support/SystemError.h"
#include "transport/TlsContext.h"

namespace velmaro {
namespace {

using Link = ConnectionStream::SocketLink;
using Clock = std::chrono::steady_clock;

bool IsRetry(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The socket layer under a TLS session. OpenSSL's own socket layer writes
// with write(2), which raises SIGPIPE on a closed connection; this one sends
// with MSG_NOSIGNAL as every other send here, and keeps the errno.
int LinkWrite(BIO* bio, const char* data, int length) {
    auto* link = static_cast<Link*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t sent = send(link->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    link->error = errno;
    if (IsRetry(link->error)) BIO_set_retry_write(bio);
    return -1;
}

int LinkRead(BIO* bio, char* buffer, int capacity) {
    auto* link = static_cast<Link*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t got = recv(link->fd, buffer, static_cast<size_t>(capacity), 0);
    if (got >= 0) return static_cast<int>(got);
    link->error = errno;
    if (IsRetry(link->error)) BIO_set_retry_read(bio);
    return -1;
}

long LinkControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    // A flush has nothing to do: every write went to the kernel already.
    return command == BIO_CTRL_FLUSH || command == BIO_CTRL_PUSH || command == BIO_CTRL_POP ? 1 : 0;
}

int LinkCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* SocketLinkMethod() {
    // Made once, the first time a TLS stream is, and kept for the process.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmaro socket");
        if (made == nullptr) return made;
        BIO_meth_set_write(made, LinkWrite);
        BIO_meth_set_read(made, LinkRead);
        BIO_meth_set_ctrl(made, LinkControl);
        BIO_meth_set_create(made, LinkCreate);
        return made;
    }();
    return method;
}

}  // namespace

ConnectionStream::ConnectionStream(SocketDescriptor socket) : m_socket(std::move(socket)) {
    m_link.fd = m_socket.Get();
}

ConnectionStream::ConnectionStream(SocketDescriptor socket, ssl_st* session)
    : m_socket(std::move(socket)), m_session(session) {
    m_link.fd = m_socket.Get();
    if (m_session == nullptr) return;
    const BIO_METHOD* method = SocketLinkMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        // Without its socket layer the session cannot move a byte: the
        // handshake fails and says so.
        ERR_clear_error();
        m_failed = true;
        return;
    }
    BIO_set_data(bio, &m_link);
    // One layer both ways; the session owns it from here.
    SSL_set_bio(m_session, bio, bio);
}

ConnectionStream::~ConnectionStream() {
    if (m_session != nullptr) SSL_free(m_session);
}

ConnectionStream::HandshakeStep ConnectionStream::StepHandshake(Text* why) {
    if (m_session == nullptr) return HandshakeStep::Done;
    std::lock_guard hold(m_lock);
    if (m_failed) {
        *why = "no memory for the TLS session";
        return HandshakeStep::Failed;
    }
    ERR_clear_error();
    m_link.error = 0;
    const int result = SSL_do_handshake(m_session);
    if (result == 1) return HandshakeStep::Done;
    const int kind = SSL_get_error(m_session, result);
    if (kind == SSL_ERROR_WANT_READ) return HandshakeStep::WaitRead;
    if (kind == SSL_ERROR_WANT_WRITE) return HandshakeStep::WaitWrite;
    m_failed = true;
    const long verified = SSL_get_verify_result(m_session);
    if (verified != X509_V_OK) {
        ERR_clear_error();
        *why = Text(SSL_is_server(m_session) == 1 ? "the client's" : "the server's") +
               " certificate was not accepted: " + X509_verify_cert_error_string(verified);
    } else if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN) {
        *why = m_link.error != 0 ? "the connection failed during the TLS handshake (" +
                                       DescribeErrno(m_link.error) + ")"
                                 : Text("it closed the connection during the TLS handshake");
        ERR_clear_error();
    } else {
        *why = "the TLS handshake failed: " + TakeTlsErrors("no reason given");
    }
    return HandshakeStep::Failed;
}

Text NoHandshakeWithin(std::chrono::milliseconds bound) {
    return "no TLS handshake within " + std::to_string(bound.count()) + " ms";
}

Text ConnectionStream::ShakeHands(const WakeEvent& stop, std::chrono::milliseconds bound) {
    const Deadline deadline = Clock::now() + bound;
    for (;;) {
        Text why;
        short events = POLLIN;
        switch (StepHandshake(&why)) {
            case HandshakeStep::Done:
                return {};
            case HandshakeStep::Failed:
                return why;
            case HandshakeStep::WaitRead:
                break;
            case HandshakeStep::WaitWrite:
                events = POLLOUT;
                break;
        }
        const WaitResult wait = WaitForSocket(Descriptor(), events, stop, nullptr, deadline);
        if (wait == WaitResult::Woken) return "the link stopped during the TLS handshake";
        if (wait == WaitResult::TimedOut) return NoHandshakeWithin(bound);
        if (wait == WaitResult::Failed) return "cannot wait for the TLS handshake";
    }
}

ssize_t ConnectionStream::Receive(void* buffer, size_t capacity, int* error) {
    if (m_session == nullptr) return ReceiveSome(m_socket.Get(), buffer, capacity, error);
    std::lock_guard hold(m_lock);
    return ReceiveTls(static_cast<unsigned char*>(buffer), capacity, error);
}

ssize_t ConnectionStream::ReceiveTls(unsigned char* buffer, size_t capacity, int* error) {
    if (m_endPending != 0) {
        if (m_endPending == 1) return 0;
        *error = -m_endPending;
        return -1;
    }
    // Every record already in the socket, up to the buffer: the block handed
    // up is as large as what a plain receive would have found.
    size_t total = 0;
    while (total < capacity) {
        ERR_clear_error();
        m_link.error = 0;
        size_t got = 0;
        const int result = SSL_read_ex(m_session, buffer + total, capacity - total, &got);
        if (result == 1) {
            total += got;
            continue;
        }
        const int kind = SSL_get_error(m_session, result);
        m_receiveWantsWrite.store(kind == SSL_ERROR_WANT_WRITE);
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) break;
        // The end, or a failure: told after the bytes that came before it.
        m_endPending = kind == SSL_ERROR_ZERO_RETURN ? 1 : -ErrorOf(kind);
        if (total != 0) return static_cast<ssize_t>(total);
        return ReceiveTls(buffer, capacity, error);
    }
    if (total != 0) return static_cast<ssize_t>(total);
    *error = EAGAIN;
    return -1;
}

ssize_t ConnectionStream::Send(const void* data, size_t length, int* error) {
    if (m_session == nullptr) return SendSome(m_socket.Get(), data, length, error);
    std::lock_guard hold(m_lock);
    if (m_failed) {
        *error = EPIPE;
        return -1;
    }
    ERR_clear_error();
    m_link.error = 0;
    size_t written = 0;
    const int result = SSL_write_ex(m_session, data, length, &written);
    if (result == 1) {
        m_writePending = false;
        m_sendWantsRead.store(false);
        return static_cast<ssize_t>(written);
    }
    const int kind = SSL_get_error(m_session, result);
    if (kind == SSL_ERROR_WANT_WRITE || kind == SSL_ERROR_WANT_READ) {
        // OpenSSL holds the record it began: the caller sends the same bytes again.
        m_writePending = true;
        m_sendWantsRead.store(kind == SSL_ERROR_WANT_READ);
        *error = EAGAIN;
        return -1;
    }
    *error = ErrorOf(kind);
    return -1;
}

int ConnectionStream::ErrorOf(int kind) {
    ERR_clear_error();
    if (kind == SSL_ERROR_ZERO_RETURN) return EPIPE;
    m_failed = true;
    if (kind == SSL_ERROR_SYSCALL) return m_link.error != 0 ? m_link.error : ECONNRESET;
    // A record that does not decrypt, or a protocol the peer broke.
    return EPROTO;
}

bool ConnectionStream::HasBuffered() const {
    if (m_session == nullptr) return false;
    std::lock_guard hold(m_lock);
    return m_endPending != 0 || SSL_has_pending(m_session) == 1;
}

short ConnectionStream::ReceiveEvents() const {
    return static_cast<short>(POLLIN | (m_receiveWantsWrite.load() ? POLLOUT : 0));
}

short ConnectionStream::SendEvents() const {
    return m_sendWantsRead.load() ? static_cast<short>(POLLIN) : static_cast<short>(POLLOUT);
}

void ConnectionStream::Shutdown(bool tellPeer) {
    if (m_session != nullptr && tellPeer) {
        std::lock_guard hold(m_lock);
        // Not after a failure (the library forbids it) nor in the middle of
        // a record: the peer would read a broken record, not the end.
        if (!m_failed && !m_writePending && SSL_is_init_finished(m_session) == 1) {
            ERR_clear_error();
            static_cast<void>(SSL_shutdown(m_session));
            ERR_clear_error();
        }
    }
    shutdown(m_socket.Get(), SHUT_RDWR);
}

}  // namespace velmaro
