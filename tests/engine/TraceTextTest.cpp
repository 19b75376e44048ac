/*
 * Checks the text trace format. TraceTextRecord turns a data block into a record line holding
 * time, direction and length, followed by an indented hexdump -C style dump, and turns an event
 * into one '#' comment line with awkward bytes escaped. TraceTimestamp gives UTC with microseconds
 * rounded down, and TraceTextHeader gives one comment line. One test compares the dump against the
 * real hexdump tool and skips when that tool is missing.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>

#include "TempFolder.h"
#include "support/TraceText.h"

using namespace velmaro;
using namespace std::chrono;
using velmaro::test::TempFolder;

namespace {

// 2026-12-14T03:12:45.123456Z
const TraceClock::time_point kTime = sys_days{year{2026} / December / 14} + hours{3} + minutes{12} +
                                     seconds{45} + microseconds{123456};

// Bytes count up from `first`; the cast wraps past 0xff back to 0x00.
ByteArray Counting(size_t length, uint8_t first) {
    ByteArray bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

struct BlockCase {
    const char* name;
    TraceKind kind;
    ByteArray bytes;
    const char* expected;
};

class TraceTextBlocks : public testing::TestWithParam<BlockCase> {};

TEST_P(TraceTextBlocks, LaysOutLikeHexdumpUnderTheRecordLine) {
    const BlockCase& row = GetParam();
    // The whole output is compared as one string, so column spacing and the trailing newline both
    // count.
    EXPECT_EQ(TraceTextRecord({kTime, row.kind, row.bytes}), row.expected);
}

// 40 bytes: printable text broken by control bytes and high bytes, ending on
// a short line.
const ByteArray kMixed = [] {
    // sizeof text - 1 drops only the terminating null and keeps the embedded \x00, which a
    // constructor reading to the first null would stop at.
    const char text[] = "ID?\r\n\x00\x1b[0m\x7f\x80\xff GET /status HTTP/1.1\r\nHost";
    return ByteArray(text, text + sizeof text - 1);
}();

// Each dump line holds an eight-digit hex offset, two groups of eight bytes with an extra space
// between them, and the characters between bars, where bytes that are not printable show as '.'. A
// short last line is padded so its bars line up, and an empty block has only its record line.
INSTANTIATE_TEST_SUITE_P(
    TraceBlocks, TraceTextBlocks,
    testing::Values(
        BlockCase{"Empty", TraceKind::SerialToNet, {}, "2026-12-14T03:12:45.123456Z S>N 0\n"},
        BlockCase{"OneByte",
                  TraceKind::NetToSerial,
                  {0x41},
                  "2026-12-14T03:12:45.123456Z N>S 1\n"
                  "  00000000  41                                                |A|\n"},
        BlockCase{"FullLine", TraceKind::SerialToNet, Counting(16, 0x30),
                  "2026-12-14T03:12:45.123456Z S>N 16\n"
                  "  00000000  30 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f  "
                  "|0123456789:;<=>?|\n"},
        BlockCase{"OneByteOnASecondLine", TraceKind::NetToSerial, Counting(17, 0x00),
                  "2026-12-14T03:12:45.123456Z N>S 17\n"
                  "  00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  "
                  "|................|\n"
                  "  00000010  10                                                |.|\n"},
        BlockCase{"FortyMixedBytes", TraceKind::SerialToNet, kMixed,
                  "2026-12-14T03:12:45.123456Z S>N 40\n"
                  "  00000000  49 44 3f 0d 0a 00 1b 5b  30 6d 7f 80 ff 20 47 45  "
                  "|ID?....[0m... GE|\n"
                  "  00000010  54 20 2f 73 74 61 74 75  73 20 48 54 54 50 2f 31  "
                  "|T /status HTTP/1|\n"
                  "  00000020  2e 31 0d 0a 48 6f 73 74                           |.1..Host|\n"}),
    [](const testing::TestParamInfo<BlockCase>& row) { return std::string(row.param.name); });

// The dump lines are those of `hexdump -C` itself, indented: people can diff
// a trace's block against a dump of the same bytes.
TEST(TraceText, DumpLinesMatchHexdump) {
    if (system("command -v hexdump >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "hexdump is not installed (Debian: bsdextrautils)";
    TempFolder folder;
    const std::string path = folder.Path("block.bin");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(kMixed.data()),
                  static_cast<std::streamsize>(kMixed.size()));
    }
    // timeout keeps a hung hexdump from stalling the test run.
    const std::string command = "timeout 60 hexdump -C " + path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string dump;
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) dump.append(chunk, got);
    ASSERT_EQ(pclose(pipe), 0);
    // hexdump ends with a line holding only the length; the trace has that
    // on its record line instead.
    std::string expected;
    size_t start = 0;
    for (size_t end; (end = dump.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = dump.substr(start, end - start);
        // Dump lines are longer than 8 characters; the last line holds only the offset, "00000028"
        // for 40 bytes, and is dropped.
        if (line.size() > 8) expected += "  " + line + "\n";
    }
    const std::string record = TraceTextRecord({kTime, TraceKind::SerialToNet, kMixed});
    // Everything after the record line must match hexdump's lines exactly.
    EXPECT_EQ(record.substr(record.find('\n') + 1), expected);
}

TEST(TraceText, TimestampsAreUtcMicrosecondsRoundedDown) {
    const struct {
        TraceClock::time_point time;
        const char* text;
    } rows[] = {
        {TraceClock::time_point{}, "1970-01-01T00:00:00.000000Z"},
        {kTime, "2026-12-14T03:12:45.123456Z"},
        {kTime + nanoseconds{999}, "2026-12-14T03:12:45.123456Z"},
        {sys_days{year{2024} / February / 29} + hours{24} - microseconds{1},
         "2024-02-29T23:59:59.999999Z"},
        {TraceClock::time_point{} - nanoseconds{1}, "1969-12-31T23:59:59.999999Z"},
    };
    // A leftover 999 ns is dropped, and 1 ns before the epoch goes down to the previous
    // microsecond, so rounding is toward the past, not toward zero.
    for (const auto& row : rows) EXPECT_EQ(TraceTimestamp(row.time), row.text);
}

TEST(TraceText, EventStaysOnOneCommentLineAndKeepsEveryByte) {
    const struct {
        std::string text;
        const char* line;
    } rows[] = {
        {"link up: 192.0.2.7:4001", "# 2026-12-14T03:12:45.123456Z link up: 192.0.2.7:4001\n"},
        {"two\nlines\r\tand\\", "# 2026-12-14T03:12:45.123456Z two\\nlines\\r\\tand\\\\\n"},
        {std::string("nul\x00 esc\x1b del\x7f", 14),
         "# 2026-12-14T03:12:45.123456Z nul\\x00 esc\\x1b del\\x7f\n"},
        {"port \xc3\xa9t\xc3\xa9 gone",
         "# 2026-12-14T03:12:45.123456Z port \xc3\xa9t\xc3\xa9 gone\n"},
        {"", "# 2026-12-14T03:12:45.123456Z \n"},
    };
    // Newline, carriage return, tab and backslash get backslash escapes, control bytes and DEL
    // become \xNN, UTF-8 passes unchanged, and empty text still keeps the space after the time.
    // The explicit length of 14 keeps the embedded NUL.
    for (const auto& row : rows)
        EXPECT_EQ(TraceTextRecord(TraceRecord::Event(kTime, row.text)), row.line);
}

TEST(TraceText, HeaderIsOneCommentLineSayingWhenSerialBlocksAreTimed) {
    const Text header = TraceTextHeader();
    // The header starts with "# " and its only newline is its last character, so it is a single
    // comment line.
    EXPECT_EQ(header.rfind("# ", 0), 0u);
    EXPECT_EQ(header.find('\n'), header.size() - 1);
    EXPECT_NE(header.find("UTC"), Text::npos);
    EXPECT_NE(header.find("first byte was read from the port"), Text::npos);
}

}  // namespace
