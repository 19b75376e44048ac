#pragma once
// A loopback port that never answers a connect: a listener with a backlog of
// 0 whose one queue place is taken by a connection nobody accepts. Linux drops
// a SYN to a full accept queue (it does not refuse it), so the connecting side
// keeps retrying its SYN, exactly as towards a host that is down.
// Header-only, without a test framework: the engine and the desktop tests
// both use it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace velmaro::nettest {

class SilentListener {
public:
    SilentListener() {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in endpoint{};
        endpoint.sin_family = AF_INET;
        endpoint.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof endpoint;
        if (m_listener < 0 || bind(m_listener, Address(endpoint), size) < 0 ||
            listen(m_listener, 0) < 0 || getsockname(m_listener, Address(endpoint), &size) < 0) {
            return;
        }
        m_port = ntohs(endpoint.sin_port);
        // The filler completes its handshake and waits in the queue for good.
        m_filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_filler < 0 || connect(m_filler, Address(endpoint), sizeof endpoint) < 0) m_port = 0;
    }
    ~SilentListener() {
        if (m_filler >= 0) close(m_filler);
        if (m_listener >= 0) close(m_listener);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // 0 when the fixture could not be made.
    int32_t Port() const { return m_port; }

    // True when a fresh connect is still unanswered after `waitMs`: proof
    // that the queue really is full on this kernel.
    bool IgnoresConnects(int waitMs = 300) const {
        const int probe = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (probe < 0) return false;
        sockaddr_in endpoint{};
        endpoint.sin_family = AF_INET;
        endpoint.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        endpoint.sin_port = htons(static_cast<uint16_t>(m_port));
        bool silent = false;
        if (connect(probe, Address(endpoint), sizeof endpoint) < 0) {
            pollfd entry{probe, POLLOUT, 0};
            silent = poll(&entry, 1, waitMs) == 0;
        }
        close(probe);
        return silent;
    }

private:
    static sockaddr* Address(sockaddr_in& endpoint) {
        return reinterpret_cast<sockaddr*>(&endpoint);
    }

    int m_listener = -1;
    int m_filler = -1;
    int32_t m_port = 0;
};

}  // namespace velmaro::nettest
