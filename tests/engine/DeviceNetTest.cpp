// The network device over real loopback links: what an opening refuses,
// writes and their counting, deliveries in each receiver mode, closing and
// reopening, destruction while open, and writes racing a reopening.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "NetTestSupport.h"
#include "ReturnsWithin.h"
#include "device/DeviceNet.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::ExpectReturnsWithin;

namespace {

// What a receiver was handed, from the device's receive thread.
class Calls {
public:
    // Each method holds m_lock, because the device's receive thread adds calls while the test
    // thread reads them. A byte call counts as one call.
    void AddByte(uint8_t byte) {
        std::lock_guard hold(m_lock);
        m_bytes.push_back(byte);
        ++m_count;
    }
    // A block call appends its bytes and records its length, so Lengths shows how the data was
    // split into calls.
    void AddBlock(const uint8_t* data, int32_t length) {
        std::lock_guard hold(m_lock);
        m_bytes.insert(m_bytes.end(), data, data + length);
        m_lengths.push_back(length);
        ++m_count;
    }
    // Each getter returns a copy taken under the lock, a snapshot the caller can compare without
    // racing the receive thread.
    ByteArray Bytes() {
        std::lock_guard hold(m_lock);
        return m_bytes;
    }
    std::vector<int32_t> Lengths() {
        std::lock_guard hold(m_lock);
        return m_lengths;
    }
    int Count() {
        std::lock_guard hold(m_lock);
        return m_count;
    }

private:
    // Guards all three fields below.
    std::mutex m_lock;
    ByteArray m_bytes;
    std::vector<int32_t> m_lengths;
    int m_count = 0;
};

// The context registered with these receivers must point to a Calls that outlives the device's
// deliveries.
void RecordByte(uint8_t byte, void* context) { static_cast<Calls*>(context)->AddByte(byte); }
void RecordBlock(const uint8_t* data, int32_t length, void* context) {
    static_cast<Calls*>(context)->AddBlock(data, length);
}

// Opens UDP from loopback localPort towards the port the target socket is bound to, returning
// OpenNetwork's 1 or 0. A localPort of 0 leaves the choice of port to the system.
int32_t OpenUdpTowards(CDeviceNet& device, const SocketDescriptor& target, int32_t localPort = 0) {
    return device.OpenNetwork(ProtocolUdp, "127.0.0.1", localPort, "127.0.0.1",
                              BoundPort(target.Get()));
}

// These are the values expected before any opening and after each Close.
void ExpectCountersZero(const CDeviceNet& device) {
    EXPECT_EQ(device.GetReceivedCount(), 0);
    EXPECT_EQ(device.GetReceivedBlocks(), 0);
    EXPECT_EQ(device.GetDeliveredCount(), 0);
    EXPECT_EQ(device.GetSentCount(), 0);
    EXPECT_EQ(device.GetSentWrites(), 0);
}

}  // namespace

TEST(DeviceNet, FailedOpeningsSayWhyLeaveItClosedAndWritesCountNothing) {
    CDeviceNet device;
    EXPECT_EQ(device.GetTypeName(), "TCP设备");
    EXPECT_EQ(device.CanRead(), 0);
    EXPECT_EQ(device.CanWrite(), 1);
    EXPECT_EQ(device.IsOpen(), 0);
    EXPECT_EQ(device.Close(), 1);  // never opened: nothing to stop
    ExpectCountersZero(device);

    // The opening is refused because 9 is no known protocol code, and the error text names the
    // code.
    EXPECT_EQ(device.OpenNetwork(9, "127.0.0.1", 0, "127.0.0.1", 3500), 0);
    EXPECT_EQ(device.IsOpen(), 0);
    EXPECT_NE(device.GetLastOpenError().find("unknown protocol code 9"), Text::npos);

    // A connection to the refusing port fails, and the system's ECONNREFUSED must appear in the
    // error text.
    const SocketDescriptor refusing = OpenRefusingPort();
    EXPECT_EQ(device.OpenNetwork(ProtocolTcpClient, "127.0.0.1", 0, "127.0.0.1",
                                 BoundPort(refusing.Get())),
              0);
    EXPECT_NE(device.GetLastOpenError().find("ECONNREFUSED"), Text::npos)
        << device.GetLastOpenError();
    EXPECT_EQ(device.IsOpen(), 0);
    const uint8_t data[3] = {1, 2, 3};
    // Writes on a device that failed to open return 0 and leave every counter at zero.
    EXPECT_EQ(device.Write(data, 3), 0);
    EXPECT_EQ(device.Write(Text("abc")), 0);
    ExpectCountersZero(device);
}

TEST(DeviceNet, WritesReachTheTargetAndAreCounted) {
    SocketDescriptor target = OpenUdp();
    CDeviceNet device;
    ASSERT_EQ(OpenUdpTowards(device, target), 1) << device.GetLastOpenError();
    EXPECT_EQ(device.IsOpen(), 1);
    EXPECT_EQ(device.GetLastOpenError(), "");
    const uint8_t data[3] = {'o', 'n', 'e'};
    EXPECT_EQ(device.Write(data, 3), 1);
    EXPECT_EQ(device.Write(Text("four")), 1);
    EXPECT_EQ(device.Write(ByteArray{'f', 'i', 'v', 'e', '!'}), 1);
    EXPECT_EQ(ReceiveDatagram(target.Get()), Bytes("one"));
    EXPECT_EQ(ReceiveDatagram(target.Get()), Bytes("four"));
    EXPECT_EQ(ReceiveDatagram(target.Get()), Bytes("five!"));
    // 3 + 4 + 5 bytes make 12, spread over 3 writes.
    EXPECT_EQ(device.GetSentCount(), 12);
    EXPECT_EQ(device.GetSentWrites(), 3);
    EXPECT_EQ(device.Write(data, -1), 0);  // refused before the checks count it
    // The refused write leaves the count of writes at 3.
    EXPECT_EQ(device.GetSentWrites(), 3);
}

TEST(DeviceNet, ClientWhosePeerClosedStaysOpenAndItsFailedWritesAreCounted) {
    SocketDescriptor listener = OpenListener();
    CDeviceNet device;
    // Writes while it waits to connect again.
    device.SetReconnectDelays({std::chrono::minutes(5), std::chrono::minutes(5)});
    // The reconnect delays set above keep the client disconnected for minutes once its peer goes,
    // which leaves time to test writes in that state.
    ASSERT_EQ(device.OpenNetwork(ProtocolTcpClient, "127.0.0.1", 0, "127.0.0.1",
                                 BoundPort(listener.Get())),
              1);
    // Closing the accepted end drops the device's connection.
    SocketDescriptor peer = AcceptWithin(listener.Get());
    ASSERT_TRUE(peer.IsOpen());
    peer.Close();
    const uint8_t data[3] = {1, 2, 3};
    // One-byte writes probe until one fails, showing the device has seen the drop. These probes
    // are counted too, so the baseline is taken only afterwards.
    ASSERT_TRUE(WaitUntil([&] { return device.Write(data, 1) == 0; }));

    const int32_t sent = device.GetSentCount();
    const int32_t writes = device.GetSentWrites();
    EXPECT_EQ(device.Write(data, 3), 0);
    EXPECT_EQ(device.Write(Text("four")), 0);
    EXPECT_EQ(device.Write(ByteArray(5, 0x55)), 0);
    // Failed writes still count: 3 + 4 + 5 = 12 bytes over 3 writes beyond the baseline.
    EXPECT_EQ(device.GetSentCount(), sent + 12);
    EXPECT_EQ(device.GetSentWrites(), writes + 3);
    // The device stays open while it waits to reconnect.
    EXPECT_EQ(device.IsOpen(), 1);

    EXPECT_EQ(device.Close(), 1);
    EXPECT_EQ(device.IsOpen(), 0);
    // Close brings every counter back to zero.
    ExpectCountersZero(device);
}

namespace {

// None leaves the device with no receiver, to show that receiving is counted without one.
enum class Registration { Byte, Block, BlockEx, None };

struct DeliveryCase {
    const char* name;
    Registration registration;
    std::vector<int32_t> lengths;  // of the calls
    // This is the value GetDeliveredCount should report: 10 when a receiver is registered, 0
    // without one.
    int32_t delivered;
};

void PrintTo(const DeliveryCase& row, std::ostream* out) { *out << row.name; }

class DeviceNetDelivery : public ::testing::TestWithParam<DeliveryCase> {};

}  // namespace

TEST_P(DeviceNetDelivery, ADatagramOfTenBytesReachesTheReceiverAsItsModeSays) {
    const DeliveryCase& scene = GetParam();
    SocketDescriptor target = OpenUdp();
    Calls calls;  // outlives the device's receive thread
    CDeviceNet device;
    ASSERT_EQ(OpenUdpTowards(device, target), 1);
    switch (scene.registration) {
        case Registration::Byte:
            device.SetByteReceiver(RecordByte, &calls);
            break;
        case Registration::Block:
            device.SetBlockReceiver(RecordBlock, &calls);
            break;
        case Registration::BlockEx:
            device.SetBlockReceiverEx(RecordBlock, &calls);
            break;
        case Registration::None:
            break;
    }
    const ByteArray datagram = RandomBytes(10, 1);
    // The datagram goes from the target socket to the device's local port, where the device
    // receives it.
    ASSERT_TRUE(SendDatagramTo(target.Get(), "127.0.0.1", device.GetLocalPort(), datagram));
    // The received counters grow after the deliveries, whether or not anyone listens.
    ASSERT_TRUE(WaitUntil([&] { return device.GetReceivedBlocks() == 1; }));
    EXPECT_EQ(device.GetReceivedCount(), 10);
    EXPECT_EQ(device.GetDeliveredCount(), scene.delivered);
    // A byte receiver gets one call per byte, so 10. The other modes get one call per entry in
    // lengths: one call for a block receiver, none without a receiver.
    EXPECT_EQ(
        calls.Count(),
        static_cast<int>(scene.registration == Registration::Byte ? 10 : scene.lengths.size()));
    EXPECT_EQ(calls.Lengths(), scene.lengths);
    // With no receiver nothing is recorded; otherwise the bytes match the datagram in order.
    EXPECT_EQ(calls.Bytes(), scene.delivered == 0 ? ByteArray() : datagram);
}

// Each row names its registration, the lengths its calls should have and the bytes that should be
// delivered.
INSTANTIATE_TEST_SUITE_P(
    Modes, DeviceNetDelivery,
    ::testing::Values(DeliveryCase{"ByteReceiverGetsEachByteInOrder", Registration::Byte, {}, 10},
                      DeliveryCase{"BlockReceiverGetsOneCall", Registration::Block, {10}, 10},
                      DeliveryCase{"BlockExReceiverGetsOneCall", Registration::BlockEx, {10}, 10},
                      DeliveryCase{"NoReceiverIsStillCounted", Registration::None, {}, 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(DeviceNet, CloseKeepsTheReceiverForTheNextOpening) {
    SocketDescriptor target = OpenUdp();
    Calls calls;  // outlives the device's receive thread
    CDeviceNet device;
    ASSERT_EQ(OpenUdpTowards(device, target), 1);
    device.SetBlockReceiver(RecordBlock, &calls);
    ASSERT_TRUE(SendDatagramTo(target.Get(), "127.0.0.1", device.GetLocalPort(), Bytes("one ")));
    // The first delivery must arrive before the close, so it belongs to the first opening.
    ASSERT_TRUE(WaitUntil([&] { return calls.Count() == 1; }));

    EXPECT_EQ(device.Close(), 1);
    EXPECT_EQ(device.IsOpen(), 0);
    ExpectCountersZero(device);
    // Close keeps the registered receiver, so the second opening delivers to it without
    // registering again.
    EXPECT_EQ(device.HasReceiver(), 1);

    SocketDescriptor newTarget = OpenUdp();
    ASSERT_EQ(OpenUdpTowards(device, newTarget), 1);
    ASSERT_TRUE(SendDatagramTo(newTarget.Get(), "127.0.0.1", device.GetLocalPort(), Bytes("two")));
    ASSERT_TRUE(WaitUntil([&] { return calls.Count() == 2; }));
    // Both openings deliver to the same Calls, so the bytes run on: "one " and then "two".
    EXPECT_EQ(calls.Bytes(), Bytes("one two"));
    EXPECT_EQ(device.GetDeliveredCount(), 3);  // counted afresh since the reopening
}

TEST(DeviceNet, InterruptedWritesStayInterruptedAcrossReopeningUntilResumed) {
    SocketDescriptor target = OpenUdp();
    CDeviceNet device;
    ASSERT_EQ(OpenUdpTowards(device, target), 1);
    device.InterruptWrites();
    EXPECT_EQ(device.Write(Text("lost")), 0);
    // Closing and reopening leave writes interrupted.
    device.Close();
    ASSERT_EQ(OpenUdpTowards(device, target), 1);
    EXPECT_EQ(device.Write(Text("lost too")), 0);
    device.ResumeWrites();
    EXPECT_EQ(device.Write(Text("kept")), 1);
    EXPECT_EQ(ReceiveDatagram(target.Get()), Bytes("kept"));
    // Neither refused write sent a datagram: only "kept" arrived.
    EXPECT_TRUE(NothingQueued(target.Get()));
}

// A server needs no remote address or port; it learns its peer from the connection it accepts.
TEST(DeviceNet, TcpServerNamesItsAcceptedPeerAndWritesToIt) {
    CDeviceNet device;
    ASSERT_EQ(device.OpenNetwork(ProtocolTcpServer, "127.0.0.1", 0, "", 0), 1)
        << device.GetLastOpenError();
    SocketDescriptor client = ConnectTo(device.GetLocalPort());
    const int32_t clientPort = BoundPort(client.Get());
    // The accept happens apart from this thread, so the test polls until the remote port matches
    // the client's port.
    ASSERT_TRUE(WaitUntil([&] { return device.GetRemotePort() == clientPort; }));
    EXPECT_EQ(device.GetRemoteAddress(), "127.0.0.1");
    EXPECT_EQ(device.Write(Text("hello")), 1);
    EXPECT_EQ(ReadUpTo(client.Get(), 5), Bytes("hello"));
}

namespace {

// These are globals because the receiver is registered with a null context, and they must still be
// readable once the device is gone.
std::atomic<bool> g_deviceDestroyed{false};
std::atomic<int> g_callsAfterDestruction{0};
std::atomic<int> g_callsBeforeDestruction{0};

// Each call is counted as coming before or after the destruction, by the flag as it stands at that
// moment.
void CountBlock(const uint8_t*, int32_t, void*) {
    if (g_deviceDestroyed.load()) {
        ++g_callsAfterDestruction;
    } else {
        ++g_callsBeforeDestruction;
    }
}

}  // namespace

TEST(DeviceNet, DestroyingAnOpenDeviceStopsItsLinkAndEveryDelivery) {
    SocketDescriptor target = OpenUdp();
    auto device = std::make_unique<CDeviceNet>();
    ASSERT_EQ(OpenUdpTowards(*device, target), 1);
    device->SetBlockReceiver(CountBlock, nullptr);
    const int32_t port = device->GetLocalPort();

    std::atomic<bool> done{false};
    std::thread sender([&] {
        // Datagrams keep coming until well after the destruction.
        for (int i = 0; i < 100000 && !done.load(); ++i) {
            SendDatagramTo(target.Get(), "127.0.0.1", port, Bytes("tick"));
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    // Ten deliveries show the receive thread is busy before the device is destroyed.
    EXPECT_TRUE(WaitUntil([] { return g_callsBeforeDestruction.load() >= 10; }));
    // The destruction of an open device must return within the bound, not hang on its link or on a
    // delivery.
    ExpectReturnsWithin("destruction of an open device", [&] { device.reset(); });
    // The flag is set once reset returns, so any call counted after it came from a device that no
    // longer exists.
    g_deviceDestroyed = true;
    // Datagrams keep arriving for 50 ms more, giving a stray delivery time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
    sender.join();
    EXPECT_EQ(g_callsAfterDestruction.load(), 0);
    // The link's socket is gone: its port can be bound again.
    SocketDescriptor rebound(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in endpoint{};
    MakeEndpoint("127.0.0.1", port, false, &endpoint);
    // A result of 0 means the device's old port could be bound again.
    EXPECT_EQ(BindSocket(rebound.Get(), endpoint), 0);
}

TEST(DeviceNet, WritesRacingClosingAndReopeningOnlyEverUseALiveTransport) {
    // The device keeps one local port, so the echo below always finds it.
    SocketDescriptor probe = OpenUdp();
    // A probe is bound to find a free port, then closed so the device can take that port on every
    // opening, where the echo thread sends.
    const int32_t devicePort = BoundPort(probe.Get());
    probe.Close();
    SocketDescriptor target = OpenUdp();
    Calls calls;  // outlives the device's receive thread
    CDeviceNet device;
    device.SetBlockReceiver(RecordBlock, &calls);
    ASSERT_EQ(OpenUdpTowards(device, target, devicePort), 1);

    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    std::atomic<int> echoed{0};
    std::thread writer([&] {
        const ByteArray block = RandomBytes(512, 1);
        // Bounded in time, not in count: writes fail fast while the link is
        // closed, and the writer must still be writing once it is open again.
        const auto deadline = std::chrono::steady_clock::now() + 2 * kHangBound;
        // The loop stops on done or at twice the hang bound, whichever comes first.
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            // Only writes the device accepts are counted; writes while the link is closed return
            // 0.
            if (device.Write(block) == 1) ++written;
        }
    });
    // Echoes what arrives, so deliveries run while the link is replaced.
    std::thread echo([&] {
        // Each receive waits at most 20 ms, so done is checked often.
        for (int i = 0; i < 1000000 && !done.load(); ++i) {
            if (std::optional<ByteArray> datagram = ReceiveDatagram(target.Get(), 20ms)) {
                if (SendDatagramTo(target.Get(), "127.0.0.1", devicePort, *datagram)) ++echoed;
            }
        }
    });

    int opened = 0;
    // The device is closed and reopened 100 times while the writer and the echo thread run.
    for (int round = 0; round < 100; ++round) {
        EXPECT_EQ(device.Close(), 1);
        // A failed opening replaces the transport too.
        if (round % 10 == 0) {
            // A failed opening every tenth round replaces the transport in between.
            EXPECT_EQ(device.OpenNetwork(9, "", 0, "", 0), 0);
        }
        // Each successful opening adds 1.
        opened += OpenUdpTowards(device, target, devicePort);
    }
    // At least one echoed block must be delivered across all the replacements; the threads are
    // stopped only after that wait.
    const bool delivered = WaitUntil([&] { return calls.Count() > 0; });
    done = true;
    writer.join();
    echo.join();
    EXPECT_TRUE(delivered) << written << " written, " << echoed << " echoed, "
                           << device.GetReceivedBlocks() << " received";
    // Every one of the 100 openings must succeed, even though each reuses the same local port.
    EXPECT_EQ(opened, 100) << device.GetLastOpenError();
    EXPECT_GT(written.load(), 0);
    // The last round leaves the device open.
    EXPECT_EQ(device.IsOpen(), 1);
}
