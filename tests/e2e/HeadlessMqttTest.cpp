// velmaro-headless as a client of a real MQTT broker (mosquitto on a loopback
// port, started by each test): frames from the port arrive one message each,
// in order; messages reach the port whole; the retained state and the will;
// a broker restart and a bridge restart lose nothing at QoS 1; a broker that
// is not there, and one that wants a password; a Modbus RTU master over the
// broker against a slave on the pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <numeric>
#include <thread>

#include "HeadlessProcess.h"
#include "ModbusRtu.h"
#include "MqttTestClient.h"
#include "NetTestSupport.h"
#include "PseudoTerminal.h"
#include "SilentListener.h"
#include "TempFolder.h"
#include "TestBroker.h"
#include "TestBytes.h"
#include "TestCertificates.h"

using namespace velmaro::test;

namespace {

using Payloads = std::vector<Bytes>;

// Builds the relay's command line with the pseudo-terminal's slave as the serial port and the
// broker on loopback. The prefix becomes the root of the topics the tests use: prefix/rx carries
// frames from the port, prefix/tx carries messages to it, and prefix/state carries the retained
// state. Any extra options are appended after these.
std::vector<std::string> RunnerArgs(const PseudoTerminal& pty, int32_t brokerPort,
                                    const std::string& prefix,
                                    std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--port",       pty.SlavePath(), "--protocol",    "mqtt",
        "--remote-ip",  "127.0.0.1",     "--remote-port", std::to_string(brokerPort),
        "--mqtt-topic", prefix};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Copies the characters with no terminating zero, so Text("set 1\r") is six bytes.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Concatenates in order, and an empty list gives empty bytes. The serial side has no message
// boundaries, so what reaches the port is compared against this joined stream.
Bytes Joined(const Payloads& parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Frames of different sizes with every byte value; each one written to the
// port at once, then a pause far longer than the idle gap, so that each is
// one frame.
Payloads WriteFrames(PseudoTerminal& pty, size_t count, uint32_t seed) {
    Payloads frames;
    for (size_t i = 0; i < count; ++i) {
        // Sizes run from 1 to 600: i=0 gives 1, i=1 gives 98, and i=7 gives 1 + 679 % 600 = 80.
        // Each frame gets its own seed, seed + i, so no two frames in a run share content.
        frames.push_back(RandomBytes(1 + (i * 97) % 600, seed + static_cast<uint32_t>(i)));
        EXPECT_TRUE(pty.Write(frames.back()));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return frames;
}

// Polls the relay's standard error until the text appears anywhere in it, including in lines
// printed before the call. It returns false once the bound passes.
bool Says(const HeadlessProcess& relay, const std::string& text,
          std::chrono::milliseconds bound = kHangBound) {
    return WaitUntil([&] { return relay.Err().find(text) != std::string::npos; }, bound);
}

// Builds the final statistics line the relay prints. Each direction is passed through whole, so
// serial-rx equals net-tx and net-rx equals serial-tx. For example, CountsLine(10, 0) gives
// "serial-rx=10 net-tx=10 net-rx=0 serial-tx=0\n". The trailing newline means the line must be the
// last in the output.
std::string CountsLine(size_t toNetwork, size_t toSerial) {
    return "serial-rx=" + std::to_string(toNetwork) + " net-tx=" + std::to_string(toNetwork) +
           " net-rx=" + std::to_string(toSerial) + " serial-tx=" + std::to_string(toSerial) + "\n";
}

// Advances one character past each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The file is written first and its mode is set afterwards, so the mode under test is the one
// given here and not the one the umask would give.
void WritePasswordFile(const std::string& path, const std::string& password, mode_t mode) {
    std::ofstream(path) << password << "\n";
    chmod(path.c_str(), mode);
}

}  // namespace

TEST(HeadlessMqtt, FramesAndMessagesPassWholeInOrderWithTheStateRetained) {
    TempFolder folder;
    TestBroker broker(folder.Root().string());
    // The broker's log is shown only when it fails to start.
    ASSERT_TRUE(broker.Start()) << broker.Log();
    MqttTestClient watch("watch");
    ASSERT_TRUE(watch.Connect(broker.Port()));
    // The watcher subscribes before the relay starts, so it sees every state change and every
    // frame from the first one.
    ASSERT_TRUE(watch.Subscribe("site/meter/#"));
    PseudoTerminal pty;
    const std::string capture = folder.Path("net-tx.bin");
    HeadlessProcess relay(
        folder, RunnerArgs(pty, broker.Port(), "site/meter", {"--capture", "net-tx=" + capture}));
    // Checks only start once the relay reports it is relaying, so no frame is written before the
    // link is up.
    ASSERT_TRUE(Says(relay, "relaying ")) << relay.Err();
    EXPECT_NE(relay.Err().find("MQTT broker 127.0.0.1:" + std::to_string(broker.Port())),
              std::string::npos)
        << relay.Err();
    // WaitForLast waits for the most recent message on the topic, not just any earlier one.
    ASSERT_TRUE(watch.WaitForLast("site/meter/state", "online"));
    // One who comes later learns the state from the retained message.
    MqttTestClient late("late");
    ASSERT_TRUE(late.Connect(broker.Port()));
    ASSERT_TRUE(late.Subscribe("site/meter/state"));
    ASSERT_TRUE(late.WaitForCount("site/meter/state", 1));
    // The state reaches a client that subscribed after it was published only because the relay
    // publishes it retained.
    EXPECT_TRUE(late.Messages().front().retained);

    const Payloads frames = WriteFrames(pty, 20, 7);
    ASSERT_TRUE(watch.WaitForCount("site/meter/rx", frames.size()));
    // The extra wait lets any surplus or split messages arrive, so the equality below would catch
    // them and not just the first twenty.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(watch.Payloads("site/meter/rx"), frames);

    // Larger than one read or write of the port: still whole, in order.
    Payloads messages;
    for (size_t i = 0; i < 8; ++i)
        messages.push_back(RandomBytes(i == 3 ? 100000 : 1 + i * 50, 40 + i));
    for (const Bytes& message : messages) ASSERT_TRUE(watch.Publish("site/meter/tx", message));
    const Bytes toPort = Joined(messages);
    // The port sees one byte stream, so the messages are checked as their concatenation, which
    // must arrive whole and in publish order.
    EXPECT_EQ(pty.Read(toPort.size()), toPort);

    // A normal stop must exit with status 0 and still leave the state set to offline.
    relay.Terminate();
    ASSERT_EQ(relay.WaitForExit(), 0) << relay.Err();
    EXPECT_TRUE(watch.WaitForLast("site/meter/state", "offline"));
    const std::string out = relay.Out();
    const Bytes fromPort = Joined(frames);
    // Compares from the last "serial-rx=" to the end of the output.
    EXPECT_EQ(out.substr(out.rfind("serial-rx=")), CountsLine(fromPort.size(), toPort.size()));
    // The net-tx capture must hold exactly the bytes read from the port, in order.
    EXPECT_EQ(Text(ReadWholeFile(capture)), fromPort);
}

TEST(HeadlessMqtt, TheWillSaysOfflineAfterAKillAndTheSessionKeepsMessagesForTheNextStart) {
    TempFolder folder;
    TestBroker broker(folder.Root().string());
    ASSERT_TRUE(broker.Start()) << broker.Log();
    MqttTestClient watch("watch");
    ASSERT_TRUE(watch.Connect(broker.Port()));
    ASSERT_TRUE(watch.Subscribe("plc/state"));
    PseudoTerminal pty;
    // A fixed client id lets the second start resume the broker session the first one left.
    const auto args = RunnerArgs(pty, broker.Port(), "plc", {"--mqtt-client-id", "bridge-7"});
    {
        HeadlessProcess first(folder, args);
        ASSERT_TRUE(watch.WaitForLast("plc/state", "online")) << first.Err();
        // SIGKILL gives no clean disconnect, so the offline state below can only come from the
        // will the broker publishes.
        kill(first.Pid(), SIGKILL);
        first.WaitForExit();
    }
    ASSERT_TRUE(watch.WaitForLast("plc/state", "offline")) << broker.Log();

    const Payloads whileAway = {Text("set 1\r"), Text("set 2\r"), Text("set 3\r")};
    // These are published while no bridge is connected. They must reach the port after the second
    // start, in this order.
    for (const Bytes& message : whileAway) ASSERT_TRUE(watch.Publish("plc/tx", message));
    HeadlessProcess second(folder, args);
    ASSERT_TRUE(watch.WaitForLast("plc/state", "online")) << second.Err();
    const Bytes expected = Joined(whileAway);
    EXPECT_EQ(pty.Read(expected.size()), expected) << second.Err();
}

TEST(HeadlessMqtt, ABrokerRestartIsRiddenOutAndNothingSentMeanwhileIsLost) {
    TempFolder folder;
    TestBroker broker(folder.Root().string());
    ASSERT_TRUE(broker.Start()) << broker.Log();
    // Its session and subscription outlive the broker's restart, so that
    // what is published before it is back is kept for it.
    MqttTestClient watch("historian", true);
    ASSERT_TRUE(watch.Connect(broker.Port()));
    ASSERT_TRUE(watch.Subscribe("line/rx"));
    PseudoTerminal pty;
    HeadlessProcess relay(folder, RunnerArgs(pty, broker.Port(), "line"));
    ASSERT_TRUE(Says(relay, "relaying ")) << relay.Err();

    Payloads frames = WriteFrames(pty, 5, 100);
    ASSERT_TRUE(watch.WaitForCount("line/rx", frames.size()));
    // The relay must stay up and retry when the broker stops, not exit.
    broker.Stop();
    ASSERT_TRUE(Says(relay, "reconnecting in")) << relay.Err();
    // These frames are written while the broker is down, and they are expected to reach the
    // historian after the restart, after the first five and before the last two.
    const Payloads meanwhile = WriteFrames(pty, 5, 200);
    frames.insert(frames.end(), meanwhile.begin(), meanwhile.end());
    ASSERT_TRUE(broker.Start()) << broker.Log();
    // The longer bound allows for the relay's reconnect delay.
    ASSERT_TRUE(Says(relay, "connected again", std::chrono::seconds(20))) << relay.Err();
    const Payloads after = WriteFrames(pty, 2, 300);
    frames.insert(frames.end(), after.begin(), after.end());

    ASSERT_TRUE(watch.WaitForCount("line/rx", frames.size())) << relay.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(watch.Payloads("line/rx"), frames);
    relay.Terminate();
    ASSERT_EQ(relay.WaitForExit(), 0) << relay.Err();
    const std::string out = relay.Out();
    const size_t sent = Joined(frames).size();
    // Nothing was published to line/tx, so the counts toward the serial side are zero.
    EXPECT_EQ(out.substr(out.rfind("serial-rx=")), CountsLine(sent, 0));
}

TEST(HeadlessMqtt, ABrokerThatIsNotThereEndsTheRunOrIsWaitedFor) {
    TempFolder folder;
    // The broker is never started here, so its port has nothing listening.
    TestBroker broker(folder.Root().string());
    PseudoTerminal pty;
    {
        HeadlessProcess relay(folder, RunnerArgs(pty, broker.Port(), "x"));
        // Without --wait, an unreachable broker ends the run with status 1.
        ASSERT_EQ(relay.WaitForExit(), 1) << relay.Err();
        const std::string err = relay.Err();
        const std::string expected =
            "velmaro-headless: cannot start the MQTT link: MQTT broker "
            "127.0.0.1:" +
            std::to_string(broker.Port()) + ": cannot reach it: ";
        // The expected message must be the first error line and the only prefixed line, with no
        // earlier or duplicate report.
        EXPECT_EQ(err.find(expected), err.find("velmaro-headless: cannot")) << err;
        EXPECT_NE(err.find(expected), std::string::npos) << err;
        EXPECT_EQ(CountOf(err, "velmaro-headless: "), 1u) << err;
    }
    // With --wait, the same failure only makes the relay wait, and it starts relaying once the
    // broker appears.
    HeadlessProcess relay(folder, RunnerArgs(pty, broker.Port(), "x", {"--wait"}));
    ASSERT_TRUE(Says(relay, "waiting to start the MQTT link")) << relay.Err();
    ASSERT_TRUE(broker.Start()) << broker.Log();
    ASSERT_TRUE(Says(relay, "relaying ", std::chrono::seconds(20))) << relay.Err();
    relay.Terminate();
    EXPECT_EQ(relay.WaitForExit(), 0) << relay.Err();
}

TEST(HeadlessMqtt, ABrokerWithAPasswordTakesTheRightOneFromAPrivateFileOnly) {
    TempFolder folder;
    BrokerConfig config;
    config.user = "bridge";
    config.password = "s3cret pass";
    TestBroker broker(folder.Root().string(), config);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    PseudoTerminal pty;
    const std::string right = folder.Path("right"), wrong = folder.Path("wrong"),
                      open = folder.Path("open");
    WritePasswordFile(right, "s3cret pass", 0600);
    WritePasswordFile(wrong, "guess", 0600);
    WritePasswordFile(open, "s3cret pass", 0644);
    struct Row {
        std::vector<std::string> extra;
        int status;
        std::string says;
    };
    const Row rows[] = {
        {{}, 1, "the broker refused the connection: "},
        {{"--mqtt-user", "bridge", "--mqtt-password-file", wrong},
         1,
         "the broker refused the connection: "},
        {{"--mqtt-user", "bridge", "--mqtt-password-file", open},
         2,
         "may be read by group or others (mode 0644); make it private to its owner: chmod 600"},
        {{"--mqtt-password-file", right}, 2, "--mqtt-password-file: needs --mqtt-user"},
    };
    for (const Row& row : rows) {
        HeadlessProcess relay(folder, RunnerArgs(pty, broker.Port(), "pw", row.extra));
        EXPECT_EQ(relay.WaitForExit(), row.status) << relay.Err();
        EXPECT_NE(relay.Err().find(row.says), std::string::npos) << relay.Err();
        // The password is never told.
        EXPECT_EQ(relay.Err().find("s3cret"), std::string::npos) << relay.Err();
    }

    MqttTestClient watch("watch");
    // The broker wants credentials from every client, so the watcher also needs them.
    watch.SetCredentials("bridge", "s3cret pass");
    ASSERT_TRUE(watch.Connect(broker.Port()));
    ASSERT_TRUE(watch.Subscribe("pw/rx"));
    HeadlessProcess relay(folder,
                          RunnerArgs(pty, broker.Port(), "pw",
                                     {"--mqtt-user", "bridge", "--mqtt-password-file", right}));
    ASSERT_TRUE(Says(relay, "relaying ")) << relay.Err();
    const Payloads frames = WriteFrames(pty, 3, 9);
    ASSERT_TRUE(watch.WaitForCount("pw/rx", frames.size()));
    EXPECT_EQ(watch.Payloads("pw/rx"), frames);
}

TEST(HeadlessMqtt, OverTlsTheBrokerMustProveItselfAndMayAskForTheBridgesCertificate) {
    TempFolder folder;
    TestCertificates certificates(folder);
    ASSERT_TRUE(certificates.Made());
    BrokerConfig config;
    config.caFile = certificates.Ca();
    config.certFile = certificates.ServerCert();
    config.keyFile = certificates.ServerKey();
    TestBroker broker(folder.Root().string(), config);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    PseudoTerminal pty;
    const std::vector<std::string> withCertificate = {"--tls-cert", certificates.ClientCert(),
                                                      "--tls-key", certificates.ClientKey()};
    struct Row {
        std::vector<std::string> tls;
        std::string says;
    };
    const Row refused[] = {
        {{"--tls-ca", certificates.OtherCa(), "--tls-cert", certificates.ClientCert(), "--tls-key",
          certificates.ClientKey()},
         "the broker's certificate was not accepted: "},
        {{"--tls-ca", certificates.Ca(), "--tls-name", "broker.example", "--tls-cert",
          certificates.ClientCert(), "--tls-key", certificates.ClientKey()},
         "the broker's certificate was not accepted: "},
        // The broker asks for a certificate the bridge does not have.
        {{"--tls-ca", certificates.Ca()}, "cannot start the MQTT link: "},
    };
    for (const Row& row : refused) {
        // Every refused case uses the TLS port, and each must end with status 1 and the matching
        // reason.
        HeadlessProcess relay(folder, RunnerArgs(pty, broker.TlsPort(), "tls", row.tls));
        EXPECT_EQ(relay.WaitForExit(), 1) << relay.Err();
        EXPECT_NE(relay.Err().find(row.says), std::string::npos) << relay.Err();
    }

    MqttTestClient watch("watch");
    // The watcher uses the broker's plain port, since the broker serves both ports and the topics
    // are shared.
    ASSERT_TRUE(watch.Connect(broker.Port()));
    ASSERT_TRUE(watch.Subscribe("tls/#"));
    HeadlessProcess relay(
        folder, RunnerArgs(pty, broker.TlsPort(), "tls",
                           {"--tls-ca", certificates.Ca(), "--tls-cert", certificates.ClientCert(),
                            "--tls-key", certificates.ClientKey()}));
    ASSERT_TRUE(Says(relay, "relaying ")) << relay.Err();
    // The startup line must say the link runs over TLS.
    EXPECT_NE(relay.Err().find(", over TLS"), std::string::npos) << relay.Err();
    const Payloads frames = WriteFrames(pty, 5, 11);
    ASSERT_TRUE(watch.WaitForCount("tls/rx", frames.size()));
    EXPECT_EQ(watch.Payloads("tls/rx"), frames);
    // At 70000 bytes, the message is larger than one write of the port.
    const Bytes message = RandomBytes(70000, 12);
    ASSERT_TRUE(watch.Publish("tls/tx", message));
    EXPECT_EQ(pty.Read(message.size()), message);
}

TEST(HeadlessMqtt, AModbusMasterOnTheBrokerGetsEveryAnswerRightFromASlaveOnThePort) {
    TempFolder folder;
    TestBroker broker(folder.Root().string());
    ASSERT_TRUE(broker.Start()) << broker.Log();
    PseudoTerminal pty;
    // The baud rate affects the relay's idle gap, which must split each answer into exactly one
    // message.
    HeadlessProcess relay(folder, RunnerArgs(pty, broker.Port(), "rtu", {"--baud", "19200"}));
    ASSERT_TRUE(Says(relay, "relaying ")) << relay.Err();

    // The slave: each whole request with a right CRC gets its answer,
    // written at once, as a device would.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    // The slave reads in 50 ms slices, so it checks stop at least that often.
    std::thread slave([&] {
        Bytes pending;
        while (!stop.load()) {
            const Bytes got = pty.ReadUntil([](const Bytes& b) { return !b.empty(); },
                                            std::chrono::milliseconds(50));
            pending.insert(pending.end(), got.begin(), got.end());
            // Each read-registers request is 8 bytes: address, function, start (two bytes), count
            // (two bytes) and CRC (two bytes).
            while (pending.size() >= 8) {
                const Bytes request(pending.begin(), pending.begin() + 8);
                pending.erase(pending.begin(), pending.begin() + 8);
                // Start is big-endian: for i=3 it is 111, sent as 0x00 then 0x6F. Only request[5]
                // is used for the count because counts never exceed 60.
                const auto start = static_cast<uint16_t>(request[2] << 8 | request[3]);
                // The CRC is recomputed over the first six bytes, and a request that does not
                // match gets no answer.
                if (WithCrc(Bytes(request.begin(), request.begin() + 6)) != request) continue;
                // The answer goes out in a single write, as one frame.
                pty.Write(ReadRegistersAnswer(request[0], start, request[5]));
                ++answered;
            }
        }
    });
    MqttTestClient master("master");
    ASSERT_TRUE(master.Connect(broker.Port()));
    ASSERT_TRUE(master.Subscribe("rtu/rx"));
    constexpr size_t kRequests = 40;
    size_t right = 0;
    for (size_t i = 0; i < kRequests; ++i) {
        const auto start = static_cast<uint16_t>(i * 37);
        // Counts run from 1 to 40 here, and starts go up to 39 × 37 = 1443.
        const auto count = static_cast<uint8_t>(1 + i % 60);
        ASSERT_TRUE(master.Publish("rtu/tx", ReadRegistersRequest(0x11, start, count)));
        // A missing answer ends the loop, and the count checks below report it instead of the test
        // hanging.
        if (!master.WaitForCount("rtu/rx", i + 1)) break;
        if (master.Payloads("rtu/rx").back() == ReadRegistersAnswer(0x11, start, count)) ++right;
    }
    // The slave must be stopped and joined before the checks so that it no longer touches the
    // pseudo-terminal.
    stop = true;
    slave.join();
    EXPECT_EQ(right, kRequests) << relay.Err();
    // Exactly one message per request: no answer may be split or repeated.
    EXPECT_EQ(master.Payloads("rtu/rx").size(), kRequests);
}

TEST(HeadlessMqtt, AStopEndsAConnectToABrokerThatNeverAnswers) {
    TempFolder folder;
    TestCertificates certificates(folder);
    ASSERT_TRUE(certificates.Made());
    PseudoTerminal pty;
    // One that never answers the SYN; one whose kernel takes the connection
    // but nobody speaks MQTT, or TLS, on it.
    velmaro::nettest::SilentListener unanswered;
    // The kernel completes connects to this listener's port, but nothing reads or writes on them.
    velmaro::SocketDescriptor mute = velmaro::nettest::OpenListener();
    const int32_t mutePort = velmaro::BoundPort(mute.Get());
    struct Row {
        int32_t port;
        std::vector<std::string> extra;
    };
    const Row rows[] = {
        {unanswered.Port(), {}},
        {mutePort, {}},
        {mutePort, {"--tls-ca", certificates.Ca()}},
    };
    for (const Row& row : rows) {
        HeadlessProcess relay(folder, RunnerArgs(pty, row.port, "mute", row.extra));
        // After half a second, the relay must still be trying, neither failed nor exited.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_TRUE(relay.IsRunning()) << relay.Err();
        relay.Terminate();
        // A stop must end the pending connect or handshake and exit with status 0 within three
        // seconds.
        EXPECT_EQ(relay.WaitForExit(std::chrono::seconds(3)), 0) << row.port << relay.Err();
    }
}
