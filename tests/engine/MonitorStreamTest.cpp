/*
 * Tests MonitorStream, which turns recorded bytes into text for a display either as characters or
 * as two hex digits and a space per byte, and keeps counts of every byte. TakeText hands the
 * pending text over and empties it, and that pending text is trimmed from the front to stay within
 * kTextLimit. When frameFlag is set, each block closed by EndBlock becomes its own line, prefixed
 * with a millisecond time. The tests check that recording a block whole gives the same text as
 * recording it byte by byte, and what text appears when the frame view is switched on partway
 * through.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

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

// Both counts include every byte, even a zero that adds nothing to the text in character form.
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
    testing::Values(
        RecordCase{"CharacterDropsZero", false, {0x41, 0x00, 0x42}, "AB"},
        RecordCase{"HexKeepsZero", true, {0x41, 0x00, 0x42}, "41 00 42 "},
        RecordCase{"HexHighBytes", true, {0x7F, 0x80, 0xFF, 0x0A, 0xC8}, "7F 80 FF 0A C8 "},
        RecordCase{"CharacterRawUtf8", false, {0xE4, 0xB8, 0xAD, 0x0D, 0x0A}, "\xE4\xB8\xAD\r\n"}),
    [](const testing::TestParamInfo<RecordCase>& row) { return row.param.name; });

TEST(MonitorStream, CountsWrapModulo2To32) {
    MonitorStream stream;
    // The count is a 32-bit value: 0xFFFFFFFF plus one byte wraps to 0.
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
    // Trimming keeps between half and all of kTextLimit and always starts on a whole character.
    EXPECT_LE(text.size(), MonitorStream::kTextLimit);
    EXPECT_GE(text.size(), MonitorStream::kTextLimit / 2);
    // A length that divides by 3 and a first byte of 0xE4 show no character was split.
    EXPECT_EQ(text.size() % 3, 0u);
    EXPECT_EQ(static_cast<uint8_t>(text[0]), 0xE4);
    // Trimming changes only the text, never the counts, which stay at kTextLimit × 3.
    EXPECT_EQ(stream.GetByteCount(), characters * 3) << "the bound never touches the counts";
}

// Eight blocks of 100000 bytes make 2400000 bytes of hex text, which is trimmed to the limit on a
// group boundary.
TEST(MonitorStream, HexTextBoundStartsOnAGroup) {
    MonitorStream stream;
    stream.hexFlag = 1;
    std::vector<uint8_t> block(100000);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 8; ++i)
        stream.RecordBytes(block.data(), static_cast<int32_t>(block.size()));
    const std::string text = stream.TakeText();
    EXPECT_LE(text.size(), MonitorStream::kTextLimit);
    ASSERT_EQ(text.size() % 3, 0u);
    // The space at index 2 shows the trimmed text starts with a whole group.
    EXPECT_EQ(text[2], ' ');
    EXPECT_EQ(text.substr(text.size() - 3), "9F ");  // the newest byte, 99999 & 0xFF
}

namespace {
// A block with zeros at both ends, around every multiple of 256 and in runs,
// so that a block recorded whole crosses every way a stretch can end.
std::vector<uint8_t> BlockWithZeros(size_t size) {
    std::vector<uint8_t> block(size);
    // Multiplying by 7 and adding 1 spreads the byte values so the only zeros are the ones set
    // below and any the formula itself lands on.
    for (size_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < size; i += 256) {
        block[i] = 0;
        if (i > 0) block[i - 1] = 0;
    }
    for (size_t i = 600; i < 640 && i < size; ++i) block[i] = 0;
    block.back() = 0;
    return block;
}
}  // namespace

// Zeros are dropped in character form and kept in hex, so comparing a whole record with one of
// single bytes checks every boundary case in both forms.
TEST(MonitorStream, BlockRecordedWholeReadsAsIfRecordedByteByByte) {
    for (const bool hex : {false, true}) {
        SCOPED_TRACE(hex ? "hex" : "characters");
        const std::vector<uint8_t> block = BlockWithZeros(3001);
        MonitorStream whole, single;
        whole.hexFlag = hex ? 1 : 0;
        single.hexFlag = hex ? 1 : 0;
        whole.RecordBytes(block.data(), static_cast<int32_t>(block.size()));
        for (const uint8_t& byte : block) single.RecordBytes(&byte, 1);
        EXPECT_EQ(whole.TakeText(), single.TakeText());
        EXPECT_EQ(whole.GetByteCount(), block.size());
        EXPECT_EQ(whole.GetPaneCount(), block.size());
    }
}

TEST(MonitorStream, OneHugeHexBlockNeverSwellsTheText) {
    MonitorStream stream;
    stream.hexFlag = 1;
    // A 4 MiB block, a multiple of 256, so its last two bytes are 0xFE and 0xFF.
    std::vector<uint8_t> block(4u << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
    stream.RecordBytes(block.data(), static_cast<int32_t>(block.size()));
    const std::string text = stream.TakeText();
    EXPECT_LE(text.size(), MonitorStream::kTextLimit);
    ASSERT_EQ(text.size() % 3, 0u);
    EXPECT_EQ(text.substr(text.size() - 6), "FE FF ");
    EXPECT_EQ(stream.GetByteCount(), block.size());
    // Trimmed as it grew: 12 MiB of hex text never stood in memory at once.
    EXPECT_LE(text.capacity(), 4 * MonitorStream::kTextLimit);
}

TEST(MonitorStream, BlockLongerThanTheBoundLeavesItsNewestPartAndEveryCount) {
    MonitorStream stream;
    const uint8_t before[] = {'o', 'l', 'd'};
    stream.RecordBytes(before, 3);
    std::vector<uint8_t> block(2u << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>('a' + i % 26);
    stream.RecordBytes(block.data(), static_cast<int32_t>(block.size()));
    const std::string text = stream.TakeText();
    // A block longer than the limit keeps exactly three quarters of kTextLimit, taken from its
    // end, and the earlier "old" text is gone.
    const size_t kept = MonitorStream::kTextLimit * 3 / 4;
    ASSERT_EQ(text.size(), kept);
    EXPECT_TRUE(std::equal(text.begin(), text.end(), block.end() - static_cast<long>(kept)));
    // The counts still cover all 2 MiB plus the three earlier bytes.
    EXPECT_EQ(stream.GetByteCount(), block.size() + 3);
    EXPECT_EQ(stream.GetPaneCount(), block.size() + 3);
}

TEST(MonitorStreamFrames, EachBlockOnItsOwnLineAfterItsTime) {
    MonitorStream stream;
    stream.frameFlag = 1;
    const uint8_t request[] = {'a', 'b', 'c'};
    const uint8_t answer[] = {0x01, 0x03, 0xFF};
    // A block recorded in two reads is still one line.
    stream.RecordBytes(request, 2);
    stream.RecordBytes(request + 2, 1);
    stream.EndBlock();
    stream.hexFlag = 1;
    // Switching to hex between blocks changes only the later block's form.
    stream.RecordBytes(answer, 3);
    stream.EndBlock();
    stream.EndBlock();  // no block open: nothing
    // Each line is the time, one space, the block's text, then a newline; the hex line keeps its
    // trailing group space.
    const std::regex lines(
        "([0-2][0-9]):[0-5][0-9]:[0-5][0-9]\\.[0-9]{3} abc\n"
        "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3} 01 03 FF \n");
    const Text text = stream.TakeText();
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
    EXPECT_EQ(stream.GetByteCount(), 6u);
    // Off: bytes as they were, no time, no line ends.
    stream.frameFlag = 0;
    stream.hexFlag = 0;
    stream.RecordBytes(request, 3);
    stream.EndBlock();
    // With the frame view off, EndBlock adds nothing.
    EXPECT_EQ(stream.TakeText(), "abc");
}

namespace {
// What the stream recorded before the frame view was switched on, and the
// text expected before the first line's time once it is.
struct SwitchOnCase {
    const char* name;
    bool hex;
    std::vector<uint8_t> before;
    bool takenByDisplay;  // the display took the text before the switch
    std::vector<uint8_t> afterTaking;
    std::string expectedBeforeTime;
};
void PrintTo(const SwitchOnCase& row, std::ostream* out) { *out << row.name; }
class FrameViewSwitchedOn : public testing::TestWithParam<SwitchOnCase> {};
}  // namespace

// Records text in different states, switches the frame view on, then checks what comes before the
// first timed line.
TEST_P(FrameViewSwitchedOn, FirstTimeStartsALineOfItsOwn) {
    const SwitchOnCase& c = GetParam();
    MonitorStream stream;
    stream.hexFlag = c.hex ? 1 : 0;
    if (!c.before.empty())
        stream.RecordBytes(c.before.data(), static_cast<int32_t>(c.before.size()));
    if (c.takenByDisplay) stream.TakeText();
    if (!c.afterTaking.empty()) {
        stream.RecordBytes(c.afterTaking.data(), static_cast<int32_t>(c.afterTaking.size()));
    }
    stream.frameFlag = 1;
    stream.hexFlag = 0;
    const uint8_t frame[] = {'x'};
    stream.RecordBytes(frame, 1);
    stream.EndBlock();
    const Text text = stream.TakeText();
    const std::regex line("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3} x\n");
    // The text must start with the expected prefix, and the rest must be exactly one timed line
    // holding x.
    ASSERT_GE(text.size(), c.expectedBeforeTime.size()) << text;
    EXPECT_EQ(text.substr(0, c.expectedBeforeTime.size()), c.expectedBeforeTime) << text;
    EXPECT_TRUE(std::regex_match(text.substr(c.expectedBeforeTime.size()), line)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Before, FrameViewSwitchedOn,
    testing::Values(SwitchOnCase{"Nothing", false, {}, false, {}, ""},
                    SwitchOnCase{"OpenLine", false, {'a', 'b'}, false, {}, "ab\n"},
                    SwitchOnCase{"EndedLine", false, {'a', '\r', '\n'}, false, {}, "a\r\n"},
                    SwitchOnCase{"HexGroups", true, {0x41}, false, {}, "41 \n"},
                    SwitchOnCase{"OpenLineTakenByTheDisplay", false, {'a', 'b'}, true, {}, "\n"},
                    SwitchOnCase{"EndedLineTakenByTheDisplay", false, {'a', '\n'}, true, {}, ""},
                    // In character form a zero appends nothing: the line stays as it was.
                    SwitchOnCase{"EndedLineTakenThenAZero", false, {'a', '\n'}, true, {0x00}, ""},
                    SwitchOnCase{"OpenLineTakenThenAZero", false, {'a'}, true, {0x00}, "\n"}),
    [](const testing::TestParamInfo<SwitchOnCase>& row) { return row.param.name; });
