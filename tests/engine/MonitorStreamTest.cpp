#include <gtest/gtest.h>

#include "bridge/MonitorStream.h"

using namespace velmaro;

namespace {
struct RecordCase {
    const char* name;
    bool hex;
    std::vector<uint8_t> bytes;
    std::string text;
};
void PrintTo(const RecordCase& row, std::ostream* out) { *out << row.name; }
class RecordBytes : public testing::TestWithParam<RecordCase> {};
}  // namespace

TEST_P(RecordBytes, FormatsAndCountsEveryByte) {
    const RecordCase& c = GetParam();
    MonitorStream stream;
    stream.hexFlag = c.hex ? 1 : 0;
    stream.RecordBytes(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(stream.TakeText(), c.text);
    EXPECT_EQ(stream.GetByteCount(), c.bytes.size());
    EXPECT_EQ(stream.GetPaneCount(), c.bytes.size());
    EXPECT_EQ(stream.TakeText(), "") << "taking empties the text";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RecordBytes,
    testing::Values(RecordCase{"CharacterDropsZero", false, {0x41, 0x00, 0x42}, "AB"},
                    RecordCase{"HexKeepsZero", true, {0x41, 0x00, 0x42}, "41 00 42 "},
                    RecordCase{"HexHighBytes", true, {0x7F, 0x80, 0xFF, 0x0A, 0xC8}, "7F 80 FF 0A C8 "},
                    RecordCase{"CharacterRawUtf8", false, {0xE4, 0xB8, 0xAD, 0x0D, 0x0A}, "\xE4\xB8\xAD\r\n"}),
    [](const testing::TestParamInfo<RecordCase>& row) { return row.param.name; });

TEST(MonitorStream, CountsWrapModulo2To32) {
    MonitorStream stream;
    stream.SetByteCount(0xFFFFFFFFu);
    const uint8_t byte = 1;
    stream.RecordBytes(&byte, 1);
    EXPECT_EQ(stream.GetByteCount(), 0u);
}

TEST(MonitorStream, PendingTextStaysBoundedAtACharacterBoundary) {
    MonitorStream stream;
    // Three-byte UTF-8 characters, far past the bound: the text keeps only
    // the newest part and starts on a whole character.
    const uint8_t han[3] = {0xE4, 0xB8, 0xAD};
    const size_t characters = MonitorStream::kTextLimit;  // 3 MiB of text
    for (size_t i = 0; i < characters; ++i) stream.RecordBytes(han, 3);
    const std::string text = stream.TakeText();
    EXPECT_LE(text.size(), MonitorStream::kTextLimit);
    EXPECT_GE(text.size(), MonitorStream::kTextLimit / 2);
    EXPECT_EQ(text.size() % 3, 0u);
    EXPECT_EQ(static_cast<uint8_t>(text[0]), 0xE4);
    EXPECT_EQ(stream.GetByteCount(), characters * 3) << "the bound never touches the counts";
}

TEST(MonitorStream, HexTextBoundStartsOnAGroup) {
    MonitorStream stream;
    stream.hexFlag = 1;
    std::vector<uint8_t> block(100000);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 8; ++i) stream.RecordBytes(block.data(), static_cast<int32_t>(block.size()));
    const std::string text = stream.TakeText();
    EXPECT_LE(text.size(), MonitorStream::kTextLimit);
    ASSERT_EQ(text.size() % 3, 0u);
    EXPECT_EQ(text[2], ' ');
    EXPECT_EQ(text.substr(text.size() - 3), "9F ");  // the newest byte, 99999 & 0xFF
}
