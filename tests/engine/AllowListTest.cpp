// Who may reach the serial port: the ranges as users write them, what they
// match, a refusal told once a period per address within bounded memory, and
// the transport closing a stranger's connection, or dropping its datagram,
// before anything passes either way.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "NetTestSupport.h"
#include "transport/AllowList.h"
#include "transport/RefusalLog.h"

using namespace velmaro;
using namespace velmaro::nettest;

namespace {

in_addr Address(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address;
}

// Builds a list from range texts. A text that fails to parse fails the calling test with its
// reason and is left out of the list. An empty initializer gives an empty list, which the first
// table row shows lets every address in.
AllowList ListOf(std::initializer_list<const char*> ranges) {
    AllowList list;
    for (const char* text : ranges) {
        Text reason;
        const auto range = AllowList::ParseRange(text, &reason);
        EXPECT_TRUE(range.has_value()) << text << ": " << reason;
        if (range) list.Add(*range);
    }
    return list;
}

TEST(AllowList, RangesAsWrittenAndWhatTheyLetIn) {
    struct Row {
        std::initializer_list<const char*> ranges;
        const char* address;
        bool allowed;
    };
    const Row rows[] = {
        {{}, "203.0.113.9", true},  // no list: everyone, as without the option
        {{"127.0.0.1"}, "127.0.0.1", true},
        {{"127.0.0.1"}, "127.0.0.2", false},
        {{"192.168.1.0/24"}, "192.168.1.255", true},
        {{"192.168.1.0/24"}, "192.168.2.1", false},
        {{"192.168.1.77/24"}, "192.168.1.3", true},  // host bits ignored
        {{"10.0.0.0/8", "172.16.0.0/12"}, "172.31.255.255", true},
        {{"10.0.0.0/8", "172.16.0.0/12"}, "172.32.0.1", false},
        {{"0.0.0.0/0"}, "198.51.100.1", true},
        {{"198.51.100.7/32"}, "198.51.100.7", true},
        {{"198.51.100.7/32"}, "198.51.100.6", false},
    };
    for (const Row& row : rows) {
        const AllowList list = ListOf(row.ranges);
        EXPECT_EQ(list.Allows(Address(row.address)), row.allowed)
            << row.address << " against " << row.ranges.size() << " range(s)";
    }
}

TEST(AllowList, TextsThatAreNoRangeAreRefusedWithAReason) {
    // These cover the empty text, names, short or out-of-range octets, bad or padded prefixes,
    // IPv6, and a second slash.
    for (const char* text :
         {"", "localhost", "1.2.3", "1.2.3.256", "1.2.3.4/", "1.2.3.4/33", "1.2.3.4/-1",
          "1.2.3.4/8x", "1.2.3.4/008", " 1.2.3.4", "1.2.3.4/ 8", "::1", "1.2.3.4/8/8"}) {
        Text reason;
        EXPECT_FALSE(AllowList::ParseRange(text, &reason).has_value()) << "'" << text << "'";
        // The reason must quote the refused text itself, so the user sees what they wrote.
        EXPECT_NE(reason.find(text), Text::npos) << reason;
    }
}

// An IPv4 peer address with its port in network order, like the one the transport reports for a
// connection or datagram.
sockaddr_in Source(const char* address, uint16_t port) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = htons(port);
    source.sin_addr = Address(address);
    return source;
}

TEST(RefusalLog, EachAddressIsToldOncePerPeriodAndEveryRefusalCounted) {
    RecordingNotifier notes;
    RefusalLog log(std::chrono::seconds(60));
    const Deadline start = std::chrono::steady_clock::now();
    // Five refusals from one address on different ports at the same instant are all counted but
    // told once. With the other address this makes 6 counted and 2 told.
    for (int i = 0; i < 5; ++i) {
        log.Refused("TCP server", "a connection", Source("192.0.2.7", 40000 + i), start,
                    RefusalLog::kNotAllowed);
    }
    log.Refused("TCP server", "a connection", Source("192.0.2.8", 1), start,
                RefusalLog::kNotAllowed);
    EXPECT_EQ(log.Count(), 6u);
    ASSERT_EQ(notes.Diagnostics().size(), 2u);
    EXPECT_NE(notes.Diagnostics()[0].find("refused a connection from 192.0.2.7:40000"), Text::npos)
        << notes.Diagnostics()[0];
    // 61 s is past the 60 s period, so the same address is told again: 3 lines.
    log.Refused("TCP server", "a connection", Source("192.0.2.7", 2),
                start + std::chrono::seconds(61), RefusalLog::kNotAllowed);
    EXPECT_EQ(notes.Diagnostics().size(), 3u);

    // Forged sources by the thousand: counted, told within bounded memory.
    const Deadline later = start + std::chrono::seconds(62);
    // Here kMostRemembered + 10 distinct addresses go upward from 10.0.0.0. Every one is counted,
    // but at most kMostRemembered more lines may appear.
    for (uint32_t i = 0; i < RefusalLog::kMostRemembered + 10; ++i) {
        in_addr address{htonl(0x0A000000u + i)};
        sockaddr_in source = Source("0.0.0.0", 9);
        source.sin_addr = address;
        log.Refused("UDP", "a datagram", source, later, RefusalLog::kNotAllowed);
    }
    // The 7 is the 6 earlier refusals plus the one at 61 s.
    EXPECT_EQ(log.Count(), 7u + RefusalLog::kMostRemembered + 10);
    EXPECT_LE(notes.Diagnostics().size(), 3u + RefusalLog::kMostRemembered);
}

struct ServerRow {
    const char* name;
    ClientLimits limits;
};

class AllowListServer : public ::testing::TestWithParam<ServerRow> {};

// A connection from 127.0.0.2 when only 127.0.0.1 may come: closed at once,
// none of its bytes delivered and none of the stream sent to it; the allowed
// client works as before.
TEST_P(AllowListServer, AStrangersConnectionIsClosedWithNothingEitherWay) {
    RecordingNotifier notes;
    BlockRecorder recorder;
    CNetSocket transport;
    transport.m_owner = &recorder;
    transport.SetProtocol(ProtocolTcpServer);
    transport.SetLocalEndpoint("0.0.0.0", 0);
    transport.SetClientLimits(GetParam().limits);
    transport.SetAllowList(ListOf({"127.0.0.1"}));
    // The allow list is set before Start, so the very first accept is already checked against it.
    ASSERT_EQ(transport.Start(), 1) << transport.GetLastError();

    std::vector<int32_t> ports = {transport.GetLocalPort()};
    // A monitor port is tried too when the limits ask for one, so a stranger is refused there as
    // well.
    if (GetParam().limits.monitorPort >= 0) ports.push_back(transport.GetMonitorPort());
    for (const int32_t port : ports) {
        SocketDescriptor stranger = ConnectFrom("127.0.0.2", "127.0.0.1", port);
        ASSERT_TRUE(stranger.IsOpen());
        SendAll(stranger.Get(), Bytes("let me in"));
        // Closed by the server: the end of the stream, with nothing before it.
        EXPECT_TRUE(ReadUpTo(stranger.Get(), 64).empty());
    }
    // Refusals are counted on the transport's side, so the test waits until there is exactly one
    // per port tried.
    ASSERT_TRUE(WaitUntil([&] { return transport.GetRefusedCount() == ports.size(); }));

    SocketDescriptor friendly = ConnectTo(transport.GetLocalPort());
    ASSERT_TRUE(friendly.IsOpen());
    ASSERT_TRUE(SendAll(friendly.Get(), Bytes("hello")));
    ASSERT_TRUE(recorder.WaitForBytes(5));
    EXPECT_EQ(recorder.Joined(), Bytes("hello"));
    // The allowed client still gets the stream, and no refusal is added for it.
    EXPECT_EQ(transport.SendBytes(Bytes("answer")), 1);
    EXPECT_EQ(ReadUpTo(friendly.Get(), 6), Bytes("answer"));
    EXPECT_EQ(transport.GetRefusedCount(), ports.size());
    const auto lines = notes.Diagnostics();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const Text& line) {
        return line.find("refused a connection from 127.0.0.2:") != Text::npos;
    }));
}

INSTANTIATE_TEST_SUITE_P(Servers, AllowListServer,
                         ::testing::Values(ServerRow{"OneClient", {}},
                                           ServerRow{"SeveralAndAMonitor", {2, WhenFull::Wait, 0}}),
                         [](const ::testing::TestParamInfo<ServerRow>& row) {
                             return std::string(row.param.name);
                         });

// UDP with a target that names no single peer (any sender is heard): the
// allow list still drops a stranger's datagram.
TEST(AllowListUdp, AStrangersDatagramIsDroppedAndCounted) {
    UdpLink link;
    link.transport.SetAllowList(ListOf({"127.0.0.1"}));
    ASSERT_TRUE(link.Start("0.0.0.0", "0.0.0.0"));
    SocketDescriptor stranger = OpenUdp("127.0.0.2");
    ASSERT_TRUE(SendDatagramTo(stranger.Get(), "127.0.0.1", link.Port(), Bytes("stranger")));
    SocketDescriptor friendly = OpenUdp("127.0.0.1");
    ASSERT_TRUE(SendDatagramTo(friendly.Get(), "127.0.0.1", link.Port(), Bytes("friend")));
    ASSERT_TRUE(link.recorder.WaitForBytes(6));
    ASSERT_TRUE(WaitUntil([&] { return link.transport.GetRefusedCount() == 1; }));
    // The stranger's datagram was sent first. Since the recorder holds only "friend", its 8 bytes
    // were dropped, not queued.
    EXPECT_EQ(link.recorder.Joined(), Bytes("friend"));
}

}  // namespace
