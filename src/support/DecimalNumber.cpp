#include "support/DecimalNumber.h"

#include <charconv>
#include <system_error>

namespace velmaro {

std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t lowest, uint64_t highest) {
    // Into an unsigned type from_chars takes no sign and no blank, and reports
    // a value past 64 bits; it stops quietly at the first non-digit, hence the
    // check that it read every character.
    uint64_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    if (error != std::errc() || stop != end) return std::nullopt;
    if (value < lowest || value > highest) return std::nullopt;
    return value;
}

}  // namespace velmaro
