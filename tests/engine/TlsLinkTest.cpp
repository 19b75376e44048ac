// TLS on the TCP links, between the transport and peers written straight on
// OpenSSL (and the transport's own client): exact bytes both ways with the
// application bytes counted, a server that refuses every client it cannot
// prove before a byte of it is delivered, a client that refuses a server it
// cannot prove, a slow TLS reader ended with a whole prefix, reconnects, and
// the files a context refuses to load.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "NetTestSupport.h"
#include "TempFolder.h"
#include "TestCertificates.h"
#include "TlsTestPeer.h"
#include "transport/ClientLimits.h"
#include "transport/TlsContext.h"

using namespace velmaro;
using namespace velmaro::nettest;
using velmaro::test::TempFolder;
using velmaro::test::TestCertificates;
using velmaro::test::TlsPeerFiles;
using velmaro::test::TlsTestPeer;

namespace {

bool Any(const std::vector<Text>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const Text& line) { return line.find(part) != Text::npos; });
}

std::shared_ptr<const TlsContext> LoadOrFail(const TlsSettings& settings, TlsRole role) {
    Text why;
    auto context = TlsContext::Load(settings, role, &why);
    EXPECT_TRUE(context) << why;
    return context;
}

// A server on 127.0.0.1 that asks its clients for a certificate of the test
// authority: one client at a time, or several.
struct TlsServer {
    TlsServer(const TestCertificates& files, int32_t maxClients, const SendLimits& limits = {}) {
        transport.m_owner = &recorder;
        transport.SetProtocol(ProtocolTcpServer);
        transport.SetLocalEndpoint("127.0.0.1", 0);
        transport.SetClientLimits({maxClients, WhenFull::Wait, -1});
        transport.SetSendLimits(limits);
        PeerTimers timers;
        timers.handshakeBound = std::chrono::milliseconds(400);
        timers.halfClosedQuiet = std::chrono::milliseconds(200);
        transport.SetPeerTimers(timers);
        transport.SetTls(
            LoadOrFail({files.ServerCert(), files.ServerKey(), files.Ca(), {}}, TlsRole::Server),
            {});
    }
    int32_t Port() const { return transport.GetLocalPort(); }

    RecordingNotifier notes;
    BlockRecorder recorder;
    CNetSocket transport;
};

TlsPeerFiles GoodClient(const TestCertificates& files) {
    return {files.ClientCert(), files.ClientKey(), files.Ca()};
}

class TlsServerPaths : public ::testing::TestWithParam<int32_t> {};

// The client's bytes reach the owner exactly, the owner's reach the client
// exactly, and what is recorded as sent is the cleartext the client read.
TEST_P(TlsServerPaths, MutualTlsCarriesExactBytesBothWays) {
    TempFolder folder;
    TestCertificates files(folder);
    ASSERT_TRUE(files.Made());
    TlsServer server(files, GetParam());
    ASSERT_EQ(server.transport.Start(), 1) << server.transport.GetLastError();
    std::string why;
    auto client = TlsTestPeer::Connect(server.Port(), GoodClient(files), &why);
    ASSERT_TRUE(client) << why;
    ASSERT_TRUE(WaitUntil([&] { return server.transport.GetClientCount() == 1; }));

    const ByteArray toServer = RandomBytes(1 << 20, 3);
    const ByteArray toClient = RandomBytes(1 << 20, 4);
    std::thread writing([&] { EXPECT_TRUE(client->Write(toServer)); });
    for (size_t at = 0; at < toClient.size(); at += 65536) {
        const ByteArray block(toClient.begin() + static_cast<std::ptrdiff_t>(at),
                              toClient.begin() + static_cast<std::ptrdiff_t>(at + 65536));
        ASSERT_EQ(server.transport.SendBytes(block), 1);
    }
    EXPECT_TRUE(client->Read(toClient.size()) == toClient);
    writing.join();
    ASSERT_TRUE(server.recorder.WaitForBytes(toServer.size()));
    EXPECT_TRUE(server.recorder.Joined() == toServer);
    // Recorded once the send call returns, a moment after the peer may have read it.
    ASSERT_TRUE(WaitUntil([&] { return server.recorder.Sent().size() >= toClient.size(); }));
    EXPECT_TRUE(server.recorder.Sent() == toClient);
    EXPECT_EQ(server.transport.GetRefusedCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(OneAndSeveral, TlsServerPaths, ::testing::Values(1, 3),
                         [](const auto& row) {
                             return row.param == 1 ? std::string("OneClient")
                                                   : std::string("SeveralClients");
                         });

struct RefusedRow {
    const char* name;
    // Connects, tries to send `marker`, and returns what it read.
    ByteArray (*knock)(const TestCertificates& files, int32_t port, const ByteArray& marker);
    const char* told;
};

ByteArray KnockWith(const TlsPeerFiles& peer, int32_t port, const ByteArray& marker) {
    std::string why;
    auto client = TlsTestPeer::Connect(port, peer, &why);
    // TLS 1.3 lets a client finish before the server has judged it.
    if (!client) return {};
    client->Write(marker);
    return client->Read(marker.size());
}

const RefusedRow kRefused[] = {
    {"NoCertificate",
     [](const TestCertificates& files, int32_t port, const ByteArray& marker) {
         return KnockWith({{}, {}, files.Ca()}, port, marker);
     },
     "peer did not return a certificate"},
    {"OtherAuthority",
     [](const TestCertificates& files, int32_t port, const ByteArray& marker) {
         return KnockWith({files.OtherClientCert(), files.OtherClientKey(), files.Ca()}, port,
                          marker);
     },
     "the client's certificate was not accepted"},
    {"PlainTcp",
     [](const TestCertificates&, int32_t port, const ByteArray& marker) {
         SocketDescriptor plain = ConnectTo(port);
         SendAll(plain.Get(), marker);
         return ReadUpTo(plain.Get(), 4096, std::chrono::milliseconds(1500));
     },
     "the TLS handshake failed"},
    {"Silent",
     [](const TestCertificates&, int32_t port, const ByteArray&) {
         SocketDescriptor silent = ConnectTo(port);
         return ReadUpTo(silent.Get(), 4096, std::chrono::milliseconds(1500));
     },
     "no TLS handshake within"},
};

class TlsServerRefuses : public ::testing::TestWithParam<std::tuple<int32_t, RefusedRow>> {};

// Nothing of a refused peer is delivered, nothing the owner sends reaches
// it, and the refusal is told and counted.
TEST_P(TlsServerRefuses, APeerItCannotProve) {
    const auto& [maxClients, row] = GetParam();
    TempFolder folder;
    TestCertificates files(folder);
    ASSERT_TRUE(files.Made());
    TlsServer server(files, maxClients);
    ASSERT_EQ(server.transport.Start(), 1) << server.transport.GetLastError();
    const ByteArray marker = Bytes("MARKER-from-the-refused-peer");
    const ByteArray fromPort = Bytes("PORT-BYTES-no-stranger-may-read");
    std::atomic<bool> knocking{true};
    std::thread sending([&] {
        for (int i = 0; i < 200 && knocking.load(); ++i) {
            server.transport.SendBytes(fromPort);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const ByteArray got = row.knock(files, server.Port(), marker);
    knocking.store(false);
    sending.join();
    EXPECT_TRUE(std::search(got.begin(), got.end(), fromPort.begin(), fromPort.end()) == got.end());
    ASSERT_TRUE(WaitUntil([&] { return server.transport.GetRefusedCount() == 1; }));
    EXPECT_EQ(server.recorder.Total(), 0u);
    EXPECT_EQ(server.transport.GetClientCount(), 0);
    EXPECT_TRUE(Any(server.notes.Diagnostics(), row.told)) << row.name;

    // A good client is served afterwards.
    std::string why;
    auto good = TlsTestPeer::Connect(server.Port(), GoodClient(files), &why);
    ASSERT_TRUE(good) << why;
    ASSERT_TRUE(good->Write(Bytes("ok")));
    ASSERT_TRUE(server.recorder.WaitForBytes(2));
    EXPECT_TRUE(server.recorder.Joined() == Bytes("ok"));
}

INSTANTIATE_TEST_SUITE_P(Rows, TlsServerRefuses,
                         ::testing::Combine(::testing::Values(1, 3), ::testing::ValuesIn(kRefused)),
                         [](const auto& row) {
                             return std::string(std::get<1>(row.param).name) +
                                    (std::get<0>(row.param) == 1 ? "OneClient" : "Several");
                         });

// A silent connection shaking no hands holds up nobody: the clients served
// meanwhile relay as before.
TEST(TlsServer, ASilentHandshakeDoesNotStallTheClients) {
    TempFolder folder;
    TestCertificates files(folder);
    ASSERT_TRUE(files.Made());
    TlsServer server(files, 3);
    ASSERT_EQ(server.transport.Start(), 1) << server.transport.GetLastError();
    std::string why;
    auto reader = TlsTestPeer::Connect(server.Port(), GoodClient(files), &why);
    ASSERT_TRUE(reader) << why;
    ASSERT_TRUE(WaitUntil([&] { return server.transport.GetClientCount() == 1; }));
    SocketDescriptor silent = ConnectTo(server.Port());
    ASSERT_EQ(server.transport.SendBytes(Bytes("while one says nothing")), 1);
    EXPECT_TRUE(reader->Read(22) == Bytes("while one says nothing"));
    // Before the silent one's bound is over.
    EXPECT_EQ(server.transport.GetRefusedCount(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return server.transport.GetRefusedCount() == 1; }));
}

// A TLS reader that stops reading is ended by the slow-peer rule, as a TCP
// one is, and what it got decrypts to a whole start of the stream.
TEST_P(TlsServerPaths, ASlowTlsReaderIsEndedWithAWholePrefix) {
    TempFolder folder;
    TestCertificates files(folder);
    ASSERT_TRUE(files.Made());
    SendLimits limits;
    limits.holdBytes = 256 * 1024;
    limits.stallBound = std::chrono::milliseconds(300);
    TlsServer server(files, GetParam(), limits);
    ASSERT_EQ(server.transport.Start(), 1) << server.transport.GetLastError();
    std::string why;
    auto slow = TlsTestPeer::Connect(server.Port(), GoodClient(files), &why, 4096);
    ASSERT_TRUE(slow) << why;
    ASSERT_TRUE(WaitUntil([&] { return server.transport.GetClientCount() == 1; }));

    const ByteArray stream = RandomBytes(8 << 20, 5);
    size_t queued = 0;
    for (; queued < stream.size(); queued += 65536) {
        const ByteArray block(stream.begin() + static_cast<std::ptrdiff_t>(queued),
                              stream.begin() + static_cast<std::ptrdiff_t>(queued + 65536));
        if (server.transport.SendBytes(block) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(WaitUntil([&] { return !server.notes.Messages().empty(); }));
    EXPECT_TRUE(Any(server.notes.Messages(), "was ended because")) << server.notes.Messages()[0];
    const ByteArray prefix = slow->Read(stream.size());
    ASSERT_FALSE(prefix.empty());
    EXPECT_LT(prefix.size(), stream.size());
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), stream.begin()));
}

// The client side: a server it cannot prove refuses the link, saying why;
// one it can carries the bytes both ways.
struct ClientRow {
    const char* name;
    bool otherServer;       // the server shows the other authority's certificate
    const char* checkName;  // what the client checks the certificate against
    const char* failure;    // null: the link starts
};

const ClientRow kClientRows[] = {
    {"ProvenByAddress", false, "", nullptr},
    {"ProvenByName", false, "localhost", nullptr},
    {"WrongName", false, "other.example", "hostname mismatch"},
    {"OtherAuthority", true, "", "the server's certificate was not accepted"},
};

class TlsClient : public ::testing::TestWithParam<ClientRow> {};

TEST_P(TlsClient, ProvesTheServer) {
    const ClientRow& row = GetParam();
    TempFolder folder;
    TestCertificates files(folder);
    ASSERT_TRUE(files.Made());
    SocketDescriptor listener = OpenListener();
    const int32_t port = BoundPort(listener.Get());
    const TlsPeerFiles serverFiles =
        row.otherServer ? TlsPeerFiles{files.OtherServerCert(), files.OtherServerKey(), files.Ca()}
                        : TlsPeerFiles{files.ServerCert(), files.ServerKey(), files.Ca()};
    std::unique_ptr<TlsTestPeer> accepted;
    std::string serverWhy;
    std::thread serving(
        [&] { accepted = TlsTestPeer::Accept(listener.Get(), serverFiles, &serverWhy); });

    RecordingNotifier notes;
    BlockRecorder recorder;
    CNetSocket client;
    client.m_owner = &recorder;
    client.SetProtocol(ProtocolTcpClient);
    client.SetLocalEndpoint("127.0.0.1", 0);
    client.SetRemoteEndpoint("127.0.0.1", port);
    client.SetTls(
        LoadOrFail({files.ClientCert(), files.ClientKey(), files.Ca(), {}}, TlsRole::Client),
        row.checkName);
    const int32_t started = client.Start();
    serving.join();
    if (row.failure != nullptr) {
        EXPECT_EQ(started, 0);
        EXPECT_NE(client.GetLastError().find(row.failure), Text::npos) << client.GetLastError();
        EXPECT_NE(client.GetLastError().find("127.0.0.1:" + std::to_string(port)), Text::npos);
        return;
    }
    ASSERT_EQ(started, 1) << client.GetLastError();
    ASSERT_TRUE(accepted) << serverWhy;
    ASSERT_TRUE(accepted->Write(Bytes("from the server")));
    ASSERT_TRUE(recorder.WaitForBytes(15));
    EXPECT_TRUE(recorder.Joined() == Bytes("from the server"));
    ASSERT_EQ(client.SendBytes(Bytes("to the server")), 1);
    EXPECT_TRUE(accepted->Read(13) == Bytes("to the server"));
    ASSERT_TRUE(WaitUntil([&] { return recorder.Sent().size() >= 13; }));
    EXPECT_TRUE(recorder.Sent() == Bytes("to the server"));
}

INSTANTIATE_TEST_SUITE_P(Rows, TlsClient, ::testing::ValuesIn(kClientRows),
                         [](const auto& row) { return std::string(row.param.name); });

// The connection ends; the client connects again, over TLS again, and only
// what comes after the new handshake goes to the new connection.
TEST(TlsClient, ReconnectsOverTls) {
    TempFolder folder;
    TestCertificates files(folder);
    ASSERT_TRUE(files.Made());
    SocketDescriptor listener = OpenListener();
    const TlsPeerFiles serverFiles{files.ServerCert(), files.ServerKey(), files.Ca()};
    RecordingNotifier notes;
    BlockRecorder recorder;
    CNetSocket client;
    client.m_owner = &recorder;
    client.SetProtocol(ProtocolTcpClient);
    client.SetLocalEndpoint("127.0.0.1", 0);
    client.SetRemoteEndpoint("127.0.0.1", BoundPort(listener.Get()));
    client.SetReconnectDelays({std::chrono::milliseconds(50), std::chrono::milliseconds(200),
                               std::chrono::milliseconds(5000)});
    client.SetConnectInBackground(true);
    client.SetTls(
        LoadOrFail({files.ClientCert(), files.ClientKey(), files.Ca(), {}}, TlsRole::Client), {});
    ASSERT_EQ(client.Start(), 1) << client.GetLastError();
    std::string why;
    auto first = TlsTestPeer::Accept(listener.Get(), serverFiles, &why);
    ASSERT_TRUE(first) << why;
    ASSERT_TRUE(first->Write(Bytes("one")));
    ASSERT_TRUE(recorder.WaitForBytes(3));
    first.reset();  // closed without a word

    auto second = TlsTestPeer::Accept(listener.Get(), serverFiles, &why);
    ASSERT_TRUE(second) << why;
    ASSERT_TRUE(WaitUntil([&] { return client.GetLinkState().phase == LinkPhase::Connected; }));
    ASSERT_EQ(client.SendBytes(Bytes("two")), 1);
    EXPECT_TRUE(second->Read(3) == Bytes("two"));
    ASSERT_TRUE(second->Write(Bytes("three")));
    ASSERT_TRUE(recorder.WaitForBytes(8));
    EXPECT_TRUE(recorder.Joined() == Bytes("onethree"));
    EXPECT_TRUE(Any(notes.Diagnostics(), "connected to 127.0.0.1:"));
}

// What a context refuses to load, each naming the file at fault.
struct LoadRow {
    const char* name;
    TlsRole role;
    // Settings from the files (and the folder, for files made for the row).
    TlsSettings (*settings)(const TestCertificates& files, const TempFolder& folder);
    const char* refusal;
    bool namesFile;
};

const LoadRow kLoadRows[] = {
    {"KeyOthersCanRead", TlsRole::Server,
     [](const TestCertificates& files, const TempFolder&) {
         chmod(files.ServerKey().c_str(), 0644);
         return TlsSettings{files.ServerCert(), files.ServerKey(), {}, {}};
     },
     "may be read by group or others (mode 0644)", true},
    {"KeyOfAnotherCertificate", TlsRole::Server,
     [](const TestCertificates& files, const TempFolder&) {
         return TlsSettings{files.ServerCert(), files.ClientKey(), {}, {}};
     },
     "does not belong to the certificate", true},
    {"MissingCertificate", TlsRole::Server,
     [](const TestCertificates& files, const TempFolder& folder) {
         return TlsSettings{folder.Path("absent.pem"), files.ServerKey(), {}, {}};
     },
     "cannot use the certificate", true},
    {"AuthorityNotPem", TlsRole::Client,
     [](const TestCertificates&, const TempFolder& folder) {
         std::ofstream(folder.Path("junk.pem")) << "not a certificate\n";
         return TlsSettings{{}, {}, folder.Path("junk.pem"), {}};
     },
     "cannot use the certificate authority", true},
    {"ServerWithoutCertificate", TlsRole::Server,
     [](const TestCertificates& files, const TempFolder&) {
         return TlsSettings{{}, {}, files.Ca(), {}};
     },
     "needs its certificate and private key", false},
};

class TlsContextLoad : public ::testing::TestWithParam<LoadRow> {};

TEST_P(TlsContextLoad, RefusesWithAReason) {
    const LoadRow& row = GetParam();
    TempFolder folder;
    TestCertificates files(folder);
    ASSERT_TRUE(files.Made());
    const TlsSettings settings = row.settings(files, folder);
    Text why;
    EXPECT_FALSE(TlsContext::Load(settings, row.role, &why));
    EXPECT_NE(why.find(row.refusal), Text::npos) << why;
    if (row.namesFile) {
        const Text& named = settings.certFile.empty()               ? settings.caFile
                            : why.find("private key") != Text::npos ? settings.keyFile
                                                                    : settings.certFile;
        EXPECT_NE(why.find(named), Text::npos) << why;
    }
    // Never a byte of the key in what the user is told.
    std::ifstream key(files.ServerKey());
    std::string line;
    while (std::getline(key, line)) {
        if (line.rfind("-----", 0) != 0) {
            EXPECT_EQ(why.find(line), Text::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TlsContextLoad, ::testing::ValuesIn(kLoadRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
