/*
 * Tests the pcapng trace writer. FileOf builds a file from the section start and then each record
 * appended in order, and ReadPcapng from the test readers parses it back so section, interface and
 * packet fields can be compared with the records. Further tests cover data blocks larger than
 * kPcapngMaxPacket, which are split, and event texts longer than one option, which go on in
 * further comments. A fixture writes the same bytes to disk and runs the external tshark on them,
 * skipping when tshark is absent, to show that a real reader accepts the file and dissects Modbus
 * RTU through a user link-type table.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "TraceFileReaders.h"
#include "support/TracePcapng.h"

using namespace velmaro;
using namespace std::chrono;
using velmaro::test::PcapngFile;
using velmaro::test::ReadPcapng;
using velmaro::test::ReadRecord;
using velmaro::test::TempFolder;

namespace {

// Every record time is built from this one instant; its fraction has all six microsecond digits
// set, so a lost or shifted digit shows in the round trip and in tshark's epoch column.
const TraceClock::time_point kTime = sys_days{year{2026} / December / 14} + hours{3} + minutes{12} +
                                     seconds{45} + microseconds{123456};

// A Modbus RTU request: read 10 holding registers from address 0 of unit 1,
// with its CRC.
const ByteArray kModbusRequest{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};

// Only the characters of the text are copied, with no terminating null.
ByteArray Bytes(const std::string& text) { return ByteArray(text.begin(), text.end()); }

// Lengths 0 to 5 cover every padding; the event sits between blocks.
std::vector<TraceRecord> SampleRecords() {
    // The data lengths here are 8, 1, 3, 0 and 5, and the event sits third, so index 2 of the
    // packets read back is the event.
    return {
        {kTime, TraceKind::SerialToNet, kModbusRequest},
        {kTime + microseconds{1}, TraceKind::NetToSerial, Bytes("a")},
        TraceRecord::Event(kTime + milliseconds{2}, "link up: 192.0.2.7:502"),
        {kTime + milliseconds{3}, TraceKind::NetToSerial, Bytes("abc")},
        {kTime + seconds{1}, TraceKind::SerialToNet, {}},
        {kTime + seconds{2}, TraceKind::SerialToNet, Bytes("12345")},
    };
}

// Records are appended to one buffer after the section start, in the order given, so packet i in
// the parsed file is record i.
ByteArray FileOf(const std::vector<TraceRecord>& records) {
    ByteArray file = PcapngSectionStart();
    for (const TraceRecord& record : records) AppendPcapngRecord(record, file);
    return file;
}

// The readers and tshark helpers work on text, so each byte becomes one char unchanged.
std::string AsString(const ByteArray& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(TracePcapng, RecordsReadBackWithTimeDirectionAndBytes) {
    const std::vector<TraceRecord> records = SampleRecords();
    PcapngFile file;
    std::string error;
    ASSERT_TRUE(ReadPcapng(AsString(FileOf(records)), file, error)) << error;
    EXPECT_EQ(file.sections, 1);
    ASSERT_EQ(file.linkTypes.size(), 1u);
    // One interface of link type 147, the same number the tshark user table below maps to the
    // Modbus RTU dissector; snap length 0 means no limit and tsresol 6 means microsecond
    // timestamps.
    EXPECT_EQ(file.linkTypes[0], 147);
    EXPECT_EQ(file.snapLengths[0], 0u);
    EXPECT_EQ(file.tsresol[0], 6);
    std::vector<ReadRecord> expected;
    for (const TraceRecord& record : records) expected.push_back(velmaro::test::Expected(record));
    EXPECT_EQ(velmaro::test::RecordsOf(file), expected);
    for (const auto& packet : file.packets) {
        EXPECT_EQ(packet.interface, 0u);
        // Captured and original lengths match, so no packet was truncated.
        EXPECT_EQ(packet.originalLength, packet.bytes.size());
    }
    // The direction bits as Wireshark reads them: 01 inbound, 10 outbound.
    EXPECT_EQ(file.packets[0].flags, 2u);
    // Record 1 is NetToSerial, so it is inbound (1); record 0 is SerialToNet, so it is outbound
    // (2).
    EXPECT_EQ(file.packets[1].flags, 1u);
    // The event carries no direction, so its packet has no flags option at all.
    EXPECT_FALSE(file.packets[2].hasFlags);
}

TEST(TracePcapng, BlockLargerThanWiresharkTakesIsSplitWithNothingLost) {
    // Two full packets and 3 bytes over give exactly three pieces; the i*7 pattern makes pieces
    // joined in the wrong order fail the comparison.
    ByteArray big(kPcapngMaxPacket * 2 + 3);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    PcapngFile file;
    std::string error;
    ASSERT_TRUE(ReadPcapng(AsString(FileOf({{kTime, TraceKind::NetToSerial, big}})), file, error))
        << error;
    ASSERT_EQ(file.packets.size(), 3u);
    std::string joined;
    for (const auto& packet : file.packets) {
        EXPECT_LE(packet.bytes.size(), kPcapngMaxPacket);
        EXPECT_EQ(packet.flags, kPcapngInbound);
        // Every piece keeps the timestamp of the one record it came from.
        EXPECT_EQ(packet.micros, file.packets[0].micros);
        joined += packet.bytes;
    }
    EXPECT_EQ(joined, AsString(big));
}

TEST(TracePcapng, EventLongerThanAnOptionGoesOnInFurtherCommentsCutBetweenCharacters) {
    // "é" is two bytes; with one ASCII byte first, an option-sized cut would
    // land inside a character.
    std::string text = "x";
    while (text.size() < 70000) text += "\xc3\xa9";
    PcapngFile file;
    std::string error;
    ASSERT_TRUE(ReadPcapng(AsString(FileOf({TraceRecord::Event(kTime, text)})), file, error))
        << error;
    ASSERT_EQ(file.packets.size(), 1u);
    const auto& comments = file.packets[0].comments;
    // A pcapng option's length field holds at most 65535 bytes; the text is "x" plus 35000
    // two-byte characters, 70001 bytes, so exactly two comments are needed.
    ASSERT_EQ(comments.size(), 2u);
    EXPECT_EQ(comments[0] + comments[1], text);
    // A UTF-8 continuation byte has 10 in its top two bits, so the second comment must not begin
    // with one.
    EXPECT_NE(static_cast<uint8_t>(comments[1][0]) & 0xC0, 0x80) << "cut inside a character";
}

// Runs a shell command bounded by `timeout`; its standard output, and its
// standard error in `errors`.
std::string RunBounded(const std::string& command, const std::string& errorFile,
                       std::string& errors, int& status) {
    // timeout ends a hung tool after 60 seconds, and standard error goes to the file so the pipe
    // carries only standard output.
    const std::string bounded = "timeout 60 " + command + " 2>" + errorFile;
    FILE* pipe = popen(bounded.c_str(), "r");
    std::string out;
    // With no pipe, status is -1, the output is empty and `errors` is left untouched.
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
    // pclose gives the wait status, which is 0 only when the command exited with 0.
    status = pclose(pipe);
    errors = velmaro::test::ReadWholeFile(errorFile);
    return out;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Only lines ended by a newline are kept; text after the last newline is dropped.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

class TracePcapngTshark : public testing::Test {
protected:
    void SetUp() override {
        if (system("command -v tshark >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";
    }
    std::string Write(const std::vector<TraceRecord>& records) {
        const std::string path = m_folder.Path("trace.pcapng");
        const ByteArray bytes = FileOf(records);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::string Tshark(const std::string& arguments) {
        std::string errors;
        int status = 0;
        const std::string out =
            RunBounded("tshark " + arguments, m_folder.Path("tshark.err"), errors, status);
        EXPECT_EQ(status, 0) << errors;
        // tshark warns on standard error about a file it finds damaged or cut
        // short; running as root it also says so, which is no fault of the file.
        for (const std::string& line : Lines(errors))
            EXPECT_NE(line.find("Running as user"), std::string::npos) << "tshark: " << line;
        return out;
    }
    TempFolder m_folder;
};

TEST_F(TracePcapngTshark, ReadsEveryPacketWithItsLengthTimeDirectionAndComment) {
    const std::vector<TraceRecord> records = SampleRecords();
    const std::string path = Write(records);
    const std::vector<std::string> lines =
        Lines(Tshark("-r " + path +
                     " -T fields -E separator=';' -e frame.len -e frame.time_epoch"
                     " -e frame.packet_flags_direction -e frame.comment"));
    ASSERT_EQ(lines.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const TraceRecord& record = records[i];
        const auto micros = duration_cast<microseconds>(record.time.time_since_epoch()).count();
        char epoch[40];
        // tshark prints nine fraction digits, so six microsecond digits are followed by 000;
        // 123456 µs gives ".123456000".
        std::snprintf(epoch, sizeof epoch, "%lld.%06lld000",
                      static_cast<long long>(micros / 1000000),
                      static_cast<long long>(micros % 1000000));
        // tshark shows epb_flags' direction as the flags word in hex; an event
        // has no direction, only its comment.
        const bool event = record.kind == TraceKind::Event;
        // Fields are length;time;direction;comment: an event shows length 0, an empty direction
        // and its text, while a data block shows its byte count, its direction and an empty
        // comment.
        std::string expected =
            (event ? "0" : std::to_string(record.bytes.size())) + ";" + epoch + ";";
        if (event) {
            expected += ";" + AsString(record.bytes);
        } else {
            expected += record.kind == TraceKind::NetToSerial ? "0x00000001;" : "0x00000002;";
        }
        EXPECT_EQ(lines[i], expected) << "packet " << i + 1;
    }
}

TEST_F(TracePcapngTshark, UserLinkTypeTableDissectsModbusRtu) {
    const std::string path = Write(SampleRecords());
    // The preference maps user link type 147 to the mbrtu dissector; single quotes keep the shell
    // from splitting the table.
    const std::string table =
        " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mbrtu\",\"0\",\"\",\"0\",\"\"'";
    // Only packet 1, the Modbus request, passes the filter, printed tab-separated as frame, unit 1
    // and function 3.
    EXPECT_EQ(Tshark("-r " + path + table +
                     " -Y 'mbrtu && modbus.func_code == 3' -T fields -e frame.number"
                     " -e mbrtu.unit_id -e modbus.func_code"),
              "1\t1\t3\n");
    // The empty packet of the event between them is no malformed frame.
    const std::string expert = Tshark("-r " + path + table + " -q -z expert");
    // Any warning or error in tshark's expert summary means some packet, such as the zero-length
    // one, was read as malformed.
    EXPECT_EQ(expert.find("Warns"), std::string::npos) << expert;
    EXPECT_EQ(expert.find("Errors"), std::string::npos) << expert;
    EXPECT_NE(expert.find("link up: 192.0.2.7:502"), std::string::npos) << expert;
}

}  // namespace
