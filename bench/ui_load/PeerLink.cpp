#include "PeerLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmaro::bench {

int OpenLoopback(int type, uint16_t port) {
    // Nonblocking, so the peers' sends and reads return at once instead of holding up the driver's
    // poll loop.
    const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Closed here, so a failed bind leaves the caller only -1 and no descriptor to release.
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t BoundPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    // 0 on failure; FreeLoopbackPort passes it on as "no port".
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

uint16_t FreeLoopbackPort(int type) {
    const int probe = OpenLoopback(type, 0);
    if (probe < 0) return 0;
    const uint16_t port = BoundPort(probe);
    close(probe);
    return port;
}

}  // namespace velmaro::bench
