#pragma once
// IPv4 addresses as one 32-bit value whose most significant byte is the first
// part (host order, what ntohl gives), and their dotted-decimal text: the one
// formatter and parser of that text for the engine and both front ends.
#include <cstdint>

#include "support/Types.h"

namespace velmaro {

// The value of "no address": what an empty or unreadable text parses to.
inline constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

Text FormatDottedAddress(uint32_t address);
// kNoAddress for an empty text or one that is not four dotted parts of 0-255.
uint32_t ParseDottedAddress(const Text& text);

}  // namespace velmaro
