#pragma once
// Whole numbers that a user or a peer wrote in decimal: port numbers, line
// settings, option values. One reading for all of them, so that "0x50", "+5",
// " 5", "5 " or "5k" are refused everywhere alike instead of each hand-made
// loop choosing its own. Where a caller accepts more (or less), it says so.
// Thread contract: pure functions.
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace velmaro {

// The digits of `text` as a number from `lowest` to `highest`; nothing when
// the text is empty, holds anything but the digits 0-9 (no sign, no blank),
// or its value lies outside that range. Leading zeros are digits like others.
std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t lowest, uint64_t highest);

// The same, read straight into an unsigned type, by default over its whole range.
template <typename Number>
std::optional<Number> ParseDecimalAs(std::string_view text, Number lowest = 0,
                                     Number highest = static_cast<Number>(~Number{0})) {
    static_assert(std::is_unsigned_v<Number>, "decimal text here carries no sign");
    const std::optional<uint64_t> value = ParseDecimal(text, lowest, highest);
    if (!value) return std::nullopt;
    return static_cast<Number>(*value);
}

}  // namespace velmaro
