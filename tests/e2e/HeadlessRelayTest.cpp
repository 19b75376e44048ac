// velmaro-headless as a real process between a pseudo-terminal and loopback
// sockets: random bytes both ways arrive exactly and in order, the captures
// hold exactly their streams, and bad starts fail with a clear line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "HeadlessProcess.h"
#include "NetTestSupport.h"
#include "PacedLine.h"
#include "PseudoTerminal.h"
#include "ReadOnlyFolder.h"
#include "TempFolder.h"
#include "TestBytes.h"
#include "support/LocalAddress.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::HeadlessProcess;
using velmaro::test::PseudoTerminal;
using velmaro::test::RandomBytes;
using velmaro::test::ReadOnlyFolder;
using velmaro::test::ReadWholeFile;
using velmaro::test::TempFolder;

namespace {

// Each relay case moves ten million bytes per non-empty direction, which is at least 153 master
// writes of up to 64 KiB, or 2442 UDP datagrams of kDatagram bytes with a shorter last one.
constexpr size_t kRelayBytes = 10 * 1000 * 1000;
// Size of each datagram the test peer sends to the relay in the UDP cases; Pump also caps each UDP
// sendto at this size.
constexpr size_t kDatagram = 4096;
// UDP has no flow control: keep what is on its way small enough that no
// socket buffer on the path overflows.
constexpr size_t kUdpWindowToSerial = 64 * 1024;
// 2 MiB (2,097,152 bytes) may be in flight from serial to network, which stays well under the 8
// MiB receive buffer the UDP test asks for on the peer; the other direction allows 65,536 bytes,
// which is 16 datagrams of 4096.
constexpr size_t kUdpWindowToNetwork = 2 * 1024 * 1024;

// Picks which payload is non-empty; an empty one counts as already delivered in Pump's loop
// condition, and its captures must then be empty.
enum class Direction { ToNetwork, ToSerial, Both };

// One row of the relay table; `name` becomes the test name suffix and the printed parameter, and
// `protocol` is compared with ProtocolUdp and ProtocolTcpClient to choose how the peer side is set
// up.
struct RelayCase {
    const char* name;
    int32_t protocol;
    Direction direction;
};

// Adds O_NONBLOCK to the flags already set, so a read, recv or send issued after poll cannot hang
// the test.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Moves `toNetwork` into the master and `toSerial` into the socket at once,
// reading both ends, until everything arrived or nothing moved for 20 s.
struct Transfer {
    // Bytes received on the peer socket, which the relay took from the serial side.
    ByteArray atNetwork;
    // Bytes read back from the pseudo-terminal master, which the relay took from the network.
    ByteArray atSerial;
};
// Each pass polls both descriptors for up to 50 ms, writes up to 64 KiB into the master and one
// datagram or 64 KiB into the socket, and reads whatever each end has. It returns short after a
// stall, and the caller's size checks then fail.
Transfer Pump(int master, int socket, bool udp, int32_t relayPort, const ByteArray& toNetwork,
              const ByteArray& toSerial) {
    Transfer got;
    size_t sentToNetwork = 0, sentToSerial = 0;
    // One 256 KiB buffer serves reads from both ends; each read is appended to its own stream
    // before the next one reuses it.
    std::vector<uint8_t> chunk(1 << 18);
    // Used only by the UDP sendto; in the TCP client case relayPort stays 0 and this address is
    // never used.
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(static_cast<uint16_t>(relayPort));
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Reset whenever any byte moves either way, so a slow but steady relay never trips the 20 s
    // limit.
    auto lastProgress = std::chrono::steady_clock::now();
    while (got.atNetwork.size() < toNetwork.size() || got.atSerial.size() < toSerial.size()) {
        // In UDP, sent minus received is what is still in flight: after writing 2,100,000 bytes
        // with 50,000 received, 2,050,000 is under 2,097,152, so one more write is allowed.
        const bool masterMayWrite =
            sentToNetwork < toNetwork.size() &&
            (!udp || sentToNetwork - got.atNetwork.size() < kUdpWindowToNetwork);
        // The same window rule toward the serial side, with 64 KiB in flight at most, which is 16
        // full datagrams.
        const bool socketMayWrite =
            sentToSerial < toSerial.size() &&
            (!udp || sentToSerial - got.atSerial.size() < kUdpWindowToSerial);
        // POLLIN is always asked for, while POLLOUT is asked for only while writing is allowed, so
        // a writable side held back by its window does not make poll return at once on every pass.
        pollfd fds[2] = {{master, static_cast<short>(POLLIN | (masterMayWrite ? POLLOUT : 0)), 0},
                         {socket, static_cast<short>(POLLIN | (socketMayWrite ? POLLOUT : 0)), 0}};
        // The return value is not needed: on timeout every revents is zero and the loop simply
        // reaches the stall check. The 50 ms bound keeps that check running even when nothing is
        // ready.
        poll(fds, 2, 50);
        bool moved = false;
        // A partial write advances only by what was accepted; a refused write returns -1 and
        // counts nothing.
        if (masterMayWrite && (fds[0].revents & POLLOUT)) {
            const size_t size = std::min<size_t>(65536, toNetwork.size() - sentToNetwork);
            const ssize_t written = write(master, toNetwork.data() + sentToNetwork, size);
            if (written > 0) sentToNetwork += static_cast<size_t>(written), moved = true;
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t count = read(master, chunk.data(), chunk.size());
            if (count > 0)
                got.atSerial.insert(got.atSerial.end(), chunk.begin(), chunk.begin() + count),
                    moved = true;
        }
        // UDP sends are cut to kDatagram so each sendto is one datagram. TCP uses MSG_NOSIGNAL, so
        // a peer that has closed gives an error instead of a SIGPIPE that would end the test
        // binary.
        if (socketMayWrite && (fds[1].revents & POLLOUT)) {
            const size_t size =
                std::min<size_t>(udp ? kDatagram : 65536, toSerial.size() - sentToSerial);
            const ssize_t written =
                udp ? sendto(socket, toSerial.data() + sentToSerial, size, 0,
                             reinterpret_cast<const sockaddr*>(&relay), sizeof relay)
                    : send(socket, toSerial.data() + sentToSerial, size, MSG_NOSIGNAL);
            if (written > 0) sentToSerial += static_cast<size_t>(written), moved = true;
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t count = recv(socket, chunk.data(), chunk.size(), 0);
            if (count > 0)
                got.atNetwork.insert(got.atNetwork.end(), chunk.begin(), chunk.begin() + count),
                    moved = true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (moved) lastProgress = now;
        // Twenty seconds with no byte moving in either direction ends the loop.
        if (now - lastProgress > std::chrono::seconds(20)) break;
    }
    return got;
}

// gtest prints the parameter through this, showing the row name instead of the struct's raw bytes.
void PrintTo(const RelayCase& row, std::ostream* out) { *out << row.name; }
class HeadlessRelay : public testing::TestWithParam<RelayCase> {};

}  // namespace

// The relay runs with all four captures on. The peer is set up for the protocol, and the transfer
// waits until the relay reports it is relaying. Both streams must then arrive byte-exact, SIGTERM
// must give exit 0, each capture must equal its stream and stdout must hold the final counts.
TEST_P(HeadlessRelay, RandomBytesArriveExactlyAndCapturesHoldTheirStreams) {
    const RelayCase& c = GetParam();
    PseudoTerminal pty;
    TempFolder folder;
    const bool udp = c.protocol == ProtocolUdp;
    std::vector<std::string> args = {
        "--port",    pty.SlavePath(), "--baud",    "921600",     "--local-ip",
        "127.0.0.1", "--remote-ip",   "127.0.0.1", "--flush-ms", "20"};
    // Each capture argument is "stream=path", such as "net-rx=<folder>/net-rx.dat"; the `file`
    // lambda below reads back the same names.
    for (const char* stream : {"serial-rx", "net-tx", "net-rx", "serial-tx"}) {
        args.push_back("--capture");
        args.push_back(std::string(stream) + "=" + folder.Path(std::string(stream) + ".dat"));
    }

    SocketDescriptor listener, peer;
    int32_t relayPort = 0;
    if (udp) {
        peer = OpenUdp();
        // Large enough for a few full serial buffers in flight.
        const int size = 8 << 20;
        setsockopt(peer.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        // Both local ports are 0, so the relay's own port is learned from its report, while the
        // relay sends to the port the peer got bound to.
        args.insert(args.end(), {"--protocol", "udp", "--local-port", "0", "--remote-port",
                                 std::to_string(BoundPort(peer.Get()))});
    } else if (c.protocol == ProtocolTcpClient) {
        // As tcp-client, the relay connects out to a listener the test opened.
        listener = OpenListener();
        args.insert(args.end(), {"--protocol", "tcp-client", "--local-port", "0", "--remote-port",
                                 std::to_string(BoundPort(listener.Get()))});
    } else {
        // As tcp-server, the relay listens and the test connects after it reports its port.
        args.insert(args.end(), {"--protocol", "tcp-server", "--local-port", "0"});
    }
    HeadlessProcess relay(folder, args);
    ASSERT_TRUE(relay.Started());
    // The serial side purges what came before it opened: send nothing
    // before the relay says both sides are up.
    ASSERT_TRUE(WaitUntil([&] { return relay.Relaying() || !relay.IsRunning(); }));
    ASSERT_TRUE(relay.IsRunning()) << relay.Err();
    // The UDP case needs the relay's port as the sendto target, and the TCP server case needs it
    // to connect.
    if (c.protocol != ProtocolTcpClient) {
        ASSERT_TRUE(relay.RelayingLocalPort()) << relay.Err();
        relayPort = *relay.RelayingLocalPort();
    }
    if (c.protocol == ProtocolTcpClient) {
        peer = AcceptWithin(listener.Get());
    } else if (c.protocol == ProtocolTcpServer) {
        peer = ConnectTo(relayPort);
    }
    ASSERT_TRUE(peer.IsOpen()) << relay.Err();
    // Non-blocking for Pump; the master descriptor is left as the pseudo-terminal made it.
    SetNonBlocking(peer.Get());

    // The two streams use different seeds, so streams delivered to the wrong ends would not
    // compare equal.
    const ByteArray toNetwork =
        c.direction != Direction::ToSerial ? RandomBytes(kRelayBytes, 11) : ByteArray();
    const ByteArray toSerial =
        c.direction != Direction::ToNetwork ? RandomBytes(kRelayBytes, 12) : ByteArray();
    const Transfer got = Pump(pty.Master(), peer.Get(), udp, relayPort, toNetwork, toSerial);
    // The size check gives a readable number on failure, and the == check compares every byte
    // without printing ten megabytes.
    EXPECT_EQ(got.atNetwork.size(), toNetwork.size());
    EXPECT_TRUE(got.atNetwork == toNetwork) << "serial-to-network bytes differ";
    EXPECT_EQ(got.atSerial.size(), toSerial.size());
    EXPECT_TRUE(got.atSerial == toSerial) << "network-to-serial bytes differ";

    // The captures are read only after the exit status, so the process has ended and nothing more
    // is written to them.
    relay.Terminate();
    const auto status = relay.WaitForExit();
    ASSERT_TRUE(status.has_value()) << "no clean exit after SIGTERM";
    EXPECT_EQ(*status, 0) << relay.Err();
    auto file = [&](const char* name) {
        const std::string bytes = ReadWholeFile(folder.Path(std::string(name) + ".dat"));
        return ByteArray(bytes.begin(), bytes.end());
    };
    // Bytes from the serial side appear in serial-rx and net-tx, and bytes from the network in
    // net-rx and serial-tx; in one-direction cases two of these must be empty files.
    EXPECT_TRUE(file("serial-rx") == toNetwork) << "serial-rx capture";
    EXPECT_TRUE(file("net-tx") == toNetwork) << "net-tx capture";
    EXPECT_TRUE(file("net-rx") == toSerial) << "net-rx capture";
    EXPECT_TRUE(file("serial-tx") == toSerial) << "serial-tx capture";
    // For UdpToNetwork this is "serial-rx=10000000 net-tx=10000000 net-rx=0 serial-tx=0".
    const std::string counts = "serial-rx=" + std::to_string(toNetwork.size()) +
                               " net-tx=" + std::to_string(toNetwork.size()) +
                               " net-rx=" + std::to_string(toSerial.size()) +
                               " serial-tx=" + std::to_string(toSerial.size());
    EXPECT_NE(relay.Out().find(counts), std::string::npos) << relay.Out();
}

// Three protocols times three directions gives nine cases, named by the lambda from each row's
// name.
INSTANTIATE_TEST_SUITE_P(
    Protocols, HeadlessRelay,
    testing::Values(RelayCase{"UdpToNetwork", ProtocolUdp, Direction::ToNetwork},
                    RelayCase{"UdpToSerial", ProtocolUdp, Direction::ToSerial},
                    RelayCase{"UdpBoth", ProtocolUdp, Direction::Both},
                    RelayCase{"TcpClientToNetwork", ProtocolTcpClient, Direction::ToNetwork},
                    RelayCase{"TcpClientToSerial", ProtocolTcpClient, Direction::ToSerial},
                    RelayCase{"TcpClientBoth", ProtocolTcpClient, Direction::Both},
                    RelayCase{"TcpServerToNetwork", ProtocolTcpServer, Direction::ToNetwork},
                    RelayCase{"TcpServerToSerial", ProtocolTcpServer, Direction::ToSerial},
                    RelayCase{"TcpServerBoth", ProtocolTcpServer, Direction::Both}),
    [](const testing::TestParamInfo<RelayCase>& row) { return row.param.name; });

// A tcp-server relay serves one client at a time, and a client queued in the backlog takes over
// once the first disconnects.
TEST(HeadlessServer, SecondClientIsServedAfterTheFirstCloses) {
    PseudoTerminal pty;
    TempFolder folder;
    HeadlessProcess relay(
        folder, {"--port", pty.SlavePath(), "--protocol", "tcp-server", "--local-ip", "127.0.0.1",
                 "--local-port", "0", "--flush-ms", "20"});
    ASSERT_TRUE(WaitUntil([&] { return relay.Relaying() || !relay.IsRunning(); }));
    ASSERT_TRUE(relay.RelayingLocalPort()) << relay.Out() << relay.Err();
    const int32_t port = *relay.RelayingLocalPort();
    SocketDescriptor first = ConnectTo(port);
    ASSERT_TRUE(first.IsOpen()) << relay.Err();
    // The kernel completes this connection before the relay accepts it, so "second" is sent first
    // yet must reach the pty only after "first".
    SocketDescriptor second = ConnectTo(port);  // waits in the backlog
    ASSERT_TRUE(second.IsOpen());
    ASSERT_TRUE(SendAll(second.Get(), Bytes("second")));
    ASSERT_TRUE(SendAll(first.Get(), Bytes("first")));
    EXPECT_EQ(pty.Read(5), Bytes("first"));
    // Assigning an empty descriptor closes the first connection; the relay then accepts the queued
    // one and delivers its waiting bytes.
    first = SocketDescriptor();  // closes
    EXPECT_EQ(pty.Read(6), Bytes("second"));
    // Serial output now goes to the second client alone.
    ASSERT_TRUE(pty.Write(std::string("reply")));
    EXPECT_EQ(ReadUpTo(second.Get(), 5), Bytes("reply"));
    relay.Terminate();
    // Comparing with optional(0) fails both when the process did not exit in time and when it
    // exited with another code.
    EXPECT_EQ(relay.WaitForExit(), std::optional<int>(0));
}

TEST(HeadlessStats, CountsArePrintedOnTheirPeriodAndAtExit) {
    PseudoTerminal pty;
    TempFolder folder;
    SocketDescriptor peer = OpenUdp();
    HeadlessProcess relay(folder, {"--port", pty.SlavePath(), "--local-ip", "127.0.0.1",
                                   "--local-port", "0", "--remote-ip", "127.0.0.1", "--remote-port",
                                   std::to_string(BoundPort(peer.Get())), "--stats", "1"});
    ASSERT_TRUE(WaitUntil([&] { return relay.Relaying() || !relay.IsRunning(); }));
    // Waiting for the datagram means the three bytes have been counted before the periodic line is
    // looked for.
    ASSERT_TRUE(pty.Write(std::string("abc")));
    ASSERT_TRUE(ReceiveDatagram(peer.Get()).has_value());
    // A periodic line comes while the relay runs, before any signal.
    EXPECT_TRUE(WaitUntil([&] {
        // Only the prefix is matched, since the periodic line may arrive before or after other
        // counts change.
        return relay.Out().find("serial-rx=3 net-tx=3") != std::string::npos;
    })) << relay.Out();
    relay.Terminate();
    EXPECT_EQ(relay.WaitForExit(), std::optional<int>(0));
    // rfind finds the last occurrence, and the full line with its newline must be there once the
    // process has exited.
    EXPECT_NE(relay.Out().rfind("serial-rx=3 net-tx=3 net-rx=0 serial-tx=0\n"), std::string::npos);
}

// Without --local-ip the relay must bind the machine's own looked-up address and name it on stderr
// as "local <address>:<port>, listening".
TEST(HeadlessDefaults, ListensOnThisMachinesOwnAddressNotOnEveryAddress) {
    const Text own = LookUpLocalAddress().address;
    if (own.empty()) GTEST_SKIP() << "this machine has no address of its own to look up";
    PseudoTerminal pty;
    TempFolder folder;
    HeadlessProcess relay(
        folder, {"--port", pty.SlavePath(), "--protocol", "tcp-server", "--local-port", "0"});
    ASSERT_TRUE(WaitUntil([&] { return relay.Relaying() || !relay.IsRunning(); }));
    ASSERT_TRUE(relay.IsRunning()) << relay.Err();
    ASSERT_TRUE(relay.RelayingLocalPort()) << relay.Err();
    const int32_t port = *relay.RelayingLocalPort();
    EXPECT_NE(relay.Err().find("local " + own + ":" + std::to_string(port) + ", listening"),
              std::string::npos)
        << relay.Err();
    // Bound to every address, it would answer on loopback as well.
    if (own.rfind("127.", 0) != 0) {
        EXPECT_FALSE(ConnectTo(port).IsOpen()) << "reachable on 127.0.0.1";
    }
    relay.Terminate();
    EXPECT_EQ(relay.WaitForExit(), std::optional<int>(0));
}

namespace {
// One refused start: the arguments, the exit code expected, and a substring that stderr must
// contain.
struct FailureCase {
    const char* name;
    // "{pty}", "{closed}" (a port where nothing listens), "{busy}" (one where
    // the test listens), "{folder}…" and "{read-only}…" (a path in the test's
    // folder or in a read-only mount of it) are filled in.
    std::vector<std::string> args;
    // The table expects 2 for settings refused before anything opens and 1 for failures while
    // opening the port, link or captures.
    int status;
    const char* mentions;
    // Run as nobody: root may open any device and write in any folder.
    bool unprivileged = false;
};
void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }
class HeadlessFailure : public testing::TestWithParam<FailureCase> {};

// Visits the start of each line and compares `start` there; compare clamps at the end of the text,
// so a short last line is not an error. For "x\nvelmaro-headless: bad\n" it returns 1, and for
// empty text 0.
long CountLinesStartingWith(const std::string& text, const std::string& start) {
    long count = 0;
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, start.size(), start) == 0) ++count;
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return count;
}

}  // namespace

// Placeholders are filled in and the relay is spawned, as nobody if the row asks. It must then
// exit with the row's code and one runner line naming the row's text, leaving the pty free to
// lock.
TEST_P(HeadlessFailure, ExitsWithOneClearLine) {
    const FailureCase& c = GetParam();
    PseudoTerminal pty;
    TempFolder folder;
    // The busy listener and refusing port are opened for every row, so {busy} and {closed} always
    // have a port to stand for.
    SocketDescriptor busy = OpenListener();
    const SocketDescriptor refusing = OpenRefusingPort();
    std::optional<ReadOnlyFolder> readOnly;
    std::vector<std::string> args;
    // Taken by value so it can be rewritten. "{pty}", "{closed}" and "{busy}" must be the whole
    // argument, while the folder markers may follow a prefix: "net-rx={folder}missing/x.dat"
    // becomes "net-rx=" + folder.Path("missing/x.dat"), with 8 and 11 being the marker lengths.
    for (std::string arg : c.args) {
        if (arg == "{pty}") arg = pty.SlavePath();
        if (arg == "{closed}") arg = std::to_string(BoundPort(refusing.Get()));
        if (arg == "{busy}") arg = std::to_string(BoundPort(busy.Get()));
        const size_t folderAt = arg.find("{folder}");
        if (folderAt != std::string::npos) {
            arg = arg.substr(0, folderAt) + folder.Path(arg.substr(folderAt + 8));
        }
        const size_t readOnlyAt = arg.find("{read-only}");
        if (readOnlyAt != std::string::npos) {
            // The read-only mount is made once, the first time a row needs it.
            if (!readOnly) readOnly.emplace(folder.Path("read-only"));
            if (!readOnly->Ready()) GTEST_SKIP() << "the kernel refuses a read-only bind mount";
            arg = arg.substr(0, readOnlyAt) + readOnly->Path(arg.substr(readOnlyAt + 11));
        }
        args.push_back(arg);
    }
    // setpriv sets real and effective uid and gid to 65534 and drops supplementary groups before
    // running the relay.
    const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
    HeadlessProcess relay(folder, args, c.unprivileged ? nobody : std::vector<std::string>());
    // Waits up to the default 10 s; a relay still running then is killed by the destructor.
    const auto status = relay.WaitForExit();
    ASSERT_TRUE(status.has_value()) << "still running or killed";
    EXPECT_EQ(*status, c.status);
    // One line of the runner's own; the transport's two informative lines
    // may stand beside it.
    const std::string err = relay.Err();
    // Exactly one line carries the runner's prefix.
    EXPECT_EQ(CountLinesStartingWith(err, "velmaro-headless: "), 1) << err;
    // Every newline-ended line other than the two transport lines must be that one runner line; a
    // last line without a newline is not counted here.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n') - CountLinesStartingWith(err, "This is a ") -
                  CountLinesStartingWith(err, "WSAStartup"),
              1)
        << err;
    EXPECT_NE(err.find(c.mentions), std::string::npos) << err;
    // Nothing is left holding the port: another opener gets it.
    const int fd = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

// Each row's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Table, HeadlessFailure,
    testing::Values(
        FailureCase{"UnknownOption", {"--speed", "9600"}, 2, "--speed"},
        FailureCase{"PortOutOfRange", {"--local-port", "70000"}, 2, "70000"},
        FailureCase{"NotDottedAddress", {"--remote-ip", "example"}, 2, "example"},
        FailureCase{"UnknownParity", {"--parity", "weird"}, 2, "weird"},
        FailureCase{
            "MissingSerialPort", {"--port", "/dev/velmaro-missing"}, 1, "/dev/velmaro-missing"},
        FailureCase{"RegularFileAsPort", {"--port", "/etc/hostname"}, 1, "/etc/hostname"},
        FailureCase{"LinkCannotStart",
                    {"--port", "{pty}", "--protocol", "tcp-client", "--local-ip", "127.0.0.1",
                     "--local-port", "0", "--remote-ip", "127.0.0.1", "--remote-port", "{closed}"},
                    1,
                    "Connection refused"},
        FailureCase{"CaptureFolderMissing",
                    {"--port", "{pty}", "--capture", "net-rx={folder}missing/x.dat"},
                    1,
                    "missing"},
        FailureCase{"EmptyPortName", {"--port", ""}, 2, "not a port name"},
        // Settings no port can take are refused before anything opens.
        FailureCase{"PortNumberZero", {"--port", "COM0", "--wait"}, 2, "COM0"},
        FailureCase{"DirectoryAsPort", {"--port", "{folder}"}, 1, "EISDIR"},
        FailureCase{"DevNullAsPort", {"--port", "/dev/null"}, 1, "ENOTTY"},
        FailureCase{"PortWithoutPermission", {"--port", "{pty}"}, 1, "EACCES", true},
        FailureCase{"TwoStopBitsWithFiveDataBits",
                    {"--port", "{pty}", "--data-bits", "5", "--stop-bits", "2", "--wait"},
                    2,
                    "2 stop bits"},
        FailureCase{"OneAndAHalfStopBitsWithEightDataBits",
                    {"--port", "{pty}", "--stop-bits", "1.5"},
                    2,
                    "1.5 stop bits"},
        // Only a bind is tried: nothing leaves the machine.
        FailureCase{"LocalAddressNotOfThisMachine",
                    {"--port", "{pty}", "--protocol", "tcp-server", "--local-ip", "192.0.2.1",
                     "--local-port", "0"},
                    1,
                    "EADDRNOTAVAIL"},
        FailureCase{"LocalPortInUse",
                    {"--port", "{pty}", "--protocol", "tcp-server", "--local-ip", "127.0.0.1",
                     "--local-port", "{busy}"},
                    1,
                    "EADDRINUSE"},
        FailureCase{"CaptureIsAFolder",
                    {"--port", "{pty}", "--capture", "serial-rx={folder}"},
                    1,
                    "EISDIR"},
        FailureCase{"CaptureFolderReadOnly",
                    {"--port", "{pty}", "--capture", "net-tx={read-only}x.dat"},
                    1,
                    "EROFS"}),
    [](const testing::TestParamInfo<FailureCase>& row) { return row.param.name; });

// Four runs use seeds 20 to 23 and stop delays of 150, 187, 224 and 261 ms, so SIGTERM falls at
// different points of the stream.
TEST(HeadlessExit, SigtermMidStreamSendsAndCapturesEveryCountedByteAndCountsComeLast) {
    // The stop lands somewhere in a steady stream; over a few runs it also
    // lands between a tick's flush and the serial side's close.
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        PseudoTerminal pty;
        TempFolder folder;
        SocketDescriptor listener = OpenListener();
        HeadlessProcess relay(folder, {"--port",        pty.SlavePath(),
                                       "--baud",        "921600",
                                       "--protocol",    "tcp-client",
                                       "--local-ip",    "127.0.0.1",
                                       "--local-port",  "0",
                                       "--remote-ip",   "127.0.0.1",
                                       "--remote-port", std::to_string(BoundPort(listener.Get())),
                                       "--flush-ms",    "20",
                                       "--capture",     "serial-rx=" + folder.Path("rx.dat"),
                                       "--capture",     "net-tx=" + folder.Path("tx.dat")});
        ASSERT_TRUE(WaitUntil([&] { return relay.Relaying() || !relay.IsRunning(); }));
        ASSERT_TRUE(relay.IsRunning()) << relay.Err();
        SocketDescriptor peer = AcceptWithin(listener.Get());
        ASSERT_TRUE(peer.IsOpen());
        ByteArray atNetwork;
        // The 64 MiB limit is eight times the 8 MiB stream, so the limit is never what ends the
        // read.
        std::thread reader([&] { atNetwork = ReadUpTo(peer.Get(), 64u << 20); });
        const ByteArray stream = RandomBytes(8u << 20, 20 + run);
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            // Writes 4096-byte pieces with a 2 s bound each, and stops on the flag or on the first
            // write that does not complete.
            for (size_t at = 0; at < stream.size() && !stop.load(); at += 4096) {
                if (!pty.Write(stream.data() + at, std::min<size_t>(4096, stream.size() - at),
                               std::chrono::milliseconds(2000))) {
                    break;
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + 37 * run));
        relay.Terminate();
        const auto status = relay.WaitForExit();
        // The flag is set only after the exit wait, so the stream keeps flowing until the relay
        // has ended.
        stop = true;
        writer.join();
        reader.join();
        ASSERT_TRUE(status.has_value()) << "no clean exit after SIGTERM";
        EXPECT_EQ(*status, 0) << relay.Err();
        const std::string rx = ReadWholeFile(folder.Path("rx.dat"));
        const std::string tx = ReadWholeFile(folder.Path("tx.dat"));
        // Bytes must have reached the network, both captures must be exactly as long as them, and
        // the network bytes must be a prefix of the stream.
        ASSERT_GT(atNetwork.size(), 0u) << relay.Out() << relay.Err() << rx.size();
        EXPECT_EQ(rx.size(), atNetwork.size());
        EXPECT_EQ(tx.size(), atNetwork.size());
        EXPECT_TRUE(std::equal(atNetwork.begin(), atNetwork.end(), stream.begin()));
        EXPECT_TRUE(ByteArray(tx.begin(), tx.end()) == atNetwork);
        // The last line is the counts, and they agree with what went out.
        const std::string out = relay.Out();
        const std::string expected = "serial-rx=" + std::to_string(atNetwork.size()) +
                                     " net-tx=" + std::to_string(atNetwork.size()) +
                                     " net-rx=0 serial-tx=0\n";
        // Keeps the unsigned subtraction below from wrapping when stdout is shorter than the line.
        ASSERT_GE(out.size(), expected.size());
        EXPECT_EQ(out.substr(out.size() - expected.size()), expected) << out;
    }
}

// The runner's idle-gap packing on a line paced like 9600 baud: each frame is
// one datagram. The gap is 20 characters rather than the default 3.5, so that
// a pause of the writer on a busy machine does not look like the end of a
// frame (the fixed tick's wait for a quiet line is tested on the document,
// where its gap can be chosen as well).
TEST(HeadlessPacking, PacedFramesLeaveAsOneDatagramEach) {
    // The relay sends to a UDP peer at 9600 baud with gap packing of 20 characters.
    PseudoTerminal pty;
    TempFolder folder;
    SocketDescriptor peer = OpenUdp();
    HeadlessProcess relay(folder,
                          {"--port", pty.SlavePath(), "--baud", "9600", "--local-ip", "127.0.0.1",
                           "--local-port", "0", "--remote-ip", "127.0.0.1", "--remote-port",
                           std::to_string(BoundPort(peer.Get())), "--pack", "gap:20"});
    ASSERT_TRUE(relay.Started());
    ASSERT_TRUE(WaitUntil([&] { return relay.Relaying() || !relay.IsRunning(); }));
    ASSERT_TRUE(relay.IsRunning()) << relay.Err();
    const auto perByte = velmaro::test::CharacterTimeAt(9600);
    int judged = 0;
    // Six frame sizes, each seeded by its own size.
    for (const size_t size : {8u, 25u, 40u, 3u, 64u, 17u}) {
        const ByteArray frame = RandomBytes(size, static_cast<uint32_t>(size));
        std::chrono::nanoseconds widest{};
        ASSERT_TRUE(velmaro::test::WritePaced(pty.Master(), frame, perByte, &widest));
        std::vector<ByteArray> datagrams;
        ByteArray joined;
        // Datagrams are gathered until they add up to the frame, or until one fails to arrive
        // within kHangBound.
        while (joined.size() < frame.size()) {
            const auto datagram = ReceiveDatagram(peer.Get(), kHangBound);
            if (!datagram) break;
            datagrams.push_back(*datagram);
            joined.insert(joined.end(), datagram->begin(), datagram->end());
        }
        ASSERT_TRUE(joined == frame) << size << "-byte frame";
        // A frame is not judged if its widest gap between bytes reached 10 character times, half
        // the packing gap.
        if (widest >= perByte * 10) continue;  // the writer itself paused
        ++judged;
        EXPECT_EQ(datagrams.size(), 1u) << size << "-byte frame split";
    }
    // At least three of the six frames must have been written without such a pause.
    EXPECT_GE(judged, 3) << "the writer kept pausing: too few frames to judge";
    relay.Terminate();
    EXPECT_EQ(relay.WaitForExit(), std::optional<int>(0)) << relay.Err();
}
