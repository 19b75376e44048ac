#include "app/headless/HeadlessRunner.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/headless/HeadlessTrace.h"
#include "app/headless/ServiceNotify.h"
#include "bridge/VelmaroDoc.h"
#include "support/Backoff.h"
#include "support/CaptureFile.h"
#include "support/LocalAddress.h"
#include "support/Notifier.h"
#include "support/PosixWait.h"
#include "transport/NetProtocol.h"
#include "transport/NetSocket.h"

namespace velmaro {
namespace {

// Messages for the user go to standard error, one line each. While a side is
// being opened they are held back: the runner then prints its own line that
// names the port or endpoint and the reason.
class HeadlessNotifier : public Notifier {
public:
    void ShowMessage(const Text& text) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_holding) return;
        Tell(text);
    }
    void Diagnostic(const Text& text) override {
        std::lock_guard<std::mutex> hold(m_lock);
        Tell(text);
    }
    void Hold(bool holding) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_holding = holding;
    }
    // Every line told from now on is an event of this document's trace too
    // (a link that came up or went down, a client, a port gone and back);
    // null before the document goes.
    void TraceInto(CVelmaroDoc* doc) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_traced = doc;
    }

private:
    void Tell(const Text& text) {
        std::fprintf(stderr, "velmaro-headless: %s\n", text.c_str());
        if (m_traced != nullptr) m_traced->TraceEvent(text);
    }
    std::mutex m_lock;
    bool m_holding = false;
    CVelmaroDoc* m_traced = nullptr;
};

// The runner's own lines for a person: on standard error, and in the trace,
// as the engine's are.
void Say(const Text& text) { NotifyDiagnostic(text); }

Text FormatCounts(CVelmaroDoc& doc) {
    char line[128];
    std::snprintf(
        line, sizeof line, "serial-rx=%u net-tx=%u net-rx=%u serial-tx=%u\n",
        doc.Stream(StreamId::SerialRx).GetByteCount(), doc.Stream(StreamId::NetTx).GetByteCount(),
        doc.Stream(StreamId::NetRx).GetByteCount(), doc.Stream(StreamId::SerialTx).GetByteCount());
    return line;
}

// The state of the link in one word, as the periodic line shows it.
Text FormatLinkState(const NetLinkState& state) {
    switch (state.phase) {
        case LinkPhase::Connecting:
            return "connecting";
        case LinkPhase::Reconnecting:
            return "reconnecting-in-" +
                   std::to_string(SecondsUntilRetry(state, std::chrono::steady_clock::now())) + "s";
        case LinkPhase::Failed:
            return "failed";
        case LinkPhase::Stopped:
            return "stopped";
        default:
            return "connected";
    }
}

// The periodic line: the four counts first, as in the last line (what
// reads them needs no change), then the state of each side.
Text FormatStats(CVelmaroDoc& doc, const HeadlessOptions& options, bool serialGone) {
    const bool server =
        options.protocol == ProtocolTcpServer || options.protocol == ProtocolRfc2217Server;
    const bool monitors = options.clients.monitorPort >= 0;
    Text line = FormatCounts(doc);
    line.pop_back();
    line += serialGone ? " serial=gone" : " serial=open";
    line += " net=" + FormatLinkState(doc.m_net.GetLinkState());
    if (server) line += " clients=" + std::to_string(doc.m_net.GetClientCount());
    if (monitors) line += " monitors=" + std::to_string(doc.m_net.GetMonitorCount());
    if (!options.allow.IsEmpty() || (server && options.tlsContext)) {
        line += " refused=" + std::to_string(doc.m_net.GetRefusedCount());
    }
    return line + "\n";
}

// What systemd shows while the bridge runs: the side that is not working,
// else that it relays.
const char* ServiceState(bool serialGone, bool linkDown) {
    if (serialGone) return "serial port gone";
    if (linkDown) return "reconnecting";
    return "relaying";
}

void PrintLine(const Text& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

bool StartCaptures(CVelmaroDoc& doc, const HeadlessOptions& options) {
    for (const CaptureRequest& request : options.captures) {
        Text resolved, error;
        if (!ResolveCapturePath(request.path, resolved, error) ||
            CreateCaptureFile(resolved, &error) != 1) {
            Say("cannot create capture file: " + error);
            return false;
        }
        MonitorStream& stream = doc.Stream(request.stream);
        stream.SetCapturePath(resolved);
        stream.captureFlag = 1;
    }
    return true;
}

sigset_t StopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    return stop;
}

// Waits up to `wait` for SIGINT or SIGTERM; true when one came.
bool StopSignalWithin(std::chrono::nanoseconds wait) {
    const sigset_t stop = StopSignals();
    const timespec timeout = ToPosixWait(wait);
    return sigtimedwait(&stop, nullptr, &timeout) > 0;
}

enum class Opening { Open, Failed, Stopped };

// One try at opening a side: empty `reason` once open; `stopped` when a stop
// signal came while the try waited (a TCP client's connect).
struct OpeningTry {
    Text reason;
    bool stopped = false;
};

// One side opened: at once, or with --wait retried until it opens or a stop
// signal comes. The user hears of the first failure and of every change of
// reason, one line each, not of every attempt.
Opening OpenSide(bool wait, const char* what, const std::function<OpeningTry()>& open) {
    Backoff backoff;
    Text told;
    for (;;) {
        const OpeningTry tried = open();
        if (tried.stopped) return Opening::Stopped;
        const Text& reason = tried.reason;
        if (reason.empty()) {
            if (!told.empty()) Say(Text(what) + " is up");
            return Opening::Open;
        }
        if (!wait) {
            Say("cannot " + Text(what) + ": " + reason);
            return Opening::Failed;
        }
        const std::chrono::milliseconds pause = backoff.Next();
        if (reason != told) {
            Say("waiting to " + Text(what) + ": " + reason + "; retrying");
            TellServiceStatus(std::string("waiting to ") + what + ": " + reason);
            told = reason;
        }
        if (StopSignalWithin(pause)) return Opening::Stopped;
    }
}

// Starts the link. A TCP client connects in the background and is waited for
// here, where a stop signal is seen at once: a server that never answers
// would otherwise hold the runner for the whole connect bound.
OpeningTry StartLink(CVelmaroDoc& doc) {
    if (doc.OpenNetworkSide() != 1) return {doc.m_net.GetLastOpenError()};
    constexpr auto kLook = std::chrono::milliseconds(20);
    for (;;) {
        const NetLinkState state = doc.m_net.GetLinkState();
        if (state.phase == LinkPhase::Connected) return {};
        if (state.phase == LinkPhase::Failed) {
            doc.CloseNetworkSide();
            return {state.failure};
        }
        if (StopSignalWithin(kLook)) return {Text(), true};
    }
}
// The options into the document: the serial settings, the link, packing
// and how long the close may take.
void ApplyOptions(CVelmaroDoc& doc, const HeadlessOptions& options) {
    doc.OnNewDocument();
    Text ownAddress;
    if (options.localAddress.empty() || options.remoteAddress.empty()) {
        ownAddress = LookUpLocalAddress().address;
        if (ownAddress.empty()) ownAddress = "255.255.255.255";
    }
    doc.m_serialSettings = {options.port,
                            {options.baud, options.parityName, options.dataBits, options.stopBits}};
    doc.m_netProtocol = options.protocol;
    doc.m_netLocalAddress = options.localAddress.empty() ? ownAddress : options.localAddress;
    doc.m_netLocalPort = options.localPort;
    doc.m_netRemoteAddress = options.remoteAddress.empty() ? ownAddress : options.remoteAddress;
    doc.m_netRemotePort = options.remotePort;
    doc.SetPacking(options.packing);
    doc.m_packGapCharacters = options.gapCharacters;
    doc.m_packLongestMs = options.packMaxMs;
    // A service that is stopped owes its peer every byte it counted: no
    // window waits on the close here, so a send that moves may go on for
    // longer than on the desktop, and a peer that pauses under the stall
    // bound is not yet stuck. Still bounded well inside systemd's stop time.
    SendLimits limits;
    limits.closeGrace = std::chrono::seconds(10);
    limits.stuckBound = limits.stallBound;
    doc.m_net.SetSendLimits(limits);
    doc.m_net.SetConnectInBackground(true);
    doc.m_net.SetClientLimits(options.clients);
    doc.m_net.SetAllowList(options.allow);
    doc.m_net.SetTls(options.tlsContext, options.tls.peerName);
    doc.m_net.SetMqtt(options.mqtt);
}

// The captures, the serial side, then the link (each retried under --wait).
// Failed: exit status 1; Stopped: a stop signal ended a wait.
Opening OpenSides(CVelmaroDoc& doc, const HeadlessOptions& options, HeadlessNotifier& notifier) {
    if (!StartCaptures(doc, options)) return Opening::Failed;
    notifier.Hold(true);
    // The reason already names the port.
    Opening opening = OpenSide(options.wait, "open serial port", [&doc] {
        return OpeningTry{doc.OpenSerialSide() == 1 ? Text() : doc.m_serial.GetLastOpenError()};
    });
    if (opening == Opening::Open) {
        const Text linkWhat =
            std::string("start the ") + NetProtocolName(options.protocol) + " link";
        opening = OpenSide(options.wait, linkWhat.c_str(), [&doc] { return StartLink(doc); });
    }
    notifier.Hold(false);
    return opening;
}

// Relays until SIGINT or SIGTERM. The loop wakes every period in either
// packing: under idle-gap packing the watch thread sends by itself, but the
// port's state (gone, back), the link's and an RFC 2217 client's modem lines
// are looked at here.
void RelayUntilStopped(CVelmaroDoc& doc, const HeadlessOptions& options) {
    using Clock = std::chrono::steady_clock;
    const auto flushPeriod = std::chrono::milliseconds(options.flushMs);
    const auto statsPeriod = std::chrono::seconds(options.statsSeconds);
    auto nextFlush = Clock::now() + flushPeriod;
    auto nextStats = Clock::now() + statsPeriod;
    bool serialGone = false;
    bool linkDown = false;
    for (;;) {
        auto wake = nextFlush;
        if (options.statsSeconds != 0 && nextStats < wake) wake = nextStats;
        if (StopSignalWithin(wake - Clock::now())) return;
        const auto now = Clock::now();
        // The port and the link tell standard error themselves, one line per
        // change; systemd learns of it here.
        const bool gone = doc.m_serial.IsPortGone();
        const bool down = doc.m_net.GetLinkState().phase != LinkPhase::Connected;
        if (gone != serialGone || down != linkDown) {
            serialGone = gone;
            linkDown = down;
            TellServiceStatus(ServiceState(serialGone, linkDown));
        }
        if (now >= nextFlush) {
            if (options.packing == PackingMode::FixedTick) doc.OnFlushTick();
            // RFC 2217: a modem line that changed, or a line error, is told to
            // the client.
            doc.m_comPort.PollPortState();
            nextFlush += flushPeriod;
            if (nextFlush < now) nextFlush = now + flushPeriod;  // fell behind: don't burst
        }
        if (options.statsSeconds != 0 && now >= nextStats) {
            PrintLine(FormatStats(doc, options, serialGone));
            nextStats += statsPeriod;
        }
    }
}

// The serial side first: closing it sends what its buffer still holds, and
// no byte can arrive after that flush to be counted but never sent. Then the
// link, which lets queued data go out while the peer takes it. Returns the
// counts line.
Text CloseInOrder(CVelmaroDoc& doc) {
    TellServiceStopping();
    doc.CloseSerialSide();
    doc.CloseNetworkSide();
    return FormatCounts(doc);
}

// One line that says the bridge is up, and between what: a server names
// where it listens, UDP and a TCP client where they send from and to. On
// standard error, with the other state lines: standard output is the counts'.
void TellRelaying(CVelmaroDoc& doc, const HeadlessOptions& options) {
    const bool server =
        options.protocol == ProtocolTcpServer || options.protocol == ProtocolRfc2217Server;
    Text where = "local " + doc.m_netLocalAddress + ":" + std::to_string(doc.m_net.GetLocalPort());
    if (server) {
        where += ", listening";
        if (options.clients.maxClients > 1) {
            where += " for up to " + std::to_string(options.clients.maxClients) + " clients";
        }
        if (options.clients.monitorPort >= 0) {
            where += ", monitor port " + std::to_string(doc.m_net.GetMonitorPort());
        }
    } else if (options.protocol == ProtocolMqtt) {
        where = "broker " + doc.m_net.GetRemoteAddress() + ":" +
                std::to_string(doc.m_net.GetRemotePort()) + ", topics " + options.mqtt.topicPrefix +
                "/{rx,tx,state}";
    } else {
        where += " target " + doc.m_net.GetRemoteAddress() + ":" +
                 std::to_string(doc.m_net.GetRemotePort());
    }
    if (options.tlsContext) {
        where += options.tlsContext->ChecksClients() ? ", over TLS with client certificates"
                                                     : ", over TLS";
    }
    Say("relaying " + options.port + " (" + options.baud + " baud) and " +
        NetProtocolName(options.protocol) + " " + where);
}

}  // namespace

void BlockStopSignals() {
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

int RunHeadless(const HeadlessOptions& options) {
    // Standard output carries only what a script reads: the counts.
    SetStartLineDescriptor(STDERR_FILENO);
    HeadlessNotifier notifier;
    InstallNotifier(&notifier);
    auto doc = std::make_unique<CVelmaroDoc>();
    ApplyOptions(*doc, options);
    if (!StartTrace(*doc, options)) {
        InstallNotifier(nullptr);
        return 1;
    }
    notifier.TraceInto(doc.get());

    const Opening opening = OpenSides(*doc, options, notifier);
    if (opening != Opening::Open) {
        if (opening == Opening::Stopped) TellServiceStopping();
        doc->CloseBothSides();
        const Text counts = FormatCounts(*doc);
        notifier.TraceInto(nullptr);
        StopTrace(*doc, counts);
        doc.reset();
        // A stop signal during a wait is a clean end: what was counted (the
        // port's bytes while the link was awaited) is told as at any stop.
        if (opening == Opening::Stopped) PrintLine(counts);
        InstallNotifier(nullptr);
        return opening == Opening::Failed ? 1 : 0;
    }

    TellRelaying(*doc, options);
    TellServiceReady();

    RelayUntilStopped(*doc, options);
    const Text counts = CloseInOrder(*doc);
    notifier.TraceInto(nullptr);
    StopTrace(*doc, counts);
    // Destroying the document makes a fresh (never started) transport, which
    // prints its own lines: the counts come after them, as the last line.
    doc.reset();
    PrintLine(counts);
    InstallNotifier(nullptr);
    return 0;
}

}  // namespace velmaro
