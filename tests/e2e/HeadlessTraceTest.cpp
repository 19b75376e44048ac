// velmaro-headless --trace between a pseudo-terminal and a TCP client: a paced
// Modbus RTU exchange and a bulk transfer both ways land in one timeline,
// whose S>N bytes are what the client got and what the serial-rx capture
// holds, whose N>S bytes are what the port got, each paced frame one record,
// in time order, with the runner's events among them; the pcapng form is read
// back by tshark, which counts the same records and dissects the exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "HeadlessProcess.h"
#include "ModbusRtu.h"
#include "NetTestSupport.h"
#include "PseudoTerminal.h"
#include "TempFolder.h"
#include "TestBytes.h"
#include "TraceFileReaders.h"
#include "support/TraceFormat.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::HeadlessProcess;
using velmaro::test::PseudoTerminal;
using velmaro::test::ReadRecord;
using velmaro::test::ReadWholeFile;
using velmaro::test::TempFolder;
using velmaro::test::WithCrc;

namespace {

// Function 3: read `count` holding registers from 0; the answer's values are `round`.
ByteArray Request(uint8_t count) { return WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, count}); }
ByteArray Answer(uint8_t count, uint8_t round) {
    ByteArray frame{0x01, 0x03, static_cast<uint8_t>(count * 2)};
    for (int i = 0; i < count; ++i) {
        frame.push_back(0x00);
        frame.push_back(round);
    }
    return WithCrc(frame);
}

std::vector<ReadRecord> ReadTrace(const std::string& path, TraceFormat format, std::string* error) {
    const std::string file = ReadWholeFile(path);
    std::vector<ReadRecord> records;
    if (format == TraceFormat::PlainText) {
        if (!velmaro::test::ReadTextTrace(file, records, *error)) return {};
        return records;
    }
    velmaro::test::PcapngFile pcapng;
    if (!velmaro::test::ReadPcapng(file, pcapng, *error)) return {};
    return velmaro::test::RecordsOf(pcapng);
}

std::string Joined(const std::vector<ReadRecord>& records, TraceKind kind) {
    std::string joined;
    for (const ReadRecord& record : records) {
        if (record.kind == kind) joined += record.bytes;
    }
    return joined;
}

std::string AsText(const ByteArray& bytes) { return std::string(bytes.begin(), bytes.end()); }

// What a command printed on standard output, bounded; nothing when it failed.
std::optional<std::string> Output(const std::string& command) {
    FILE* pipe = popen(("timeout 60 " + command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char chunk[4096];
    while (const size_t got = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, got);
    if (pclose(pipe) != 0) return std::nullopt;
    return out;
}

size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class HeadlessTrace : public ::testing::TestWithParam<TraceFormat> {};

TEST_P(HeadlessTrace, OneTimelineOfAPacedExchangeAndABulkTransfer) {
    const TraceFormat format = GetParam();
    PseudoTerminal pty;
    TempFolder folder;
    const std::string trace = folder.Path("bridge.trace");
    const std::string serialRx = folder.Path("serial-rx.dat");
    HeadlessProcess relay(
        folder,
        {"--port", pty.SlavePath(), "--protocol", "tcp-server", "--local-ip", "127.0.0.1",
         "--local-port", "0", "--trace", trace, "--trace-format",
         format == TraceFormat::Pcapng ? "pcapng" : "text", "--capture", "serial-rx=" + serialRx});
    ASSERT_TRUE(WaitUntil([&] { return relay.Relaying() || !relay.IsRunning(); })) << relay.Err();
    const auto port = relay.RelayingLocalPort();
    ASSERT_TRUE(port) << relay.Err();
    SocketDescriptor client = ConnectTo(*port);
    ASSERT_TRUE(WaitUntil([&] { return relay.Err().find(" connected") != std::string::npos; }));

    // A master polling a meter: each request answered before the next.
    constexpr int kRounds = 5;
    ByteArray clientGot;
    ByteArray portGot;
    for (int round = 0; round < kRounds; ++round) {
        const ByteArray request = Request(static_cast<uint8_t>(2 + round));
        ASSERT_TRUE(SendAll(client.Get(), request));
        const ByteArray asked = pty.Read(request.size());
        ASSERT_EQ(asked, request);
        portGot.insert(portGot.end(), asked.begin(), asked.end());
        const ByteArray answer =
            Answer(static_cast<uint8_t>(2 + round), static_cast<uint8_t>(round));
        ASSERT_TRUE(pty.Write(answer));
        const ByteArray answered = ReadUpTo(client.Get(), answer.size());
        ASSERT_EQ(answered, answer);
        clientGot.insert(clientGot.end(), answered.begin(), answered.end());
    }
    // Then a bulk transfer each way.
    const ByteArray fromPort = velmaro::test::RandomBytes(200000, 7);
    ASSERT_TRUE(pty.Write(fromPort));
    const ByteArray bulkGot = ReadUpTo(client.Get(), fromPort.size());
    ASSERT_EQ(bulkGot.size(), fromPort.size());
    clientGot.insert(clientGot.end(), bulkGot.begin(), bulkGot.end());
    const ByteArray fromClient = velmaro::test::RandomBytes(100000, 8);
    ASSERT_TRUE(SendAll(client.Get(), fromClient));
    const ByteArray bulkPort = pty.Read(fromClient.size());
    ASSERT_EQ(bulkPort.size(), fromClient.size());
    portGot.insert(portGot.end(), bulkPort.begin(), bulkPort.end());
    relay.Terminate();
    ASSERT_EQ(relay.WaitForExit(), 0) << relay.Err();

    std::string error;
    const std::vector<ReadRecord> records = ReadTrace(trace, format, &error);
    ASSERT_FALSE(records.empty()) << error;
    EXPECT_EQ(Joined(records, TraceKind::SerialToNet), AsText(clientGot));
    EXPECT_EQ(Joined(records, TraceKind::SerialToNet), ReadWholeFile(serialRx));
    EXPECT_EQ(Joined(records, TraceKind::NetToSerial), AsText(portGot));
    // The fixed-width UTC stamps compare as text.
    for (size_t i = 1; i < records.size(); ++i) {
        EXPECT_LE(records[i - 1].time, records[i].time) << "record " << i;
    }
    // Each paced frame is one record, request then answer.
    std::vector<ReadRecord> blocks;
    std::copy_if(records.begin(), records.end(), std::back_inserter(blocks),
                 [](const ReadRecord& record) { return record.kind != TraceKind::Event; });
    ASSERT_GE(blocks.size(), 2u * kRounds);
    for (int round = 0; round < kRounds; ++round) {
        const ReadRecord& asked = blocks[2 * static_cast<size_t>(round)];
        const ReadRecord& answered = blocks[2 * static_cast<size_t>(round) + 1];
        EXPECT_EQ(asked.kind, TraceKind::NetToSerial);
        EXPECT_EQ(asked.bytes, AsText(Request(static_cast<uint8_t>(2 + round))));
        EXPECT_EQ(answered.kind, TraceKind::SerialToNet);
        EXPECT_EQ(answered.bytes,
                  AsText(Answer(static_cast<uint8_t>(2 + round), static_cast<uint8_t>(round))));
    }
    // The events, in their places: the start first, the stop last, the client
    // before its first block.
    ASSERT_EQ(records.front().kind, TraceKind::Event);
    EXPECT_NE(records.front().bytes.find("started: "), std::string::npos);
    EXPECT_NE(records.front().bytes.find("--trace " + trace), std::string::npos);
    ASSERT_EQ(records.back().kind, TraceKind::Event);
    EXPECT_EQ(records.back().bytes.rfind("stopped: serial-rx=", 0), 0u) << records.back().bytes;
    const auto connected = std::find_if(records.begin(), records.end(), [](const ReadRecord& r) {
        return r.kind == TraceKind::Event && r.bytes.find("client 127.0.0.1:") != std::string::npos;
    });
    const auto firstBlock = std::find_if(records.begin(), records.end(), [](const ReadRecord& r) {
        return r.kind != TraceKind::Event;
    });
    EXPECT_LT(connected, firstBlock);

    if (format != TraceFormat::Pcapng) return;
    const auto packets = Output("tshark -r " + trace + " -T fields -e frame.number");
    if (!packets) GTEST_SKIP() << "tshark is not installed here";
    EXPECT_EQ(Lines(*packets), records.size());
    // Wireshark's Modbus RTU dissector on the user link type: every request
    // and answer of the exchange is read as function 3, its CRC checked good.
    const auto modbus =
        Output("tshark -r " + trace +
               " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mbrtu\",\"0\",\"\",\"0\",\"\"'"
               " -o mbrtu.crc_verification:TRUE"
               " -Y 'mbrtu && modbus.func_code == 3 && mbrtu.crc16.status == 1' -T fields -e "
               "frame.number");
    ASSERT_TRUE(modbus);
    EXPECT_GE(Lines(*modbus), 2u * kRounds) << *modbus;
}

INSTANTIATE_TEST_SUITE_P(Formats, HeadlessTrace,
                         ::testing::Values(TraceFormat::PlainText, TraceFormat::Pcapng),
                         [](const ::testing::TestParamInfo<TraceFormat>& row) {
                             return std::string(row.param == TraceFormat::Pcapng ? "Pcapng"
                                                                                 : "Text");
                         });

// A trace the runner cannot write is a clear error before anything opens.
TEST(HeadlessTraceRefused, AFolderThatDoesNotExist) {
    PseudoTerminal pty;
    TempFolder folder;
    HeadlessProcess relay(folder, {"--port", pty.SlavePath(), "--local-ip", "127.0.0.1", "--trace",
                                   folder.Path("absent/bridge.trace")});
    EXPECT_EQ(relay.WaitForExit(), 1);
    EXPECT_NE(relay.Err().find("cannot start the trace"), std::string::npos) << relay.Err();
    EXPECT_NE(relay.Err().find("absent"), std::string::npos) << relay.Err();
    EXPECT_EQ(relay.Err().find("relaying"), std::string::npos) << relay.Err();
}

}  // namespace
