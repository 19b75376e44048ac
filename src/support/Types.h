#pragma once
// Texts are counted strings of raw 8-bit characters (UTF-8 in this program);
// stream texts may hold any byte. Byte arrays carry their size and bytes.
#include <cstdint>
#include <string>
#include <vector>

namespace velmaro {

using Text = std::string;
using ByteArray = std::vector<uint8_t>;

}  // namespace velmaro
