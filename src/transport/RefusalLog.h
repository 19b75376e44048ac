#pragma once
// Counts the sources turned away (outside the allow list, or failing TLS), and tells the user of
// each address at most once a quiet period: a stranger knocking every second, or datagrams with
// forged sources, must not flood the log. It remembers a bounded number of addresses; past that, a
// new one is counted but not told until an old one's period is over. Thread contract: Refused on
// the transport's receive thread only; Count from any thread.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "transport/SocketCalls.h"

namespace velmaro {

class RefusalLog {
public:
    static constexpr size_t kMostRemembered = 4096;

    explicit RefusalLog(std::chrono::seconds quiet = std::chrono::seconds(60)) : m_quiet(quiet) {}

    // Why a source outside the allow list is refused.
    static constexpr const char* kNotAllowed = "not in the allow list";

    // One refusal: `what` says what was refused ("a connection", "a
    // datagram") and `why`, for the line the user may be told.
    void Refused(const char* protocolName, const char* what, const sockaddr_in& source,
                 Deadline now, const Text& why);
    uint64_t Count() const { return m_count.load(); }

private:
    bool Due(uint32_t address, Deadline now);

    std::chrono::seconds m_quiet;
    std::atomic<uint64_t> m_count{0};
    // Receive thread only: when each address was last told of.
    std::unordered_map<uint32_t, Deadline> m_told;
};

}  // namespace velmaro
