#include "support/WakeEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velmaro {

WakeEvent::WakeEvent() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
    if (m_fd >= 0) close(m_fd);
}

void WakeEvent::Signal() {
    const uint64_t one = 1;
    // EAGAIN only when the counter is near 2^64: it is readable already.
    while (write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeEvent::Reset() {
    uint64_t value = 0;
    // EAGAIN: it was not signalled, which is the state we want.
    while (read(m_fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

bool WakeEvent::IsSignalled() const {
    pollfd entry{m_fd, POLLIN, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

}  // namespace velmaro
