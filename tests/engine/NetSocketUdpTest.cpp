// The UDP transport on loopback: datagram boundaries, whose datagrams reach
// the owner, where sends go, and blocks larger than one datagram.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "NetTestSupport.h"

using namespace velmaro;
using namespace velmaro::nettest;

TEST(NetSocketUdp, EachDatagramIsOneBlockOfItsSizeAndEmptyOnesDeliverNothing) {
    UdpLink link;
    ASSERT_TRUE(link.Start());
    const std::vector<size_t> sizes = {0, 1, 1000, 0, 65507};
    ByteArray expected;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const ByteArray datagram = RandomBytes(sizes[i], static_cast<uint32_t>(i + 1));
        ASSERT_TRUE(SendDatagramTo(link.target.Get(), "127.0.0.1", link.Port(), datagram));
        expected.insert(expected.end(), datagram.begin(), datagram.end());
    }
    ASSERT_TRUE(link.recorder.WaitForBytes(expected.size()));
    std::vector<size_t> blockSizes;
    for (const ByteArray& block : link.recorder.Blocks()) blockSizes.push_back(block.size());
    EXPECT_EQ(blockSizes, (std::vector<size_t>{1, 1000, 65507}));
    EXPECT_EQ(link.recorder.Joined(), expected);
}

namespace {

struct SenderCase {
    const char* name;
    const char* target;     // the transport's remote address
    const char* probeFrom;  // where the probe datagram comes from
    bool heard;
};

// Names the row in test listings.
void PrintTo(const SenderCase& row, std::ostream* out) { *out << row.name; }

class NetSocketUdpSender : public ::testing::TestWithParam<SenderCase> {};

}  // namespace

TEST_P(NetSocketUdpSender, OnlyTheTargetAddressIsHeardUnlessTheTargetIsEveryone) {
    const SenderCase& scene = GetParam();
    UdpLink link;
    ASSERT_TRUE(link.Start("127.0.0.1", scene.target));
    // The probe goes first; the marker from the target's own address (another
    // port) is heard in every case, so once it is here the probe's fate is known.
    SocketDescriptor prober = OpenUdp(scene.probeFrom);
    SocketDescriptor marker = OpenUdp("127.0.0.1");
    ASSERT_TRUE(SendDatagramTo(prober.Get(), "127.0.0.1", link.Port(), Bytes("probe")));
    ASSERT_TRUE(SendDatagramTo(marker.Get(), "127.0.0.1", link.Port(), Bytes("marker")));
    const ByteArray expected = Bytes(scene.heard ? "probemarker" : "marker");
    ASSERT_TRUE(link.recorder.WaitForBytes(expected.size()));
    EXPECT_EQ(link.recorder.Joined(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, NetSocketUdpSender,
    ::testing::Values(
        SenderCase{"TargetAddressFromAnotherPort", "127.0.0.1", "127.0.0.1", true},
        SenderCase{"OtherAddressIsDropped", "127.0.0.1", "127.0.0.2", false},
        SenderCase{"AnyTargetHearsEveryone", "0.0.0.0", "127.0.0.2", true},
        SenderCase{"BroadcastTargetHearsEveryone", "255.255.255.255", "127.0.0.2", true},
        // Loopback's /8 has this broadcast address, like a LAN's x.y.z.255.
        SenderCase{"LocalNetworkBroadcastTargetHearsEveryone", "127.255.255.255", "127.0.0.2",
                   true},
        SenderCase{"MulticastTargetHearsEveryone", "239.255.42.99", "127.0.0.2", true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(NetSocketUdp, SendsGoToTheTargetNeverToTheSender) {
    UdpLink link;
    ASSERT_TRUE(link.Start());
    SocketDescriptor sender = OpenUdp("127.0.0.1");
    ASSERT_TRUE(SendDatagramTo(sender.Get(), "127.0.0.1", link.Port(), Bytes("question")));
    ASSERT_TRUE(link.recorder.WaitForBytes(8));

    EXPECT_EQ(link.transport.SendBytes(Bytes("answer")), 1);
    EXPECT_EQ(ReceiveDatagram(link.target.Get()), Bytes("answer"));
    // Loopback hands a datagram over within sendto, so a misrouted one would be here.
    EXPECT_TRUE(NothingQueued(sender.Get()));
}

TEST(NetSocketUdp, LargeBlockLeavesAsOrderedDatagramsNoLargerThanTheLimit) {
    UdpLink link;
    link.target = OpenUdp("127.0.0.1", 4 << 20);  // room for the whole block at once
    ASSERT_TRUE(link.Start());
    const ByteArray block = RandomBytes(200000, 1);
    ASSERT_EQ(link.transport.SendBytes(block), 1);

    ByteArray joined;
    int datagrams = 0;
    while (joined.size() < block.size() && datagrams < 10) {
        const std::optional<ByteArray> datagram = ReceiveDatagram(link.target.Get());
        ASSERT_TRUE(datagram.has_value()) << "after " << joined.size() << " bytes";
        EXPECT_LE(datagram->size(), 65507u);
        joined.insert(joined.end(), datagram->begin(), datagram->end());
        ++datagrams;
    }
    EXPECT_EQ(datagrams, 4);
    EXPECT_EQ(joined, block);
}

TEST(NetSocketUdp, EmptyLocalAddressHearsEveryLocalAddress) {
    UdpLink link;
    link.target = OpenUdp("127.0.0.2");
    ASSERT_TRUE(link.Start("", "127.0.0.2"));
    ASSERT_TRUE(SendDatagramTo(link.target.Get(), "127.0.0.3", link.Port(), Bytes("to .3 ")));
    ASSERT_TRUE(SendDatagramTo(link.target.Get(), "127.0.0.1", link.Port(), Bytes("to .1")));
    ASSERT_TRUE(link.recorder.WaitForBytes(11));
    EXPECT_EQ(link.recorder.Joined(), Bytes("to .3 to .1"));
}

TEST(NetSocketUdp, ATargetWhereNothingListensNeitherFailsSendsNorStopsReceiving) {
    UdpLink link;
    ASSERT_TRUE(link.Start());
    const int32_t targetPort = BoundPort(link.target.Get());
    link.target.Close();  // the kernel now answers with ICMP port unreachable
    EXPECT_EQ(link.transport.SendBytes(Bytes("first")), 1);
    EXPECT_EQ(link.transport.SendBytes(Bytes("second")), 1);
    // The target comes back on its port and is heard again.
    SocketDescriptor target(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in endpoint{};
    MakeEndpoint("127.0.0.1", targetPort, false, &endpoint);
    ASSERT_EQ(BindSocket(target.Get(), endpoint), 0);
    ASSERT_TRUE(SendDatagramTo(target.Get(), "127.0.0.1", link.Port(), Bytes("back")));
    ASSERT_TRUE(link.recorder.WaitForBytes(4));
    EXPECT_EQ(link.recorder.Joined(), Bytes("back"));
    EXPECT_EQ(link.transport.SendBytes(Bytes("welcome")), 1);
    EXPECT_EQ(ReceiveDatagram(target.Get()), Bytes("welcome"));
}
