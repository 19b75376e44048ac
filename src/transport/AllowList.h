#pragma once
// Which source addresses may reach the serial port: IPv4 ranges given as
// "a.b.c.d" or "a.b.c.d/n". An empty list lets every source in, as a bridge
// without one always has. Pure: parsing and matching, nothing else.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "support/Types.h"

namespace velmaro {

struct AllowRange {
    uint32_t network = 0;  // host order, host bits cleared
    uint32_t mask = 0;     // host order
};

class AllowList {
public:
    // "a.b.c.d" (one address) or "a.b.c.d/n", n from 0 to 32, decimal; the
    // host bits of a range are ignored. Nothing, with `reason` set, otherwise.
    static std::optional<AllowRange> ParseRange(const Text& text, Text* reason);

    void Add(const AllowRange& range) { m_ranges.push_back(range); }
    bool IsEmpty() const { return m_ranges.empty(); }
    // True when the list is empty or a range holds the address.
    bool Allows(const in_addr& address) const;

private:
    std::vector<AllowRange> m_ranges;
};

}  // namespace velmaro
