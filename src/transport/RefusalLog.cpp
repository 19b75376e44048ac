#include "transport/RefusalLog.h"

#include <string>

#include "support/Notifier.h"

namespace velmaro {

void RefusalLog::Refused(const char* protocolName, const char* what, const sockaddr_in& source,
                         Deadline now, const Text& why) {
    // Counted once told, as a client's end is: whoever sees the count move
    // finds the line.
    if (Due(source.sin_addr.s_addr, now)) {
        NotifyDiagnostic(Text(protocolName) + ": refused " + what + " from " +
                         FormatAddress(source.sin_addr) + ":" + std::to_string(PortOf(source)) +
                         ": " + why + " (told at most once every " +
                         std::to_string(m_quiet.count()) + " s for each address)");
    }
    m_count.fetch_add(1);
}

bool RefusalLog::Due(uint32_t address, Deadline now) {
    const auto found = m_told.find(address);
    if (found != m_told.end()) {
        if (now - found->second < m_quiet) return false;
        found->second = now;
        return true;
    }
    if (m_told.size() >= kMostRemembered) {
        for (auto entry = m_told.begin(); entry != m_told.end();) {
            entry = now - entry->second >= m_quiet ? m_told.erase(entry) : std::next(entry);
        }
        // Every one told within the period: this one waits for room.
        if (m_told.size() >= kMostRemembered) return false;
    }
    m_told.emplace(address, now);
    return true;
}

}  // namespace velmaro
