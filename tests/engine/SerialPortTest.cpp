#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <system_error>
#include <thread>

#include "FileAccessAs.h"
#include "FloodSender.h"
#include "ProcessCpuTime.h"
#include "PseudoTerminal.h"
#include "ReturnsWithin.h"
#include "TempFolder.h"
#include "TestBytes.h"
#include "transport/SerialPort.h"
#include "transport/SerialPortControl.h"
#include "transport/SerialPortOpener.h"

using namespace velmaro;
using namespace velmaro::test;
using namespace std::chrono_literals;

namespace {

int32_t OpenOn(CSerialPort& port, const PseudoTerminal& pty, const char* baud = "115200",
               const char* parity = "无", const char* data = "8", const char* stop = "1") {
    return port.Configure(pty.SlavePath(), baud, parity, data, stop, 3);
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

template <typename Result>
bool EndsInTime(std::future<Result>& result) {
    return result.wait_for(kHangBound) == std::future_status::ready;
}

// Fills the pty with a write of a mebibyte that cannot fit (the kernel holds a
// few KiB each way) while the test reads nothing from the master; returns once
// the write is certainly under way and blocked.
std::future<int32_t> StartBlockedWrite(CSerialPort& port, const PseudoTerminal& pty,
                                       const Bytes& big) {
    auto result = std::async(std::launch::async, [&port, &big] {
        return port.Send(big.data(), static_cast<int32_t>(big.size()));
    });
    WaitUntil([&] { return pty.Pending() > 0; });
    EXPECT_GT(pty.Pending(), 0);
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
    return result;
}

// A port open on a pseudo-terminal at 115200 8N1; the collector outlives it.
class OpenSerialPort : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(OpenOn(port, pty), 1) << port.GetLastError(); }

    PseudoTerminal pty;
    ByteCollector collector;
    CSerialPort port;
};

}  // namespace

struct LineCase {
    const char* row;
    const char* baud;
    const char* parity;
    const char* data;
    const char* stop;
    uint32_t rate;
    uint32_t stopBit;
    uint32_t stickAndOdd;  // CMSPAR | PARODD as set; a pty clears PARENB and CSIZE
};

void PrintTo(const LineCase& row, std::ostream* out) { *out << row.row; }

class SerialPortLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SerialPortLine, PortKeepsWhatWasAsked) {
    const LineCase& row = GetParam();
    PseudoTerminal pty;
    CSerialPort port;
    ASSERT_EQ(OpenOn(port, pty, row.baud, row.parity, row.data, row.stop), 1)
        << port.GetLastError();
    const SerialLineState state = pty.SlaveState().value();
    EXPECT_EQ(OutputRate(state), row.rate);
    EXPECT_EQ(InputRate(state), row.rate);
    EXPECT_EQ(state.controlFlags & CSTOPB, row.stopBit);
    EXPECT_EQ(state.controlFlags & (CMSPAR | PARODD), row.stickAndOdd);
    EXPECT_EQ(state.controlFlags & (CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(state.controlFlags & (CLOCAL | CREAD), static_cast<uint32_t>(CLOCAL | CREAD));
    EXPECT_EQ(state.inputFlags & (IXON | IXOFF | IXANY | INPCK | ISTRIP | ICRNL), 0u);
    EXPECT_NE(state.inputFlags & IGNBRK, 0u);
    EXPECT_EQ(state.outputFlags & OPOST, 0u);
    EXPECT_EQ(state.localFlags & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SerialPortLine,
    ::testing::Values(
        LineCase{"Plain9600", "9600", "无", "8", "1", 9600, 0, 0},
        LineCase{"Mark204800TwoStop", "204800", "标记", "8", "2", 204800, CSTOPB, CMSPAR | PARODD},
        LineCase{"Space921600", "921600", "空格", "7", "1", 921600, 0, CMSPAR},
        LineCase{"Odd1200OneAndHalf", "1200", "奇校验", "5", "1.5", 1200, CSTOPB, PARODD},
        LineCase{"Even115200TwoStop", "115200", "偶校验", "6", "2", 115200, CSTOPB, 0},
        LineCase{"UnlistedRate", "250000", "无", "8", "1", 250000, 0, 0}),
    [](const ::testing::TestParamInfo<LineCase>& param) { return std::string(param.param.row); });

TEST(SerialPort, RefusedSettingsFailTheOpeningAndLeaveThePortFree) {
    PseudoTerminal pty;
    const struct {
        const char* baud;
        const char* data;
        const char* stop;
        const char* reasonPart;
    } rows[] = {
        {"fast", "8", "1", "baud rate"},   {"", "8", "1", "baud rate"},
        {"0", "8", "1", "baud rate"},      {"9600", "9", "1", "data bits"},
        {"9600", "8", "3", "stop bits"},   {"9600", "8", "1.5", "1.5"},
        {"9600", "5", "2", "2 stop bits"},
    };
    for (const auto& row : rows) {
        CSerialPort port;
        EXPECT_EQ(port.Configure(pty.SlavePath(), row.baud, "无", row.data, row.stop, 3), 0);
        EXPECT_EQ(port.m_open.GetFlag(), 0);
        EXPECT_NE(port.GetLastError().find(pty.SlavePath()), std::string::npos)
            << port.GetLastError();
        EXPECT_NE(port.GetLastError().find(row.reasonPart), std::string::npos)
            << port.GetLastError();
        EXPECT_EQ(port.Send("x", 1), 0);
        CSerialPort next;
        EXPECT_EQ(OpenOn(next, pty), 1) << next.GetLastError();
    }
}

TEST(SerialPort, WhatCannotBeOpenedFailsWithTheSystemsReason) {
    TempFolder folder;
    const std::string file = folder.Path("not-a-port");
    std::ofstream(file) << "plain file";
    const struct {
        std::string name;
        const char* reasonPart;
    } rows[] = {
        {"/dev/velmaro-no-such-port", "ENOENT"},
        {"/dev/null", "ENOTTY"},
        {file, "ENOTTY"},
        {folder.Root().string(), "EISDIR"},
        {"ttyS0", "no port name"},
        {"COM0", "no port name"},
        {"", "no port name"},
    };
    for (const auto& row : rows) {
        CSerialPort port;
        EXPECT_EQ(port.Configure(row.name, "9600", "无", "8", "1", 3), 0) << row.name;
        const Text reason = port.GetLastError();
        EXPECT_NE(reason.find(row.name), Text::npos) << reason;
        EXPECT_NE(reason.find(row.reasonPart), Text::npos) << reason;
        EXPECT_EQ(reason.find('\n'), Text::npos) << reason;
        EXPECT_EQ(port.m_open.GetFlag(), 0);
    }
}

TEST(SerialPort, PortWithoutPermissionFailsWithTheSystemsReasonAndStaysFree) {
    PseudoTerminal pty;
    CSerialPort port;
    {
        // Root opens any device; this thread's file accesses are checked as
        // nobody's until the switch ends (the rest of the process stays root).
        FileAccessAs nobody(kNobody);
        ASSERT_TRUE(nobody.Switched());
        EXPECT_EQ(OpenOn(port, pty), 0);
    }
    EXPECT_NE(port.GetLastError().find("EACCES"), Text::npos) << port.GetLastError();
    EXPECT_EQ(port.m_open.GetFlag(), 0);
    CSerialPort next;
    EXPECT_EQ(OpenOn(next, pty), 1) << next.GetLastError();
}

TEST(SerialPort, SecondOpenerIsRefusedWhileTheFirstHoldsThePort) {
    PseudoTerminal pty;
    CSerialPort first;
    CSerialPort second;
    ASSERT_EQ(OpenOn(first, pty, "9600"), 1) << first.GetLastError();
    EXPECT_EQ(OpenOn(second, pty), 0);
    EXPECT_NE(second.GetLastError().find("in use"), Text::npos) << second.GetLastError();
    // Configuring an open port again keeps the settings it was opened with.
    EXPECT_EQ(OpenOn(first, pty, "204800"), 1);
    EXPECT_EQ(OutputRate(pty.SlaveState().value()), 9600u);
    first.ClosePort();
    EXPECT_EQ(OpenOn(second, pty), 1) << second.GetLastError();
}

TEST(SerialPort, BytesThatArrivedBeforeTheOpeningAreNeverDelivered) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.Write(std::string("stale bytes")));
    CSerialPort port;
    ByteCollector collector;
    port.SetByteHandler(ByteCollector::Receive, &collector);
    ASSERT_EQ(OpenOn(port, pty), 1) << port.GetLastError();
    ASSERT_TRUE(pty.Write(std::string("fresh")));
    // Stale bytes would have come first.
    ASSERT_TRUE(collector.WaitFor(5));
    EXPECT_EQ(collector.Received(), ToBytes("fresh"));
}

TEST_F(OpenSerialPort, RandomBinaryBytesBothWaysAtOnceArriveExactlyAndInOrder) {
    port.SetByteHandler(ByteCollector::Receive, &collector);
    const Bytes inbound = RandomBytes(96 * 1024, 1);
    const Bytes outbound = RandomBytes(96 * 1024, 2);

    auto sent = std::async(std::launch::async, [&] { return port.SendBytes(outbound); });
    auto written = std::async(std::launch::async, [&] { return pty.Write(inbound); });
    const Bytes atMaster = pty.Read(outbound.size());
    ASSERT_TRUE(EndsInTime(sent));
    ASSERT_TRUE(EndsInTime(written));
    EXPECT_EQ(sent.get(), 1);
    EXPECT_TRUE(written.get());
    EXPECT_TRUE(collector.WaitFor(inbound.size()));
    EXPECT_EQ(atMaster, outbound);
    EXPECT_EQ(collector.Received(), inbound);
}

TEST_F(OpenSerialPort, EachReadReachesTheBlockHandlerAsOneBlockInOrder) {
    port.SetBlockHandler(ByteCollector::ReceiveBlock, &collector);
    const Bytes inbound = RandomBytes(96 * 1024, 4);
    ASSERT_TRUE(pty.Write(inbound));
    ASSERT_TRUE(collector.WaitFor(inbound.size()));
    EXPECT_EQ(collector.Received(), inbound);
    // A read takes what the kernel holds, a few KiB at most: far fewer
    // deliveries than bytes, none empty and none larger than one read.
    const std::vector<size_t> lengths = collector.CallLengths();
    EXPECT_LT(lengths.size(), inbound.size() / 8);
    EXPECT_EQ(std::count_if(lengths.begin(), lengths.end(),
                            [](size_t length) { return length == 0 || length > 4096; }),
              0);
}

TEST(SerialPort, EitherHandlerFormReplacesTheOther) {
    PseudoTerminal pty;
    ByteCollector bytes;
    ByteCollector blocks;
    CSerialPort port;
    port.SetByteHandler(ByteCollector::Receive, &bytes);
    port.SetBlockHandler(ByteCollector::ReceiveBlock, &blocks);
    ASSERT_EQ(OpenOn(port, pty), 1) << port.GetLastError();
    ASSERT_TRUE(pty.Write(std::string("block")));
    ASSERT_TRUE(blocks.WaitFor(5));
    port.ClosePort();
    port.SetByteHandler(ByteCollector::Receive, &bytes);
    ASSERT_EQ(OpenOn(port, pty), 1) << port.GetLastError();
    ASSERT_TRUE(pty.Write(std::string("byte")));
    ASSERT_TRUE(bytes.WaitFor(4));
    port.ClosePort();
    EXPECT_EQ(blocks.Received(), ToBytes("block"));
    EXPECT_EQ(bytes.Received(), ToBytes("byte"));
    EXPECT_EQ(bytes.CallLengths(), std::vector<size_t>(4, 1));
}

TEST(SerialPort, SendOfNothingSucceedsOnlyOnAnOpenPort) {
    PseudoTerminal pty;
    CSerialPort port;
    const uint8_t byte = 0x41;
    EXPECT_EQ(port.Send(&byte, 1), 0);
    EXPECT_EQ(port.SendBytes(ByteArray{1, 2}), 0);
    EXPECT_EQ(port.Send(nullptr, 0), 0);
    ASSERT_EQ(OpenOn(port, pty), 1) << port.GetLastError();
    EXPECT_EQ(port.Send(nullptr, 0), 1);
    EXPECT_EQ(port.SendBytes(ByteArray{}), 1);
    EXPECT_EQ(port.Send(&byte, -1), 0);
    EXPECT_EQ(port.Send(nullptr, 3), 0);
    EXPECT_EQ(port.Send(&byte, 1), 1);
    EXPECT_EQ(pty.Read(1), Bytes{0x41});
}

// Each block is larger than the pty holds, so every writer blocks half-way:
// without the write lock their bytes would mix.
TEST_F(OpenSerialPort, ConcurrentWritersNeverInterleave) {
    constexpr size_t kBlock = 48 * 1024;
    const uint8_t values[] = {0x11, 0x22, 0x33, 0x44};
    std::vector<Bytes> blocks;
    for (const uint8_t value : values) blocks.emplace_back(kBlock, value);
    std::vector<std::future<int32_t>> writers;
    for (const Bytes& block : blocks) {
        writers.push_back(
            std::async(std::launch::async, [this, &block] { return port.SendBytes(block); }));
    }
    const Bytes received = pty.Read(kBlock * blocks.size());
    for (auto& writer : writers) {
        ASSERT_TRUE(EndsInTime(writer));
        EXPECT_EQ(writer.get(), 1);
    }
    ASSERT_EQ(received.size(), kBlock * blocks.size());
    std::vector<uint8_t> runValues;
    for (size_t start = 0; start < received.size(); start += kBlock) {
        const auto end = received.begin() + static_cast<long>(start + kBlock);
        EXPECT_TRUE(std::all_of(received.begin() + static_cast<long>(start), end,
                                [&](uint8_t b) { return b == received[start]; }))
            << "bytes of two writes mixed in block at " << start;
        runValues.push_back(received[start]);
    }
    std::sort(runValues.begin(), runValues.end());
    EXPECT_EQ(runValues, Bytes(std::begin(values), std::end(values)));
}

namespace {
// Slow enough that the kernel queue stays full while the watch thread drains it.
struct SlowCounter {
    std::atomic<int> calls{0};
    static void Receive(uint8_t, void* context) {
        static_cast<SlowCounter*>(context)->calls++;
        std::this_thread::sleep_for(1ms);
    }
};
}  // namespace

namespace {
// What closing did while a sender kept the kernel queue full.
struct CloseUnderFlood {
    bool warmedUp = false;
    bool closedInTime = false;
    int deliveredAfterRequest = 0;  // handler calls from the close request to its return
    int deliveredAfterReturn = 0;   // handler calls in the 50 ms after it returned
};

// Floods the port from the master side until `calls` reaches `warmUp`, then
// closes the port while the flood goes on. The sender is joined on every path.
CloseUnderFlood CloseWhileFlooded(CSerialPort& port, PseudoTerminal& pty,
                                  const std::atomic<int>& calls, int warmUp) {
    CloseUnderFlood result;
    FloodSender sender(pty, 1024, 3);
    WaitUntil([&] { return calls >= warmUp; });
    result.warmedUp = calls.load() >= warmUp;
    const int before = calls.load();
    auto closed = std::async(std::launch::async, [&] { port.ClosePort(); });
    result.closedInTime = EndsInTime(closed);
    sender.Stop();
    const int after = calls.load();
    result.deliveredAfterRequest = after - before;
    std::this_thread::sleep_for(50ms);
    result.deliveredAfterReturn = calls.load() - after;
    return result;
}
}  // namespace

TEST(SerialPort, ClosingWhileBytesKeepArrivingEndsBetweenTwoBytes) {
    PseudoTerminal pty;
    SlowCounter counter;
    CSerialPort port;
    ASSERT_EQ(OpenOn(port, pty), 1) << port.GetLastError();
    port.SetByteHandler(SlowCounter::Receive, &counter);
    const CloseUnderFlood close = CloseWhileFlooded(port, pty, counter.calls, 50);
    ASSERT_TRUE(close.warmedUp);
    ASSERT_TRUE(close.closedInTime) << "ClosePort hung while bytes kept arriving";
    // A drain that finished its read before looking at the stop request would
    // hand on up to a few thousand more bytes, at 1 ms each.
    EXPECT_LE(close.deliveredAfterRequest, 50);
    EXPECT_EQ(close.deliveredAfterReturn, 0) << "a byte was delivered after ClosePort returned";
    EXPECT_EQ(port.m_open.GetFlag(), 0);
}

namespace {
// Takes long over each block, so that the kernel queue stays full meanwhile.
struct SlowBlockCounter {
    std::atomic<int> calls{0};
    static void Receive(const uint8_t*, int32_t, void* context) {
        static_cast<SlowBlockCounter*>(context)->calls++;
        std::this_thread::sleep_for(20ms);
    }
};
}  // namespace

TEST(SerialPort, ClosingWhileBlocksKeepArrivingEndsBetweenTwoBlocks) {
    PseudoTerminal pty;
    SlowBlockCounter counter;
    CSerialPort port;
    ASSERT_EQ(OpenOn(port, pty), 1) << port.GetLastError();
    port.SetBlockHandler(SlowBlockCounter::Receive, &counter);
    const CloseUnderFlood close = CloseWhileFlooded(port, pty, counter.calls, 5);
    ASSERT_TRUE(close.warmedUp);
    ASSERT_TRUE(close.closedInTime) << "ClosePort hung while bytes kept arriving";
    // The block under way, and one that may have started before the stop
    // request was made; never the next read.
    EXPECT_LE(close.deliveredAfterRequest, 2);
    EXPECT_EQ(close.deliveredAfterReturn, 0) << "a block was delivered after ClosePort returned";
}

TEST_F(OpenSerialPort, ClosingEndsAWriteThatIsBlocked) {
    const Bytes big(1024 * 1024, 0x5a);
    auto blocked = StartBlockedWrite(port, pty, big);
    auto closed = std::async(std::launch::async, [&] { port.ClosePort(); });
    ASSERT_TRUE(EndsInTime(closed)) << "ClosePort hung behind a blocked write";
    ASSERT_TRUE(EndsInTime(blocked));
    EXPECT_EQ(blocked.get(), 0);
    EXPECT_EQ(port.m_open.GetFlag(), 0);
}

// A device that does not read holds a write for as long as it pleases; a look
// at the port's state (modem lines, counters, the input queue) meanwhile must
// not wait for it, or a poller of that state (the RFC 2217 link on the
// headless runner's main thread) stops answering signals.
TEST_F(OpenSerialPort, LooksAtThePortDoNotWaitForABlockedWrite) {
    const Bytes big(1024 * 1024, 0x5a);
    auto blocked = StartBlockedWrite(port, pty, big);
    int modemError = -1;
    int counterError = -1;
    bool looked = false;
    ExpectReturnsWithin("looking at the modem lines and counters during a blocked write", [&] {
        looked = port.QueryPort([&](int descriptor) {
            ModemLineStates lines;
            modemError = ReadModemLines(descriptor, lines);
            LineErrorCounts counters;
            counterError = ReadErrorCounters(descriptor, counters);
        });
    });
    EXPECT_TRUE(looked);
    // A pseudo-terminal has neither; what matters is the answer, not its content.
    EXPECT_TRUE(modemError == 0 || NoModemLines(modemError)) << modemError;
    EXPECT_TRUE(counterError == 0 || NoModemLines(counterError)) << counterError;
    ExpectReturnsWithin("asking for waiting input during a blocked write",
                        [&] { static_cast<void>(port.InputWaiting()); });
    EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout) << "the write was not blocked";
    port.ClosePort();
    ASSERT_TRUE(EndsInTime(blocked));
    EXPECT_FALSE(port.QueryPort([](int) {})) << "a closed port was looked at";
}

TEST_F(OpenSerialPort, InterruptedWritesFailUntilResumed) {
    const Bytes big(1024 * 1024, 0x5a);
    auto blocked = StartBlockedWrite(port, pty, big);
    // A second writer waits for the write lock behind the first.
    auto waiting = std::async(std::launch::async, [&] {
        return port.SendBytes(ByteArray{1, 2, 3});
    });
    port.InterruptWrites();
    ASSERT_TRUE(EndsInTime(blocked));
    ASSERT_TRUE(EndsInTime(waiting));
    EXPECT_EQ(blocked.get(), 0);
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_EQ(port.Send("x", 1), 0);
    EXPECT_EQ(port.Send(nullptr, 0), 0);
    EXPECT_EQ(port.m_open.GetFlag(), 1);

    port.ResumeWrites();
    const Bytes marker = ToBytes("<after resume>");
    auto resumed = std::async(std::launch::async, [&] { return port.SendBytes(marker); });
    const Bytes tail = pty.ReadThrough(marker);
    ASSERT_TRUE(EndsInTime(resumed));
    EXPECT_EQ(resumed.get(), 1);
    ASSERT_GE(tail.size(), marker.size());
    EXPECT_TRUE(
        std::equal(marker.begin(), marker.end(), tail.end() - static_cast<long>(marker.size())));
}

TEST_F(OpenSerialPort, VanishedDeviceNeitherSpinsNorDeliversAndWritesFail) {
    port.SetByteHandler(ByteCollector::Receive, &collector);
    pty.CloseMaster();

    const auto cpuBefore = ProcessCpuTime();
    std::this_thread::sleep_for(300ms);
    // A watch thread that kept polling the hung-up port would burn the whole 300 ms.
    EXPECT_LT(ProcessCpuTime() - cpuBefore, 100ms);
    EXPECT_EQ(collector.Count(), 0u);
    auto sent = std::async(std::launch::async, [&] { return port.Send("abc", 3); });
    ASSERT_TRUE(EndsInTime(sent));
    EXPECT_EQ(sent.get(), 0);
    // Still open from the owner's point of view until it closes the port.
    EXPECT_EQ(port.m_open.GetFlag(), 1);
    auto closed = std::async(std::launch::async, [&] { port.ClosePort(); });
    ASSERT_TRUE(EndsInTime(closed));
    EXPECT_EQ(port.m_open.GetFlag(), 0);
}

TEST(SerialPort, ReopensWithNewSettingsAndTheSameHandler) {
    PseudoTerminal pty;
    ByteCollector collector;
    CSerialPort port;
    port.ClosePort();  // never opened: nothing to do
    ASSERT_EQ(OpenOn(port, pty, "9600"), 1) << port.GetLastError();
    port.SetByteHandler(ByteCollector::Receive, &collector);
    port.ClosePort();
    port.ClosePort();
    EXPECT_EQ(port.m_open.GetFlag(), 0);
    ASSERT_EQ(OpenOn(port, pty, "204800", "标记", "8", "2"), 1) << port.GetLastError();
    EXPECT_EQ(OutputRate(pty.SlaveState().value()), 204800u);
    ASSERT_TRUE(pty.Write(std::string("again")));
    ASSERT_TRUE(collector.WaitFor(5));
    EXPECT_EQ(collector.Received(), ToBytes("again"));
}

namespace {
// Sees every byte the watch thread hands on, handler or not.
class WatchedPort : public CSerialPort {
public:
    ~WatchedPort() override { ClosePort(); }
    void OnByteReceived(uint8_t byte) override {
        CSerialPort::OnByteReceived(byte);
        seen++;
    }
    std::atomic<int> seen{0};
};
}  // namespace

TEST(SerialPort, ByteWithoutHandlerIsDroppedAndTheNextOneDelivered) {
    PseudoTerminal pty;
    ByteCollector collector;
    WatchedPort port;
    ASSERT_EQ(OpenOn(port, pty), 1) << port.GetLastError();
    ASSERT_TRUE(pty.Write(std::string("a")));
    WaitUntil([&] { return port.seen >= 1; });
    ASSERT_EQ(port.seen.load(), 1);
    port.SetByteHandler(ByteCollector::Receive, &collector);
    ASSERT_TRUE(pty.Write(std::string("b")));
    ASSERT_TRUE(collector.WaitFor(1));
    EXPECT_EQ(collector.Received(), ToBytes("b"));
}

namespace {
// A system out of threads.
class ThreadlessPort : public CSerialPort {
protected:
    std::thread CreateWatchThread() override {
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
    }
};
}  // namespace

TEST(SerialPort, WatchThreadThatCannotStartFailsTheOpeningAndFreesThePort) {
    PseudoTerminal pty;
    ThreadlessPort port;
    EXPECT_EQ(OpenOn(port, pty), 0);
    EXPECT_EQ(port.m_open.GetFlag(), 0);
    EXPECT_NE(port.GetLastError().find("watch thread"), Text::npos) << port.GetLastError();
    EXPECT_NE(port.GetLastError().find("EAGAIN"), Text::npos) << port.GetLastError();
    EXPECT_EQ(port.Send("x", 1), 0);
    CSerialPort next;
    EXPECT_EQ(OpenOn(next, pty), 1) << next.GetLastError();
}

// A remote client changes the line of the open port: through the opener's
// own steps, and what it gets back is what the port really has.
TEST(SerialPort, OpenPortChangesItsLineAndReportsWhatItKept) {
    PseudoTerminal pty;
    Text reason;
    const int port = OpenSerialDevice(pty.SlavePath(), {"115200", "无", "8", "1"}, reason);
    ASSERT_GE(port, 0) << reason;
    SerialLineTexts now;
    EXPECT_TRUE(ChangeSerialLine(port, {"57600", "无", "8", "2"}, now, reason)) << reason;
    EXPECT_EQ(now.baudRate, "57600");
    EXPECT_EQ(now.stopBits, "2");
    SerialLineState seen;
    ASSERT_EQ(ReadTermios(pty.Master(), seen), 0);  // the master reads the slave's state
    EXPECT_EQ(OutputRate(seen), 57600u);

    // A pseudo-terminal keeps 8 data bits whatever it is given: the answer says so.
    EXPECT_TRUE(ChangeSerialLine(port, {"57600", "无", "7", "2"}, now, reason)) << reason;
    EXPECT_EQ(now.dataBits, "8");

    // Refused before the port is touched: it keeps what it had.
    EXPECT_FALSE(ChangeSerialLine(port, {"0", "无", "8", "1"}, now, reason));
    EXPECT_NE(reason.find("baud rate"), Text::npos) << reason;
    EXPECT_EQ(now.baudRate, "57600");
    EXPECT_EQ(now.stopBits, "2");
    CloseSerialDevice(port);
}

TEST(SerialPortControl, DevicesWithoutErrorCountersSaySoAsWithoutModemLines) {
    // A pseudo-terminal keeps no line error counts, and /dev/null is no
    // terminal at all: both refusals must read as "nothing to watch", not
    // as a failure to report.
    PseudoTerminal pty;
    for (const std::string& path : {pty.SlavePath(), std::string("/dev/null")}) {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        LineErrorCounts counters;
        const int error = ReadErrorCounters(fd, counters);
        EXPECT_TRUE(NoModemLines(error)) << path << ": " << error;
        close(fd);
    }
}
