/*
 * Converts between IPv4 values in host order and their dotted-decimal text, in both directions.
 */
#include "support/DottedAddress.h"

#include <arpa/inet.h>

#include <cstdio>

namespace velmaro {

Text FormatDottedAddress(uint32_t address) {
    char text[16] = {};
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFFu,
                  (address >> 16) & 0xFFu, (address >> 8) & 0xFFu, address & 0xFFu);
    return text;
}

uint32_t ParseDottedAddress(const Text& text) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return kNoAddress;
    return ntohl(parsed.s_addr);
}

}  // namespace velmaro
