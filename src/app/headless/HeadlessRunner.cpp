#include "headless/HeadlessRunner.h"

#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "bridge/VelmaroDoc.h"
#include "support/CaptureFile.h"
#include "support/LocalAddress.h"
#include "support/Notifier.h"

namespace velmaro {
namespace {

// Messages for the user go to standard error, one line each. While a side is
// being opened they are held back: the runner then prints its own line that
// names the port or endpoint and the reason.
class HeadlessNotifier : public INotifier {
public:
    void ShowMessage(const Text& text) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_holding) return;
        Print(text);
    }
    void Diagnostic(const Text& text) override {
        std::lock_guard<std::mutex> hold(m_lock);
        Print(text);
    }
    void Hold(bool holding) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_holding = holding;
    }

private:
    static void Print(const Text& text) {
        std::fprintf(stderr, "velmaro-headless: %s\n", text.c_str());
    }
    std::mutex m_lock;
    bool m_holding = false;
};

Text FormatCounts(CVelmaroDoc& doc) {
    char line[128];
    std::snprintf(line, sizeof line, "serial-rx=%u net-tx=%u net-rx=%u serial-tx=%u\n",
                  doc.Stream(StreamId::SerialRx).GetByteCount(),
                  doc.Stream(StreamId::NetTx).GetByteCount(),
                  doc.Stream(StreamId::NetRx).GetByteCount(),
                  doc.Stream(StreamId::SerialTx).GetByteCount());
    return line;
}

void PrintLine(const Text& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

const char* ProtocolName(int32_t protocol) {
    switch (protocol) {
        case 1: return "UDP";
        case 2: return "TCP client";
        case 4: return "RFC 2217 server";
        default: return "TCP server";
    }
}

bool StartCaptures(CVelmaroDoc& doc, const HeadlessOptions& options) {
    for (const CaptureRequest& request : options.captures) {
        Text resolved, error;
        if (!ResolveCapturePath(request.path, resolved, error) ||
            CreateCaptureFile(resolved, &error) != 1) {
            std::fprintf(stderr, "velmaro-headless: cannot create capture file: %s\n", error.c_str());
            return false;
        }
        MonitorStream& stream = doc.Stream(request.stream);
        stream.SetCapturePath(resolved);
        stream.captureFlag = 1;
    }
    return true;
}

}  // namespace

void BlockStopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

int RunHeadless(const HeadlessOptions& options) {
    HeadlessNotifier notifier;
    InstallNotifier(&notifier);
    auto doc = std::make_unique<CVelmaroDoc>();
    doc->OnNewDocument();

    Text ownAddress;
    if (options.localAddress.empty() || options.remoteAddress.empty()) {
        ownAddress = LookUpLocalAddress().address;
        if (ownAddress.empty()) ownAddress = "255.255.255.255";
    }
    doc->m_serialSettings = {options.port, options.baud, options.parityName, options.dataBits,
                             options.stopBits, Text()};
    doc->m_netProtocol = options.protocol;
    doc->m_netLocalAddress = options.localAddress.empty() ? ownAddress : options.localAddress;
    doc->m_netLocalPort = options.localPort;
    doc->m_netRemoteAddress = options.remoteAddress.empty() ? ownAddress : options.remoteAddress;
    doc->m_netRemotePort = options.remotePort;
    doc->SetPacking(options.packing);
    doc->m_packGapCharacters = options.gapCharacters;
    doc->m_packLongestMs = options.packMaxMs;

    int exitCode = 0;
    if (!StartCaptures(*doc, options)) {
        exitCode = 1;
    } else {
        notifier.Hold(true);
        if (doc->OpenSerialSide() != 1) {
            std::fprintf(stderr, "velmaro-headless: cannot open serial port %s\n",
                         doc->m_serial.GetLastOpenError().c_str());
            exitCode = 1;
        } else if (doc->OpenNetworkSide() != 1) {
            std::fprintf(stderr, "velmaro-headless: cannot start the %s link: %s\n",
                         ProtocolName(options.protocol), doc->m_net.GetLastOpenError().c_str());
            exitCode = 1;
        }
        notifier.Hold(false);
    }
    if (exitCode != 0) {
        doc->CloseBothSides();
        doc.reset();
        InstallNotifier(nullptr);
        return exitCode;
    }

    // One line that says the bridge is up, and between what.
    std::printf("relaying %s (%s baud) and %s local %s:%d target %s:%d\n", options.port.c_str(),
                options.baud.c_str(), ProtocolName(options.protocol),
                doc->m_netLocalAddress.c_str(), doc->m_net.GetLocalPort(),
                doc->m_net.GetRemoteAddress().c_str(), doc->m_net.GetRemotePort());
    std::fflush(stdout);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    using Clock = std::chrono::steady_clock;
    const auto flushPeriod = std::chrono::milliseconds(options.flushMs);
    const auto statsPeriod = std::chrono::seconds(options.statsSeconds);
    // Under idle-gap packing the watch thread sends by itself: no tick, unless
    // an RFC 2217 client is to hear of modem lines that change.
    const bool ticking = options.packing == PackingMode::FixedTick || doc->m_comPort.IsActive();
    auto nextFlush = ticking ? Clock::now() + flushPeriod : Clock::time_point::max();
    auto nextStats = Clock::now() + statsPeriod;
    for (;;) {
        auto wake = nextFlush;
        if (options.statsSeconds != 0 && nextStats < wake) wake = nextStats;
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now());
        timespec timeout{};
        if (wait.count() > 0) {
            timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
            timeout.tv_nsec = static_cast<long>(wait.count() % 1000000000);
        }
        const bool forever = wake == Clock::time_point::max();
        // SIGINT or SIGTERM
        if (sigtimedwait(&stop, nullptr, forever ? nullptr : &timeout) > 0) break;
        const auto now = Clock::now();
        if (now >= nextFlush) {
            if (options.packing == PackingMode::FixedTick) doc->OnFlushTick();
            // RFC 2217: a modem line that changed is told to the client.
            doc->m_comPort.PollModemState();
            nextFlush += flushPeriod;
            if (nextFlush < now) nextFlush = now + flushPeriod;  // fell behind: don't burst
        }
        if (options.statsSeconds != 0 && now >= nextStats) {
            PrintLine(FormatCounts(*doc));
            nextStats += statsPeriod;
        }
    }

    // The serial side first: closing it sends what its buffer still holds,
    // and no byte can arrive after that flush to be counted but never sent.
    // Then the link, which lets queued data go out while the peer takes it.
    doc->CloseSerialSide();
    doc->CloseNetworkSide();
    const Text counts = FormatCounts(*doc);
    // Destroying the document makes a fresh (never started) transport, which
    // prints its own lines: the counts come after them, as the last line.
    doc.reset();
    PrintLine(counts);
    InstallNotifier(nullptr);
    return 0;
}

}  // namespace velmaro
