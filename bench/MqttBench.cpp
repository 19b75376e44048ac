// What the MQTT link costs a request and its answer, beside the TCP link in
// the same run: a master sends a Modbus-like request, the slave on the
// pseudo-terminal answers at once, and the master times the round trip
// (p50, p99). Over MQTT the master publishes to PREFIX/tx and reads PREFIX/rx
// through a mosquitto broker on loopback; over TCP it talks to a tcp-server.
// Then frames per second: the slave sends short frames paced at 115200 baud
// with a gap between them, and the broker's subscriber counts the messages.
//
//   build/bench/mqtt_bench [--requests 500] [--rounds 3] [--frames 1000] [--gap 10]
//
// A pseudo-terminal moves bytes far faster than a serial line, so the round
// trip is the relay's and the broker's own cost. The figures to trust on a
// shared machine are the ratios of one run: MQTT against TCP.
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "HeadlessProcess.h"
#include "ModbusRtu.h"
#include "MqttTestClient.h"
#include "NetTestSupport.h"
#include "PacedLine.h"
#include "PseudoTerminal.h"
#include "TempFolder.h"
#include "TestBroker.h"

using namespace velmaro::test;
using Clock = std::chrono::steady_clock;

namespace {

using Bytes = std::vector<uint8_t>;

struct Options {
    size_t requests = 500;
    size_t rounds = 3;
    size_t frames = 1000;
    // Character times between two frames: the packing cuts at 3.5.
    size_t gap = 10;
};

// The slave: answers each 8-byte request at once, until stopped.
class Slave {
public:
    explicit Slave(PseudoTerminal& pty) : m_pty(pty), m_thread([this] { Run(); }) {}
    ~Slave() {
        m_stop = true;
        m_thread.join();
    }

private:
    void Run() {
        Bytes pending;
        while (!m_stop.load()) {
            const Bytes got = m_pty.ReadUntil([](const Bytes& b) { return !b.empty(); },
                                              std::chrono::milliseconds(20));
            pending.insert(pending.end(), got.begin(), got.end());
            while (pending.size() >= 8) {
                const auto start = static_cast<uint16_t>(pending[2] << 8 | pending[3]);
                const uint8_t count = pending[5];
                pending.erase(pending.begin(), pending.begin() + 8);
                m_pty.Write(ReadRegistersAnswer(0x11, start, count));
            }
        }
    }
    PseudoTerminal& m_pty;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[at];
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

double Microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

std::vector<std::string> Runner(const PseudoTerminal& pty, std::vector<std::string> link) {
    std::vector<std::string> args = {"--port", pty.SlavePath(), "--baud", "115200"};
    args.insert(args.end(), link.begin(), link.end());
    return args;
}

bool WaitRelaying(const HeadlessProcess& relay) {
    return WaitUntil([&] { return relay.Relaying(); }, std::chrono::seconds(20));
}

// Round trips over MQTT, in microseconds; empty when the scene failed.
std::vector<double> MqttRoundTrips(const TestBroker& broker, const TempFolder& folder,
                                   size_t requests) {
    PseudoTerminal pty;
    HeadlessProcess relay(
        folder, Runner(pty, {"--protocol", "mqtt", "--remote-ip", "127.0.0.1", "--remote-port",
                             std::to_string(broker.Port()), "--mqtt-topic", "bench"}));
    if (!WaitRelaying(relay)) return {};
    Slave slave(pty);
    MqttTestClient master("bench-master");
    if (!master.Connect(broker.Port()) || !master.Subscribe("bench/rx")) return {};
    std::vector<double> trips;
    for (size_t i = 0; i < requests; ++i) {
        const auto start = static_cast<uint16_t>(i);
        const auto began = Clock::now();
        // QoS 1, as the bridge's: the publish returns on the broker's
        // acknowledgement; the answer's arrival ends the round trip.
        if (!master.Publish("bench/tx", ReadRegistersRequest(0x11, start, 8), 1)) return {};
        if (!master.WaitForCount("bench/rx", i + 1)) return {};
        trips.push_back(Microseconds(Clock::now() - began));
    }
    relay.Terminate();
    relay.WaitForExit();
    return trips;
}

std::vector<double> TcpRoundTrips(const TempFolder& folder, size_t requests) {
    PseudoTerminal pty;
    HeadlessProcess relay(folder, Runner(pty, {"--protocol", "tcp-server", "--local-ip",
                                               "127.0.0.1", "--local-port", "0"}));
    if (!WaitRelaying(relay)) return {};
    const auto port = relay.RelayingLocalPort();
    if (!port) return {};
    Slave slave(pty);
    velmaro::SocketDescriptor master = velmaro::nettest::ConnectTo(*port);
    if (!master.IsOpen()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // accepted
    std::vector<double> trips;
    for (size_t i = 0; i < requests; ++i) {
        const auto start = static_cast<uint16_t>(i);
        const Bytes answer = ReadRegistersAnswer(0x11, start, 8);
        const auto began = Clock::now();
        if (!velmaro::nettest::SendAll(master.Get(), ReadRegistersRequest(0x11, start, 8)))
            return {};
        if (velmaro::nettest::ReadUpTo(master.Get(), answer.size()) != answer) return {};
        trips.push_back(Microseconds(Clock::now() - began));
    }
    relay.Terminate();
    relay.WaitForExit();
    return trips;
}

// Frames of 32 bytes at the frame rate of 115200 baud with `gap` character
// times between them: messages that arrived, and frames a second from the
// first frame to the last message.
struct FrameRate {
    size_t sent = 0;
    size_t messages = 0;
    size_t singleFrames = 0;  // messages that are one frame, whole
    bool allBytesInOrder = false;
    double perSecond = 0;
};

FrameRate MqttFrames(const TestBroker& broker, const TempFolder& folder, size_t frames,
                     size_t gap) {
    FrameRate rate;
    PseudoTerminal pty;
    HeadlessProcess relay(
        folder, Runner(pty, {"--protocol", "mqtt", "--remote-ip", "127.0.0.1", "--remote-port",
                             std::to_string(broker.Port()), "--mqtt-topic", "rate"}));
    if (!WaitRelaying(relay)) return rate;
    MqttTestClient watch("bench-watch");
    if (!watch.Connect(broker.Port()) || !watch.Subscribe("rate/rx")) return rate;
    const auto perByte = CharacterTimeAt(115200);
    std::vector<Bytes> sent;
    for (size_t i = 0; i < frames; ++i) {
        Bytes frame(32);
        for (size_t b = 0; b < frame.size(); ++b) frame[b] = static_cast<uint8_t>(i * 7 + b);
        sent.push_back(frame);
    }
    // Each frame in one write, the next one a frame time of the line later
    // (at absolute times, so that a late wake-up does not slow the rate):
    // a writer paced byte by byte on a busy machine would pause inside its
    // frames longer than the gap the packing cuts at.
    const auto began = Clock::now();
    const auto frameTime = perByte * static_cast<int64_t>(32 + gap);
    for (size_t i = 0; i < sent.size(); ++i) {
        std::this_thread::sleep_until(began + frameTime * static_cast<int64_t>(i));
        pty.Write(sent[i]);
    }
    // Until every frame came, or none came for a second (frames the packing
    // joined arrive as fewer messages).
    auto last = Clock::now();
    for (size_t count = watch.Payloads("rate/rx").size(); count < frames;) {
        if (!watch.WaitForCount("rate/rx", count + 1, std::chrono::seconds(1))) break;
        count = watch.Payloads("rate/rx").size();
        last = Clock::now();
    }
    const auto took = last - began;
    const auto got = watch.Payloads("rate/rx");
    rate.sent = frames;
    rate.messages = got.size();
    Bytes sentBytes, gotBytes;
    for (const Bytes& frame : sent) sentBytes.insert(sentBytes.end(), frame.begin(), frame.end());
    for (const Bytes& message : got) {
        gotBytes.insert(gotBytes.end(), message.begin(), message.end());
        if (message.size() == 32) ++rate.singleFrames;
    }
    rate.allBytesInOrder = gotBytes == sentBytes;
    rate.perSecond = static_cast<double>(got.size()) / std::chrono::duration<double>(took).count();
    relay.Terminate();
    relay.WaitForExit();
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const size_t value = std::strtoul(argv[i + 1], nullptr, 10);
        if (name == "--requests") options.requests = value;
        if (name == "--rounds") options.rounds = value;
        if (name == "--frames") options.frames = value;
        if (name == "--gap") options.gap = value;
    }
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    TempFolder folder;
    TestBroker broker(folder.Root().string(), BrokerConfig{"", "", false, "", "", ""});
    if (!broker.Start()) {
        std::fprintf(stderr, "mqtt_bench: the broker did not start:\n%s", broker.Log().c_str());
        return 1;
    }
    std::vector<double> mqttP50, mqttP99, tcpP50, tcpP99, ratioP50, ratioP99;
    for (size_t round = 0; round < options.rounds; ++round) {
        // Interleaved, so that a change in the machine's load falls on both.
        const std::vector<double> mqtt = MqttRoundTrips(broker, folder, options.requests);
        const std::vector<double> tcp = TcpRoundTrips(folder, options.requests);
        if (mqtt.empty() || tcp.empty()) {
            std::fprintf(stderr, "mqtt_bench: round %zu failed (mqtt %zu, tcp %zu trips)\n", round,
                         mqtt.size(), tcp.size());
            return 1;
        }
        mqttP50.push_back(Percentile(mqtt, 0.5));
        mqttP99.push_back(Percentile(mqtt, 0.99));
        tcpP50.push_back(Percentile(tcp, 0.5));
        tcpP99.push_back(Percentile(tcp, 0.99));
        ratioP50.push_back(mqttP50.back() / tcpP50.back());
        ratioP99.push_back(mqttP99.back() / tcpP99.back());
        std::printf("round %zu: mqtt p50 %.0f us p99 %.0f us | tcp p50 %.0f us p99 %.0f us\n",
                    round + 1, mqttP50.back(), mqttP99.back(), tcpP50.back(), tcpP99.back());
    }
    std::printf("\nround trip, %zu requests x %zu rounds (median of the rounds)\n",
                options.requests, options.rounds);
    std::printf("  mqtt  p50 %8.0f us   p99 %8.0f us\n", Median(mqttP50), Median(mqttP99));
    std::printf("  tcp   p50 %8.0f us   p99 %8.0f us\n", Median(tcpP50), Median(tcpP99));
    std::printf("  mqtt / tcp  p50 x%.2f   p99 x%.2f\n", Median(ratioP50), Median(ratioP99));
    const FrameRate rate = MqttFrames(broker, folder, options.frames, options.gap);
    std::printf(
        "\nframes of 32 bytes at 115200 baud, %zu character times apart (line limit %.0f/s)\n",
        options.gap, 115200.0 / 10 / static_cast<double>(32 + options.gap));
    std::printf(
        "  sent %zu, messages %zu (%zu of one frame each), every byte in order: %s, "
        "%.0f messages/s\n",
        rate.sent, rate.messages, rate.singleFrames, rate.allBytesInOrder ? "yes" : "NO",
        rate.perSecond);
    return 0;
}
