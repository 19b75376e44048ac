/*
 * Parses allow-list entries into a network and mask in host byte order, and matches IPv4 source
 * addresses against them. ParseRange produces the AllowRange values that Add stores. Allows tests
 * one address against every stored range.
 */
#include "transport/AllowList.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>

#include "support/DecimalNumber.h"

namespace velmaro {

std::optional<AllowRange> AllowList::ParseRange(const Text& text, Text* reason) {
    // Without a slash, npos makes substr take the whole text and bits stays 32, so the entry is a
    // single address.
    const size_t slash = text.find('/');
    const Text address = text.substr(0, slash);
    in_addr parsed{};
    // inet_pton takes exactly four dotted decimal parts of 0-255, nothing else.
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        *reason = "not an IPv4 address or range (a.b.c.d or a.b.c.d/n): " + text;
        return std::nullopt;
    }
    uint32_t bits = 32;
    if (slash != Text::npos) {
        const std::string_view prefix = std::string_view(text).substr(slash + 1);
        // One or two digits: "/008" is refused as inet_pton refuses "010.0.0.1".
        const std::optional<uint32_t> length =
            prefix.size() <= 2 ? ParseDecimalAs<uint32_t>(prefix, 0, 32) : std::nullopt;
        if (!length) {
            *reason = "the prefix length must be a whole number from 0 to 32: " + text;
            return std::nullopt;
        }
        bits = *length;
    }
    // A shift by 32 is undefined: /0 is every address.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return AllowRange{ntohl(parsed.s_addr) & mask, mask};
}

bool AllowList::Allows(const in_addr& address) const {
    if (m_ranges.empty()) return true;
    const uint32_t host = ntohl(address.s_addr);
    return std::any_of(m_ranges.begin(), m_ranges.end(), [host](const AllowRange& range) {
        // An address matches when its masked bits equal the network. A /0 range has mask 0 and
        // network 0, so it matches every address.
        return (host & range.mask) == range.network;
    });
}

}  // namespace velmaro
