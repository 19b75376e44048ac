/*
 * Checks ParseDecimal against a table of texts, each with an inclusive lowest and highest bound
 * and the optional value it should yield, then checks the typed ParseDecimalAs at the limits of
 * its type and under a narrower range. Each row runs as its own named test. Its label serves both
 * as the test name and as the value PrintTo shows, so a failure names the case instead of dumping
 * the struct. The rows expect only unsigned ASCII digits that fit in 64 bits and in the range to
 * be read. Signs, blanks, newlines, prefixes, fractions, exponents, embedded NUL and non-ASCII
 * digits all give nullopt.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/DecimalNumber.h"

using namespace velmaro;

namespace {

// The label in row also becomes the test's name, so it must be unique and made only of letters,
// digits and underscores.
struct DecimalCase {
    const char* row;
    std::string text;
    uint64_t lowest;
    uint64_t highest;
    // nullopt marks a text that must be refused.
    std::optional<uint64_t> value;
};

void PrintTo(const DecimalCase& row, std::ostream* out) { *out << row.row; }

class DecimalNumber : public ::testing::TestWithParam<DecimalCase> {};

// With kMost as the highest bound the range is all of uint64_t, so only overflow or bad characters
// can reject a text.
constexpr uint64_t kMost = UINT64_MAX;

}  // namespace

TEST_P(DecimalNumber, ReadsDigitsWithinTheRangeAndNothingElse) {
    const DecimalCase& row = GetParam();
    // The text is quoted in the failure message so leading or trailing blanks and newlines can be
    // seen.
    EXPECT_EQ(ParseDecimal(row.text, row.lowest, row.highest), row.value) << '"' << row.text << '"';
}

// Past64Bits is one more than UINT64_MAX, so it fails only if the parse catches overflow instead
// of wrapping. BelowLowest and AboveHighest sit one step outside 1..10.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecimalNumber,
    ::testing::Values(
        DecimalCase{"Zero", "0", 0, kMost, 0}, DecimalCase{"Plain", "115200", 0, kMost, 115200},
        DecimalCase{"LeadingZeros", "0007", 0, kMost, 7},
        DecimalCase{"Largest64Bit", "18446744073709551615", 0, kMost, kMost},
        DecimalCase{"Past64Bits", "18446744073709551616", 0, kMost, std::nullopt},
        DecimalCase{"ManyDigits", std::string(40, '9'), 0, kMost, std::nullopt},
        DecimalCase{"AtLowest", "1", 1, 10, 1}, DecimalCase{"AtHighest", "10", 1, 10, 10},
        DecimalCase{"BelowLowest", "0", 1, 10, std::nullopt},
        DecimalCase{"AboveHighest", "11", 1, 10, std::nullopt},
        DecimalCase{"Empty", "", 0, kMost, std::nullopt},
        DecimalCase{"Minus", "-1", 0, kMost, std::nullopt},
        DecimalCase{"MinusZero", "-0", 0, kMost, std::nullopt},
        DecimalCase{"Plus", "+1", 0, kMost, std::nullopt},
        DecimalCase{"LeadingBlank", " 1", 0, kMost, std::nullopt},
        DecimalCase{"TrailingBlank", "1 ", 0, kMost, std::nullopt},
        DecimalCase{"TrailingNewline", "1\n", 0, kMost, std::nullopt},
        DecimalCase{"TrailingText", "9600baud", 0, kMost, std::nullopt},
        DecimalCase{"Hexadecimal", "0x50", 0, kMost, std::nullopt},
        DecimalCase{"Fraction", "1.5", 0, kMost, std::nullopt},
        DecimalCase{"Exponent", "1e3", 0, kMost, std::nullopt},
        DecimalCase{"EmbeddedNul", std::string{'1', '\0', '2'}, 0, kMost, std::nullopt},
        DecimalCase{"ArabicIndicDigit", "\xD9\xA1", 0, kMost, std::nullopt}),
    [](const ::testing::TestParamInfo<DecimalCase>& param) {
        // The name generator turns each row's label into the test name, giving for example
        // Texts/DecimalNumber.ReadsDigitsWithinTheRangeAndNothingElse/Zero.
        return std::string(param.param.row);
    });

// The typed form narrows only what the range already bounds.
TEST(DecimalNumberAs, ReadsIntoTheCallersTypeOverItsWholeRangeByDefault) {
    // With no bounds given, the range is the type's own, so 65535 is read and 65536 is refused for
    // uint16_t.
    EXPECT_EQ(ParseDecimalAs<uint16_t>("65535"), std::optional<uint16_t>(65535));
    EXPECT_EQ(ParseDecimalAs<uint16_t>("65536"), std::nullopt);
    EXPECT_EQ(ParseDecimalAs<uint32_t>("4294967295"), std::optional<uint32_t>(UINT32_MAX));
    EXPECT_EQ(ParseDecimalAs<uint32_t>("4294967296"), std::nullopt);
    // An explicit range of 5..8 bounds the result more tightly than uint8_t does, so 4 is refused
    // although it fits the type.
    EXPECT_EQ(ParseDecimalAs<uint8_t>("8", 5, 8), std::optional<uint8_t>(8));
    EXPECT_EQ(ParseDecimalAs<uint8_t>("4", 5, 8), std::nullopt);
}
