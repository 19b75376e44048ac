/*
 * Tests the serial device against a pseudo-terminal, whose slave end stands in as the port and
 * whose master end sends bytes to it and reads back what the device wrote. Each test opens a
 * device with settings built by Settings, registers a receiver, and checks the device's counters,
 * status text and termios line state. The port's reader thread calls the receiver, so the tests
 * wait with WaitUntil, collector waits or futures bounded by kHangBound instead of reading results
 * at once. Later tests check that clearing the receiver, closing and destroying all wait for a
 * delivery in progress and deliver nothing after they return.
 */
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "FloodSender.h"
#include "PseudoTerminal.h"
#include "RecordingNotifier.h"
#include "TestBytes.h"
#include "device/DeviceSerial.h"
#include "support/Notifier.h"
#include "support/Tick.h"

using namespace velmaro;
using namespace velmaro::test;
using namespace std::chrono_literals;

namespace {

// A path that does not exist, so opening it fails with ENOENT and the error text can be searched
// for it.
constexpr char kMissingPort[] = "/dev/velmaro-no-such-port";

// Builds a settings record from a port path and the four line fields as texts, in the order baud,
// parity, data bits, stop bits. The defaults give 115200 with the first parity text, 8 data bits
// and 1 stop bit.
SerialSettingsRecord Settings(const std::string& port, const char* baud = "115200",
                              const char* parity = "无", const char* data = "8",
                              const char* stop = "1") {
    return {port, {baud, parity, data, stop}};
}

// A device open on a pseudo-terminal at 115200 8N1; the collector outlives it.
class OpenDeviceSerial : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed open stops the fixture and prints the device's own error text.
        ASSERT_EQ(device.Open(Settings(pty.SlavePath()), 0), 1) << device.GetLastOpenError();
    }

    PseudoTerminal pty;
    ByteCollector collector;
    // Declared last so it is destroyed first, before the collector its reader thread may still be
    // calling into.
    CDeviceSerial device;
};

}  // namespace

TEST(DeviceSerial, SettingsNameTheDeviceAndAreHandedToThePortInOrder) {
    PseudoTerminal pty;
    CDeviceSerial device;
    EXPECT_EQ(device.GetTypeName(), "串口设备");
    EXPECT_EQ(device.GetName(), "");
    // The sum is 3 when open, close and write each report 1; reading is not offered, so CanRead
    // reports 0.
    EXPECT_EQ(device.CanOpen() + device.CanClose() + device.CanWrite(), 3);
    EXPECT_EQ(device.CanRead(), 0);

    // Setting the port only names the device after it; the device stays closed.
    EXPECT_EQ(device.SetPortSettings(Settings("COM3", "9600", "偶校验", "7", "2"), 0), 1);
    EXPECT_EQ(device.GetName(), "COM3");
    EXPECT_EQ(device.GetDescription(), "无");
    EXPECT_EQ(device.IsOpen(), 0);

    // Checks an uncommon rate, two stop bits and the fourth parity text, all read back from the
    // slave's termios state.
    ASSERT_EQ(device.Open(Settings(pty.SlavePath(), "204800", "标记", "8", "2"), 0), 1)
        << device.GetLastOpenError();
    EXPECT_EQ(device.IsOpen(), 1);
    EXPECT_EQ(device.GetName(), pty.SlavePath());
    std::optional<SerialLineState> state = pty.SlaveState();
    ASSERT_TRUE(state);
    EXPECT_EQ(OutputRate(*state), 204800u);
    EXPECT_NE(state->controlFlags & CSTOPB, 0u);
    // CMSPAR together with PARODD is termios's sticky-one parity, the flags this parity text maps
    // to.
    EXPECT_EQ(state->controlFlags & (CMSPAR | PARODD), static_cast<uint32_t>(CMSPAR | PARODD));

    // Opening an open device again keeps the settings it was opened with.
    device.SetPortSettings(Settings(pty.SlavePath(), "9600", "无", "8", "1"), 0);
    // Open(0) on a device already open returns 1 but does not apply the 9600 8N1 settings stored
    // just before it, so the line keeps 204800 and two stop bits.
    EXPECT_EQ(device.Open(0), 1);
    state = pty.SlaveState();
    ASSERT_TRUE(state);
    EXPECT_EQ(OutputRate(*state), 204800u);
    EXPECT_NE(state->controlFlags & CSTOPB, 0u);
}

TEST(DeviceSerial, MissingPortFailsTheOpeningAndWritesCountNothing) {
    RecordingNotifier notifier;
    CDeviceSerial device;
    // With the report flag 0, the failed open leaves its text in GetLastOpenError and sends
    // nothing to the notifier.
    EXPECT_EQ(device.Open(Settings(kMissingPort), 0), 0);
    EXPECT_EQ(device.IsOpen(), 0);
    EXPECT_NE(device.GetLastOpenError().find(kMissingPort), Text::npos);
    EXPECT_NE(device.GetLastOpenError().find("ENOENT"), Text::npos) << device.GetLastOpenError();
    // Each of the three Write overloads returns 0 on a closed device, and none of them adds to the
    // sent count.
    EXPECT_EQ(device.Write("abcde", 5), 0);
    EXPECT_EQ(device.Write(Text("abcde")), 0);
    EXPECT_EQ(device.Write(ByteArray{1, 2, 3}), 0);
    EXPECT_EQ(device.GetSentCount(), 0);
    EXPECT_TRUE(notifier.Diagnostics().empty());
    EXPECT_TRUE(notifier.Messages().empty());
}

TEST(DeviceSerial, ReportFlagSendsTheOpenErrorTextAsADiagnostic) {
    RecordingNotifier notifier;
    CDeviceSerial device;
    // With the report flag 1 the same failure goes out as exactly one diagnostic and never as a
    // message.
    EXPECT_EQ(device.Open(Settings(kMissingPort, "9600", "无", "8", "1"), 1), 0);
    const std::vector<Text> diagnostics = notifier.Diagnostics();
    ASSERT_EQ(diagnostics.size(), 1u);
    // The diagnostic carries the type name in brackets, the port in braces, then the full settings
    // the open tried.
    EXPECT_EQ(diagnostics[0],
              "[串口设备] {/dev/velmaro-no-such-port} 串口打开错误[端口:/dev/velmaro-no-such-port "
              "波特率:9600 奇偶校验:无 数据位:8 停止位:1]");
    EXPECT_TRUE(notifier.Messages().empty()) << "an open error is never a message box";
}

TEST_F(OpenDeviceSerial, BytesAreCountedAndDeliveredOnePerCallWithTheContext) {
    // No receiver: counted, not delivered.
    ASSERT_TRUE(pty.Write(std::string("x")));
    // The byte that arrives before any receiver is registered is counted as received only.
    EXPECT_TRUE(WaitUntil([&] { return device.GetReceivedCount() >= 1; }));
    EXPECT_EQ(device.GetReceivedCount(), 1);
    EXPECT_EQ(device.GetDeliveredCount(), 0);

    device.SetByteReceiver(ByteCollector::Receive, &collector);
    const Bytes burst = RandomBytes(8192, 7);
    ASSERT_TRUE(pty.Write(burst));
    ASSERT_TRUE(collector.WaitFor(burst.size()));
    EXPECT_EQ(collector.Received(), burst);
    // Received includes the earlier byte: 1 + 8192 = 8193, while delivered is just the 8192 from
    // the burst.
    EXPECT_EQ(device.GetReceivedCount(), 1 + static_cast<int32_t>(burst.size()));
    EXPECT_EQ(device.GetDeliveredCount(), static_cast<int32_t>(burst.size()));
}

namespace {
// Selects which of the three registration calls the parameterised test makes.
enum class Registration { Byte, Block, BlockEx };
struct DeliveryCase {
    const char* name;
    Registration registration;
};
void PrintTo(const DeliveryCase& row, std::ostream* out) { *out << row.name; }

class DeviceSerialDelivery : public ::testing::TestWithParam<DeliveryCase> {};
}  // namespace

// Sends 64 KiB through each form of receiver and checks the bytes arrive intact and in order.
TEST_P(DeviceSerialDelivery, EachReadReachesTheReceiverInTheFormItRegistered) {
    PseudoTerminal pty;
    ByteCollector collector;
    CDeviceSerial device;
    ASSERT_EQ(device.Open(Settings(pty.SlavePath()), 0), 1) << device.GetLastOpenError();
    switch (GetParam().registration) {
        case Registration::Byte:
            device.SetByteReceiver(ByteCollector::Receive, &collector);
            break;
        case Registration::Block:
            device.SetBlockReceiver(ByteCollector::ReceiveBlock, &collector);
            break;
        case Registration::BlockEx:
            device.SetBlockReceiverEx(ByteCollector::ReceiveBlock, &collector);
            break;
    }
    const Bytes burst = RandomBytes(64 * 1024, 5);
    ASSERT_TRUE(pty.Write(burst));
    ASSERT_TRUE(collector.WaitFor(burst.size()));
    EXPECT_EQ(collector.Received(), burst);
    EXPECT_EQ(device.GetReceivedCount(), static_cast<int32_t>(burst.size()));
    EXPECT_EQ(device.GetDeliveredCount(), static_cast<int32_t>(burst.size()));
    const std::vector<size_t> lengths = collector.CallLengths();
    if (GetParam().registration == Registration::Byte) {
        // A byte receiver is called once per byte, so 65536 calls of length 1.
        EXPECT_EQ(lengths, std::vector<size_t>(burst.size(), 1));
    } else {
        // One call per read, a few KiB at most.
        EXPECT_LT(lengths.size(), burst.size() / 8);
        // Block receivers get one call per read: fewer than 65536 / 8 = 8192 calls, none longer
        // than 4096 bytes.
        EXPECT_LE(*std::max_element(lengths.begin(), lengths.end()), 4096u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DeviceSerialDelivery,
                         ::testing::Values(DeliveryCase{"ByteReceiver", Registration::Byte},
                                           DeliveryCase{"BlockReceiver", Registration::Block},
                                           DeliveryCase{"BlockExReceiver", Registration::BlockEx}),
                         [](const auto& row) { return std::string(row.param.name); });

// The first three writes send 5 + 3 + 2 = 10 bytes, which the master end reads back in order.
TEST_F(OpenDeviceSerial, WritesReturnWhatThePortDidAndCountWhatPassedTheChecks) {
    EXPECT_EQ(device.Write("abcde", 5), 1);
    EXPECT_EQ(device.Write(Text("fgh")), 1);
    EXPECT_EQ(device.Write(ByteArray{'i', 'j'}), 1);
    EXPECT_EQ(pty.Read(10), Bytes({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}));
    EXPECT_EQ(device.GetSentCount(), 10);

    // A write the port fails is reported as failed, and still counted.
    device.InterruptWrites();
    // While writes are interrupted each overload returns 0, yet the 10 bytes still pass the checks
    // and are counted, bringing the total to 20.
    EXPECT_EQ(device.Write("abcde", 5), 0);
    EXPECT_EQ(device.Write(Text("fgh")), 0);
    EXPECT_EQ(device.Write(ByteArray{'i', 'j'}), 0);
    EXPECT_EQ(device.GetSentCount(), 20);
    device.ResumeWrites();
    EXPECT_EQ(device.Write("k", 1), 1);
    EXPECT_EQ(pty.Read(1), Bytes{'k'});

    // Bad arguments are no write at all.
    EXPECT_EQ(device.Write("abc", -3), 0);
    EXPECT_EQ(device.Write(nullptr, 3), 0);
    // A negative length and a null buffer return 0 without counting, so the total is 20 + 1 for
    // "k".
    EXPECT_EQ(device.GetSentCount(), 21);
}

TEST(DeviceSerial, CloseReturnsOneZeroesStatisticsAndKeepsTheReceiver) {
    CDeviceSerial never;
    // Closing a device never opened still returns 1, with or without settings.
    EXPECT_EQ(never.Close(0), 1);
    EXPECT_EQ(never.Close(Settings("COM1"), 0), 1);

    PseudoTerminal pty;
    ByteCollector collector;
    CDeviceSerial device;
    ASSERT_EQ(device.Open(Settings(pty.SlavePath()), 0), 1) << device.GetLastOpenError();
    device.SetByteReceiver(ByteCollector::Receive, &collector);
    ASSERT_TRUE(pty.Write(std::string("ab")));
    ASSERT_TRUE(collector.WaitFor(2));
    EXPECT_EQ(device.Write("cd", 2), 1);
    EXPECT_EQ(device.Close(0), 1);
    EXPECT_EQ(device.IsOpen(), 0);
    // Close zeroes all three counters and a later write fails.
    EXPECT_EQ(device.GetReceivedCount(), 0);
    EXPECT_EQ(device.GetDeliveredCount(), 0);
    EXPECT_EQ(device.GetSentCount(), 0);
    EXPECT_EQ(device.Write("cd", 2), 0);

    // Open(0) reopens with the settings remembered from the first open, and the receiver set
    // before Close still gets the next byte, so the collector holds a, b then e.
    ASSERT_EQ(device.Open(0), 1) << device.GetLastOpenError();
    ASSERT_TRUE(pty.Write(std::string("e")));
    ASSERT_TRUE(collector.WaitFor(3));
    EXPECT_EQ(collector.Received(), Bytes({'a', 'b', 'e'}));
}

TEST_F(OpenDeviceSerial, StatusRowAndReceiveRate) {
    DeviceStatusRow row;
    // Fills every column with a marker so the test can see which ones GetStatus leaves untouched:
    // column 6 keeps it.
    row.fill("keep");
    const uint32_t beforeFirst = GetTickCount();
    device.GetStatus(row);
    const uint32_t afterFirst = GetTickCount();
    EXPECT_EQ(row, (DeviceStatusRow{"串口设备", pty.SlavePath(), "无", "是", "是", "", "keep",
                                    "未连接", "未测定"}));
    // Before any traffic the rate is the not-measured text.
    EXPECT_EQ(device.GetReceiveRate(), "未测定");

    device.SetByteReceiver(ByteCollector::Receive, &collector);
    ASSERT_TRUE(pty.Write(RandomBytes(3000, 9)));
    ASSERT_TRUE(collector.WaitFor(3000));
    // Leaves a gap between the two status samples, so the interval the rate is measured over is
    // not zero.
    std::this_thread::sleep_for(20ms);
    const uint32_t beforeSecond = GetTickCount();
    device.GetStatus(row);
    const uint32_t afterSecond = GetTickCount();
    EXPECT_EQ(row[6], "keep");
    EXPECT_EQ(row[7], "已连接");
    // The row's last column still shows the not-measured text even though GetReceiveRate then
    // reports a number.
    EXPECT_EQ(row[8], "未测定");

    // 3000 bytes over the interval between the two samples, which lies
    // between these bounds (a tick is read to the millisecond).
    const Text rate = device.GetReceiveRate();
    ASSERT_NE(rate.find('.'), Text::npos) << rate;
    // Exactly three digits follow the decimal point.
    EXPECT_EQ(rate.size() - rate.find('.'), 4u) << rate;
    // The samples are at least beforeSecond - afterFirst - 1 ms apart and at most afterSecond -
    // beforeFirst + 1 ms; for 21 and 23 ms the rate must lie between 3000000 / 24 = 125000 and
    // 3000000 / 20 = 150000 bytes per second.
    const double shortest = std::max(1.0, static_cast<double>(beforeSecond - afterFirst) - 1);
    const double longest = static_cast<double>(afterSecond - beforeFirst) + 1;
    const double value = std::strtod(rate.c_str(), nullptr);
    EXPECT_GE(value, 3000 * 1000.0 / longest - 0.001) << rate;
    EXPECT_LE(value, 3000 * 1000.0 / shortest + 0.001) << rate;
}

namespace {
// A byte receiver that holds the port's reader thread inside the delivery until release is set.
struct BlockingReceiver {
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    static void Receive(uint8_t, void* context) {
        auto* self = static_cast<BlockingReceiver*>(context);
        self->calls++;
        self->entered = true;
        WaitUntil([&] { return self->release.load(); });
    }
};
}  // namespace

TEST(DeviceSerial, ClearReceiverWaitsForADeliveryUnderWay) {
    PseudoTerminal pty;
    BlockingReceiver receiver;
    CDeviceSerial device;
    ASSERT_EQ(device.Open(Settings(pty.SlavePath()), 0), 1) << device.GetLastOpenError();
    device.SetByteReceiver(BlockingReceiver::Receive, &receiver);
    ASSERT_TRUE(pty.Write(std::string("a")));
    WaitUntil([&] { return receiver.entered.load(); });
    ASSERT_TRUE(receiver.entered.load());

    // ClearReceiver runs on another thread so the test can see it still blocked after 50 ms while
    // the receiver waits.
    auto cleared = std::async(std::launch::async, [&] { device.ClearReceiver(); });
    EXPECT_EQ(cleared.wait_for(50ms), std::future_status::timeout)
        << "ClearReceiver returned while the receiver ran";
    receiver.release = true;
    ASSERT_EQ(cleared.wait_for(kHangBound), std::future_status::ready);

    ASSERT_TRUE(pty.Write(std::string("b")));
    EXPECT_TRUE(WaitUntil([&] { return device.GetReceivedCount() >= 2; }));
    // Byte b is received after the clear but not delivered: 2 received, 1 call, 1 delivered.
    EXPECT_EQ(device.GetReceivedCount(), 2);
    EXPECT_EQ(receiver.calls.load(), 1);
    EXPECT_EQ(device.GetDeliveredCount(), 1);
}

namespace {
struct CountingReceiver {
    std::atomic<int> calls{0};
    static void Receive(uint8_t, void* context) {
        static_cast<CountingReceiver*>(context)->calls++;
    }
};
}  // namespace

TEST(DeviceSerial, DestroyedWhileBytesFlowDeliversNothingAfterwards) {
    PseudoTerminal pty;
    CountingReceiver receiver;
    auto device = std::make_unique<CDeviceSerial>();
    ASSERT_EQ(device->Open(Settings(pty.SlavePath()), 0), 1) << device->GetLastOpenError();
    device->SetByteReceiver(CountingReceiver::Receive, &receiver);
    // Keeps bytes flowing to the device until Stop, so destruction happens while reads are under
    // way.
    FloodSender sender(pty, 4096, 11);
    WaitUntil([&] { return receiver.calls >= 1000; });
    // The results are recorded first and checked only after sender.Stop, so the flood is stopped
    // before any assertion can end the test.
    const bool flowing = receiver.calls >= 1000;

    // Destroys the device on another thread so that a hang is bounded by kHangBound and does not
    // block the test.
    auto destroyed = std::async(std::launch::async, [&] { device.reset(); });
    const bool destroyedInTime = destroyed.wait_for(kHangBound) == std::future_status::ready;
    const int after = receiver.calls.load();
    std::this_thread::sleep_for(50ms);
    sender.Stop();
    EXPECT_TRUE(flowing);
    ASSERT_TRUE(destroyedInTime);
    // Waits 50 ms after the destructor returns; the call count must not have moved in that time.
    EXPECT_EQ(receiver.calls.load(), after) << "a byte was delivered after destruction";
}

namespace {
// Slow enough that the kernel queue stays full while a read's bytes go by.
struct SlowByteReceiver {
    std::atomic<int> calls{0};
    // Each delivery takes about 1 ms, so a 4096-byte read would hold the receiver for seconds if
    // Close waited for all of it.
    static void Receive(uint8_t, void* context) {
        static_cast<SlowByteReceiver*>(context)->calls++;
        std::this_thread::sleep_for(1ms);
    }
};
}  // namespace

// A read reaches a byte receiver one byte per delivery: closing must not wait
// for the rest of the read (a few thousand bytes at 1 ms each).
TEST(DeviceSerial, ClosingWhileAByteReceiverWorksThroughAReadEndsBetweenTwoBytes) {
    PseudoTerminal pty;
    SlowByteReceiver receiver;
    CDeviceSerial device;
    ASSERT_EQ(device.Open(Settings(pty.SlavePath()), 0), 1) << device.GetLastOpenError();
    device.SetByteReceiver(SlowByteReceiver::Receive, &receiver);
    FloodSender sender(pty, 4096, 13);
    WaitUntil([&] { return receiver.calls >= 50; });
    ASSERT_GE(receiver.calls.load(), 50);

    const int before = receiver.calls.load();
    // Close runs on another thread, bounded by kHangBound, while the flood goes on.
    auto closed = std::async(std::launch::async, [&] { device.Close(0); });
    const bool closedInTime = closed.wait_for(kHangBound) == std::future_status::ready;
    sender.Stop();
    ASSERT_TRUE(closedInTime) << "Close hung while bytes kept arriving";
    // At most 50 more bytes are delivered once Close has started, so it stopped partway through
    // the read.
    EXPECT_LE(receiver.calls.load() - before, 50);
    const int after = receiver.calls.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(receiver.calls.load(), after) << "a byte was delivered after Close returned";
}
