// ui_load: the desktop program under a steady load, on Qt's offscreen
// platform. A child process (TrafficDriver) sends 1 MB/s into the serial port
// (a pseudo-terminal) and 1 MB/s into the link, so all four panes show a
// stream; the program runs as a user starts it, with its own form and timers.
// The link is UDP, or (--peer tcp-stalled) the program's TCP client connected
// to a peer that reads for 5 s and then stops reading until the measuring is
// over: every refresh tick then flushes into a connection that takes nothing,
// and the window must not wait on it. The peer reads again for a few seconds
// at the end, to see what it was sent and which connections the program ended.
// Measured, per form (characters, then hex):
//   - how long the UI thread is unavailable: a probe thread posts a 0 ms
//     timer to it every 5 ms and the lateness of each is recorded (p50, p99,
//     max): a refresh tick that takes 80 ms shows as a probe 80 ms late;
//   - the program's CPU time over the wall time (all its threads: UI, serial
//     watch, socket receive; the driver is another process);
//   - its resident memory, once a second: after the warm-up, the largest and
//     the last, and the growth between them.
//   - the messages the program would have shown in a box, and when.
// Usage: ui_load [--seconds N] [--warmup N] [--rate BYTES_PER_S] [--form char|hex|both]
//                [--peer udp|tcp-stalled]
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TrafficDriver.h"
#include "app/desktop/VelmaroApp.h"
#include "transport/NetProtocol.h"
#include "ui/ControlIds.h"
#include "ui/MessageBox.h"
#include "ui/VelmaroView.h"

namespace velmaro::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace control;

// How long the stalled peer reads again before the counts are taken.
constexpr int kResumeSeconds = 5;
// How long the program's TCP client may take to make its first connection.
constexpr auto kConnectBound = std::chrono::seconds(5);
// Messages printed in full; the rest are counted.
constexpr std::size_t kMessagesShown = 12;

struct Options {
    int seconds = 300;
    int warmup = 20;
    uint64_t rate = 1000000;
    std::vector<bool> hexForms = {false, true};
    PeerKind peer = PeerKind::Udp;
};

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        char* end = nullptr;
        const long long number = std::strtoll(value.c_str(), &end, 10);
        const bool isNumber = end != value.c_str() && *end == '\0' && number > 0;
        if (name == "--seconds" && isNumber) {
            options.seconds = static_cast<int>(std::min(number, 86400LL));
        } else if (name == "--warmup" && isNumber) {
            options.warmup = static_cast<int>(std::min(number, 3600LL));
        } else if (name == "--rate" && isNumber) {
            options.rate = static_cast<uint64_t>(number);
        } else if (name == "--form" && (value == "char" || value == "hex" || value == "both")) {
            options.hexForms = value == "char"  ? std::vector<bool>{false}
                               : value == "hex" ? std::vector<bool>{true}
                                                : std::vector<bool>{false, true};
        } else if (name == "--peer" && (value == "udp" || value == "tcp-stalled")) {
            options.peer = value == "udp" ? PeerKind::Udp : PeerKind::TcpStalled;
        } else {
            return false;
        }
    }
    return true;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ResidentMiB() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

// Posts a 0 ms timer to the UI thread every 5 ms and samples the resident
// memory every second. The latenesses are recorded on the UI thread itself.
// Made and destroyed on the UI thread.
class Probe {
public:
    Probe() {
        m_thread = std::thread([this] { Run(); });
    }
    ~Probe() {
        {
            std::lock_guard hold(m_lock);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // UI thread: forget what was measured so far.
    void Restart() {
        m_lateness.clear();
        std::lock_guard hold(m_lock);
        m_resident.clear();
    }
    // UI thread.
    std::vector<double> Lateness() const { return m_lateness; }
    std::vector<double> Resident() {
        std::lock_guard hold(m_lock);
        return m_resident;
    }

private:
    void Run() {
        auto nextSample = Clock::now();
        std::unique_lock hold(m_lock);
        while (!m_stop) {
            const auto posted = Clock::now();
            QTimer::singleShot(0, &m_receiver, [this, posted] {
                m_lateness.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
            });
            if (posted >= nextSample) {
                m_resident.push_back(ResidentMiB());
                nextSample += std::chrono::seconds(1);
            }
            m_wake.wait_for(hold, std::chrono::milliseconds(5), [this] { return m_stop; });
        }
    }

    // Lives on the UI thread, where the timers fire; a timer still queued
    // when it goes is dropped with it.
    QObject m_receiver;
    std::vector<double> m_lateness;  // UI thread only
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::vector<double> m_resident;  // under m_lock
    std::thread m_thread;
};

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[at];
}

void RunEventsFor(int seconds) {
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
}

void SetChecked(CVelmaroView& view, int box, bool checked) {
    auto* check = view.ControlAs<QCheckBox>(box);
    if (check->isChecked() != checked) check->click();
}

// As a user picks it: the view reads the list on `activated`, which a change
// of the index alone does not emit.
void ChooseProtocol(CVelmaroView& view, int protocol) {
    auto* list = view.ControlAs<QComboBox>(kProtocolList);
    // The list holds the protocols in the order of their codes.
    list->setCurrentIndex(protocol - ProtocolUdp);
    emit list->activated(list->currentIndex());
}

// The TCP client connects in the background; UDP is ready at once.
bool WaitConnected(CVelmaroDoc& doc) {
    const auto giveUpAt = Clock::now() + kConnectBound;
    while (doc.m_net.GetLinkState().phase != LinkPhase::Connected) {
        if (Clock::now() >= giveUpAt) return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// A message the program would have shown in a box, with the seconds since
// the traffic started.
struct ToldMessage {
    double atSeconds;
    QString text;
};

void PrintMessages(const std::vector<ToldMessage>& messages) {
    std::printf("messages: %zu\n", messages.size());
    for (std::size_t i = 0; i < messages.size() && i < kMessagesShown; ++i) {
        std::printf("  %6.1f s  %s\n", messages[i].atSeconds,
                    messages[i].text.toStdString().c_str());
    }
    if (messages.size() > kMessagesShown) {
        std::printf("  ... and %zu more\n", messages.size() - kMessagesShown);
    }
}

int Main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: ui_load [--seconds N] [--warmup N] [--rate BYTES_PER_S] "
                     "[--form char|hex|both] [--peer udp|tcp-stalled]\n");
        return 2;
    }
    // Before any thread exists: the driver is a forked child.
    TrafficDriver driver;
    std::string error;
    const bool stalled = options.peer == PeerKind::TcpStalled;
    if (!driver.Start(options.rate, options.peer, error)) {
        std::fprintf(stderr, "ui_load: %s\n", error.c_str());
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    // No box may wait for a click here: a message before the traffic ends
    // the run, one during it is recorded.
    std::vector<ToldMessage> messages;
    Clock::time_point started = Clock::now();
    SetMessageBoxHandler([&messages, &started](QWidget*, const QString& text) {
        messages.push_back({std::chrono::duration<double>(Clock::now() - started).count(), text});
    });
    CVelmaroView::SetLocalAddressLookup([] {
        LocalAddressLookup found;
        found.address = "127.0.0.1";
        return found;
    });
    CVelmaroApp app(argc, argv);
    if (app.InitInstance() != 1) return 1;
    CVelmaroView& view = *app.View();

    view.ControlAs<QComboBox>(kPortList)->setEditText(QString::fromStdString(driver.SerialPath()));
    view.ControlAs<QPushButton>(kSerialButton)->click();
    ChooseProtocol(view, stalled ? ProtocolTcpClient : ProtocolUdp);
    view.ControlAs<QLineEdit>(kLocalPortBox)->setText(QString::number(driver.ProgramPort()));
    view.ControlAs<QLineEdit>(kTargetPortBox)->setText(QString::number(driver.DriverPort()));
    view.ControlAs<QPushButton>(kLinkButton)->click();
    CVelmaroDoc& doc = *app.Document();
    if (!messages.empty() || doc.m_serialOpen.load() != 1 || doc.m_netOpen.load() != 1 ||
        !WaitConnected(doc)) {
        QStringList texts;
        for (const ToldMessage& message : messages) texts << message.text;
        std::fprintf(stderr, "ui_load: the program could not open both sides: %s\n",
                     texts.join("; ").toStdString().c_str());
        return 1;
    }
    started = Clock::now();
    driver.Go();

    const std::string link = stalled ? "TCP to a peer that stops reading after " +
                                           std::to_string(kStalledPeerReadsFor.count()) + " s"
                                     : "UDP";
    std::printf(
        "ui_load: %llu bytes/s each way (pseudo-terminal and %s on 127.0.0.1), "
        "4 panes, platform %s, %ld cores\n",
        static_cast<unsigned long long>(options.rate), link.c_str(),
        qgetenv("QT_QPA_PLATFORM").data(), sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-5s %7s %9s %9s %9s %7s %7s %9s %9s %9s %9s %8s\n", "form", "seconds",
                "stall p50", "p99 ms", "max ms", "probes", "CPU %", "RSS MiB", "max", "end",
                "growth", "messages");
    std::fflush(stdout);
    Probe probe;
    for (const bool hex : options.hexForms) {
        for (const StreamControls& controls : kStreamControls) {
            SetChecked(view, controls.hexBox, hex);
        }
        RunEventsFor(options.warmup);
        probe.Restart();
        const double cpuBefore = CpuSeconds();
        const auto wallBefore = Clock::now();
        const double residentBefore = ResidentMiB();
        const std::size_t messagesBefore = messages.size();
        RunEventsFor(options.seconds);
        const double cpu = CpuSeconds() - cpuBefore;
        const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        const std::vector<double> lateness = probe.Lateness();
        const std::vector<double> resident = probe.Resident();
        const double residentMax =
            resident.empty() ? residentBefore : *std::max_element(resident.begin(), resident.end());
        const double residentEnd = resident.empty() ? residentBefore : resident.back();
        std::printf("%-5s %7.0f %9.2f %9.2f %9.2f %7zu %7.1f %9.1f %9.1f %9.1f %9.1f %8zu\n",
                    hex ? "hex" : "char", wall, Percentile(lateness, 0.5),
                    Percentile(lateness, 0.99),
                    lateness.empty() ? 0.0 : *std::max_element(lateness.begin(), lateness.end()),
                    lateness.size(), 100.0 * cpu / wall, residentBefore, residentMax, residentEnd,
                    residentMax - residentBefore, messages.size() - messagesBefore);
        std::fflush(stdout);
    }
    if (stalled) {
        driver.Resume();
        RunEventsFor(kResumeSeconds);
    }
    const TrafficCounts counts = driver.Finish();
    std::printf(
        "traffic: into the serial port %.1f MB, relayed to the network %.1f MB; "
        "into the link %.1f MB, relayed to the serial port %.1f MB\n",
        static_cast<double>(counts.serialSent) / 1e6,
        static_cast<double>(counts.networkEchoed) / 1e6,
        static_cast<double>(counts.networkSent) / 1e6,
        static_cast<double>(counts.serialEchoed) / 1e6);
    if (stalled) {
        std::printf(
            "peer: %llu connections from the program; seen to end: %llu with a FIN, %llu with a "
            "reset; read %.1f MB before it stopped reading, %.1f MB in %d s after\n",
            static_cast<unsigned long long>(counts.connections),
            static_cast<unsigned long long>(counts.connectionsFinished),
            static_cast<unsigned long long>(counts.connectionsReset),
            static_cast<double>(counts.takenBeforeStall) / 1e6,
            static_cast<double>(counts.takenAfterResume) / 1e6, kResumeSeconds);
    }
    PrintMessages(messages);
    SetMessageBoxHandler(nullptr);
    CVelmaroView::SetLocalAddressLookup(nullptr);
    return 0;
}

}  // namespace
}  // namespace velmaro::bench

int main(int argc, char** argv) { return velmaro::bench::Main(argc, argv); }
