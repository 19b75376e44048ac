// The document as an RFC 2217 server on a pseudo-terminal, with a raw socket
// speaking the client's side: answers from the first moment the listener
// exists, packing and reopening that follow the client's line, and a purge
// that keeps the serial-rx capture equal to its count.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "NetTestSupport.h"
#include "PseudoTerminal.h"
#include "RecordingNotifier.h"
#include "TempFolder.h"
#include "bridge/OutputLineAnswer.h"
#include "bridge/VelmaroDoc.h"
#include "telnet/TelnetCodec.h"
#include "transport/ClientLimits.h"
#include "transport/NetProtocol.h"

using namespace velmaro;
using namespace velmaro::nettest;
using namespace velmaro::test;
using namespace std::chrono_literals;

namespace {

std::string Sb(std::initializer_list<int> payload) {
    std::string out = "\xff\xfa\x2c";
    for (const int b : payload) {
        out.push_back(static_cast<char>(b));
        if (b == 0xFF) out.push_back(static_cast<char>(b));
    }
    return out + "\xff\xf0";
}

// pyserial's first words: it wants the COM-PORT option both ways.
const std::string kHello = {'\xff', static_cast<char>(telnet::kDo),   telnet::kOptionComPort,
                            '\xff', static_cast<char>(telnet::kWill), telnet::kOptionComPort};

bool SendText(int fd, const std::string& text) {
    return SendAll(fd, ByteArray(text.begin(), text.end()));
}

// Reads from the client's socket until `wanted` appears; bounded.
bool ReceiveUntil(int fd, const std::string& wanted, std::string& got,
                  std::chrono::milliseconds bound = kHangBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (got.find(wanted) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) return false;
        got.append(buffer, static_cast<size_t>(count));
    }
    return true;
}

std::string BaudReply(uint32_t rate) {
    return Sb({101, static_cast<int>(rate >> 24), static_cast<int>((rate >> 16) & 0xFF),
               static_cast<int>((rate >> 8) & 0xFF), static_cast<int>(rate & 0xFF)});
}
std::string BaudRequest(uint32_t rate) {
    return Sb({1, static_cast<int>(rate >> 24), static_cast<int>((rate >> 16) & 0xFF),
               static_cast<int>((rate >> 8) & 0xFF), static_cast<int>(rate & 0xFF)});
}

class Rfc2217Link : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.IsOpen());
        doc = std::make_unique<CVelmaroDoc>();
        doc->OnNewDocument();
        doc->m_serialSettings = {pty.SlavePath(), {"300", kParityNames[kParityNone], "8", "1"}};
        doc->m_netProtocol = ProtocolRfc2217Server;
        doc->m_netLocalAddress = "127.0.0.1";
        doc->m_netLocalPort = 0;
    }
    void TearDown() override { doc.reset(); }

    void Open() {
        ASSERT_EQ(doc->OpenSerialSide(), 1) << doc->m_serial.GetLastOpenError();
        ASSERT_EQ(doc->OpenNetworkSide(), 1) << doc->m_net.GetLastOpenError();
    }
    // A client that agreed the option, once the server has answered it.
    SocketDescriptor Client() {
        SocketDescriptor client = ConnectTo(doc->m_net.GetLocalPort());
        EXPECT_TRUE(SendText(client.Get(), kHello));
        std::string got;
        EXPECT_TRUE(ReceiveUntil(client.Get(), Sb({107, 0}), got)) << "no modem state told";
        return client;
    }
    // Sets the rate and waits for the server's answer.
    void SetBaud(int fd, uint32_t rate) {
        ASSERT_TRUE(SendText(fd, BaudRequest(rate)));
        std::string got;
        ASSERT_TRUE(ReceiveUntil(fd, BaudReply(rate), got)) << rate << " baud not answered";
    }

    PseudoTerminal pty;
    std::unique_ptr<CVelmaroDoc> doc;
};

TEST_F(Rfc2217Link, AClientConnectingAsTheListenerAppearsIsAnswered) {
    // The client knocks on a port before the server listens there, and
    // negotiates the moment its connection is taken, while the opening may
    // still be under way.
    for (int round = 0; round < 5; ++round) {
        int32_t port = 0;
        {
            const SocketDescriptor held = OpenRefusingPort();
            port = BoundPort(held.Get());
        }
        doc->m_netLocalPort = static_cast<uint16_t>(port);
        std::atomic<bool> countedOpen{false};
        std::string got;
        bool answered = false;
        std::thread client([&] {
            const auto deadline = std::chrono::steady_clock::now() + kHangBound;
            while (std::chrono::steady_clock::now() < deadline) {
                const int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<uint16_t>(port));
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                    countedOpen = doc->m_netOpen.load() == 1;
                    answered = SendText(fd, kHello + BaudRequest(300)) &&
                               ReceiveUntil(fd, BaudReply(300), got);
                    close(fd);
                    return;
                }
                close(fd);
            }
        });
        if (round == 0) {
            ASSERT_EQ(doc->OpenSerialSide(), 1) << doc->m_serial.GetLastOpenError();
        }
        const int32_t opened = doc->OpenNetworkSide();
        client.join();
        ASSERT_EQ(opened, 1) << doc->m_net.GetLastOpenError();
        EXPECT_TRUE(countedOpen) << "round " << round
                                 << ": a client was taken before the link counted as open";
        EXPECT_TRUE(answered) << "round " << round << ": got " << got.size() << " bytes";
        doc->CloseNetworkSide();
    }
}

// What a client changes on the port is in the trace, among the blocks, and
// what it refused is not told as a change.
TEST_F(Rfc2217Link, TheClientsChangesAreEventsOfTheTrace) {
    TempFolder folder;
    const std::string trace = folder.Path("link.trace");
    ASSERT_TRUE(doc->m_trace.Start(trace, TraceFormat::PlainText));
    Open();
    SocketDescriptor client = Client();
    SetBaud(client.Get(), 9600);
    ASSERT_TRUE(SendText(client.Get(), Sb({2, 9})));  // 9 data bits: refused
    std::string got;
    ASSERT_TRUE(ReceiveUntil(client.Get(), Sb({102, 8}), got));
    doc->CloseBothSides();
    doc->m_trace.Stop();
    const std::string file = ReadWholeFile(trace);
    EXPECT_NE(file.find("RFC 2217 client asked for 9600 baud; the port runs at 9600 baud"),
              std::string::npos)
        << file;
    EXPECT_EQ(file.find("9 data bits"), std::string::npos) << file;
}

TEST_F(Rfc2217Link, PackingAndReopeningFollowTheClientsLine) {
    TempFolder folder;
    const std::string link = folder.Path("adapter");
    ASSERT_EQ(symlink(pty.SlavePath().c_str(), link.c_str()), 0);
    doc->m_serialSettings.portName = link;
    Open();
    const SerialLineTexts start{"300", kParityNames[kParityNone], "8", "1"};
    const PackingTimes atStart = PackingTimesFor(start, 0, 0);
    EXPECT_EQ(doc->GetPackingTimes().gap, atStart.gap);

    SocketDescriptor client = Client();
    SetBaud(client.Get(), 115200);
    const PackingTimes fast =
        PackingTimesFor(SerialLineTexts{"115200", kParityNames[kParityNone], "8", "1"}, 0, 0);
    EXPECT_EQ(doc->GetPackingTimes().gap, fast.gap);
    EXPECT_EQ(doc->GetPackingTimes().longest, fast.longest);

    // The adapter is pulled and plugged in again during the session.
    ASSERT_EQ(unlink(link.c_str()), 0);
    pty.CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return doc->m_serial.IsPortGone(); }));
    // The same adapter again: a device with the old number (any other one
    // is left alone as another device).
    std::vector<std::unique_ptr<PseudoTerminal>> others;
    const std::unique_ptr<PseudoTerminal> back = SameNumberAgain(pty.SlavePath(), others);
    if (!back) GTEST_SKIP() << "another program took the pseudo-terminal's number";
    PseudoTerminal& replugged = *back;
    ASSERT_EQ(symlink(replugged.SlavePath().c_str(), link.c_str()), 0);
    ASSERT_TRUE(WaitUntil([&] { return !doc->m_serial.IsPortGone(); }, 10s));
    const std::optional<SerialLineState> state = replugged.SlaveState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->outputSpeed, 115200u) << "reopened with the client's rate";

    // The client leaves: the start line and its packing are back.
    client = SocketDescriptor();
    ASSERT_TRUE(WaitUntil([&] { return doc->GetPackingTimes().gap == atStart.gap; }));
    EXPECT_EQ(replugged.SlaveState()->outputSpeed, 300u);
}

// Two clients at once: the first to agree the option controls the port; the
// other's set request is answered with the port's rate and changes nothing.
// Both get the port's bytes, both write to it, and when the controller
// leaves the port is as opened and the other may take control.
TEST_F(Rfc2217Link, WithSeveralClientsTheFirstToAgreeControlsThePort) {
    RecordingNotifier notes;
    doc->m_net.SetClientLimits({2, WhenFull::Wait, -1});
    // Sent by the watch thread once the line is quiet: no tick runs here.
    doc->SetPacking(PackingMode::IdleGap);
    Open();
    // The first agrees and asks for nothing yet: it controls the port all the same.
    SocketDescriptor first = Client();
    SocketDescriptor second = Client();
    ASSERT_TRUE(SendText(second.Get(), BaudRequest(19200)));
    std::string got;
    ASSERT_TRUE(ReceiveUntil(second.Get(), BaudReply(300), got)) << "not answered with 300";
    SetBaud(first.Get(), 9600);
    ASSERT_TRUE(SendText(second.Get(), BaudRequest(19200)));
    ASSERT_TRUE(ReceiveUntil(second.Get(), BaudReply(9600), got))
        << "not answered with the port's rate";
    EXPECT_EQ(pty.SlaveState()->outputSpeed, 9600u);
    const auto lines = notes.Diagnostics();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const Text& line) {
        return line.find("asked for 19200 baud, but client 127.0.0.1:") != Text::npos &&
               line.find("answered with 9600") != Text::npos;
    }));

    // The port's bytes reach both, 0xFF doubled; both write to the port.
    ASSERT_TRUE(
        pty.Write(std::string("\xff"
                              "data")));
    std::string atFirst, atSecond;
    EXPECT_TRUE(ReceiveUntil(first.Get(),
                             "\xff\xff"
                             "data",
                             atFirst));
    EXPECT_TRUE(ReceiveUntil(second.Get(),
                             "\xff\xff"
                             "data",
                             atSecond));
    ASSERT_TRUE(SendText(second.Get(), "from the second;"));
    EXPECT_EQ(pty.Read(16), nettest::Bytes("from the second;"));
    ASSERT_TRUE(SendText(first.Get(), "from the first;"));
    EXPECT_EQ(pty.Read(15), nettest::Bytes("from the first;"));

    first = SocketDescriptor();
    ASSERT_TRUE(WaitUntil([&] { return pty.SlaveState()->outputSpeed == 300u; }))
        << "the start settings are not back";
    SetBaud(second.Get(), 19200);
    EXPECT_EQ(pty.SlaveState()->outputSpeed, 19200u);
}

TEST_F(Rfc2217Link, PurgedReceivedBytesAreCapturedAsTheyWereCounted) {
    TempFolder folder;
    const std::string capture = folder.Path("serial-rx.dat");
    doc->Stream(StreamId::SerialRx).SetCapturePath(capture);
    doc->Stream(StreamId::SerialRx).captureFlag = 1;
    Open();
    SocketDescriptor client = Client();
    // No tick comes: under the fixed tick the bytes stay held.
    ASSERT_TRUE(pty.Write(std::string("held, then purged")));
    ASSERT_TRUE(WaitUntil([&] { return doc->GetSerialBufferFill() == 17; }));
    ASSERT_TRUE(SendText(client.Get(), Sb({12, 1})));
    std::string got;
    ASSERT_TRUE(ReceiveUntil(client.Get(), Sb({112, 1}), got));
    EXPECT_EQ(doc->GetSerialBufferFill(), 0);
    doc->CloseBothSides();
    std::ifstream file(capture, std::ios::binary);
    const std::string captured((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    EXPECT_EQ(captured, "held, then purged");
    EXPECT_EQ(doc->Stream(StreamId::SerialRx).GetByteCount(), captured.size());
    EXPECT_EQ(got.find("held"), std::string::npos) << "purged bytes never reach the client";
}

// DTR/RTS answers: a device without modem lines keeps the client's word; a
// port that has them is never claimed to be as asked when it refused.
struct LineCase {
    const char* name;
    bool asked;
    int setError;
    int readError;
    bool readOn;
    bool before;
    OutputLineAnswer expected;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class OutputLineAnswers : public testing::TestWithParam<LineCase> {};

TEST_P(OutputLineAnswers, NeverClaimWhatTheDriverRefused) {
    const LineCase& c = GetParam();
    const OutputLineAnswer got =
        AnswerOutputLine(c.asked, c.setError, c.readError, c.readOn, c.before);
    EXPECT_EQ(got.on, c.expected.on);
    EXPECT_EQ(got.withoutModemLines, c.expected.withoutModemLines);
    EXPECT_EQ(got.refused, c.expected.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputLineAnswers,
    testing::Values(
        LineCase{"PseudoTerminalNotTty", true, ENOTTY, ENOTTY, false, false, {true, true, false}},
        LineCase{"PseudoTerminalInvalid", false, EINVAL, EINVAL, false, true, {false, true, false}},
        LineCase{"SetAndReadBack", true, 0, 0, true, false, {true, false, false}},
        LineCase{"SetButTheLineReadsOtherwise", true, 0, 0, false, false, {false, false, false}},
        LineCase{"RealPortInputOutputError", true, EIO, 0, false, false, {false, false, true}},
        // EINVAL alone is no proof of a device without lines when it reports them.
        LineCase{
            "DriverRefusedButReportsItsLines", true, EINVAL, 0, false, false, {false, false, true}},
        LineCase{"RefusedAndUnreadableKeepsTheLastAnswer",
                 true,
                 EIO,
                 EIO,
                 false,
                 false,
                 {false, false, true}},
        LineCase{"SetButUnreadable", false, 0, EIO, true, true, {false, false, false}}));

}  // namespace
