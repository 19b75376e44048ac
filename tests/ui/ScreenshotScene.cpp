// The scene of the README's pictures: the real program on a pseudo-terminal
// and a loopback UDP peer, with data in all four panes, and its send panel
// with a Modbus request in hex. It prints "ready", the main window's X id
// and the panel's once every pane shows data, and ends when standard input
// closes (or after 60 s). scripts/screenshot.sh takes the picture; this is no
// part of the program.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QSpinBox>
#include <cstdio>

#include "UiTestSupport.h"
#include "app/desktop/MainFrame.h"
#include "app/desktop/VelmaroApp.h"
#include "ui/SendPanel.h"

using namespace velmaro;
using namespace velmaro::test;

namespace {

const char* const kSerialLines[] = {
    "$METER,01,V=229.8,I=4.12,P=946.7W,E=1532.04kWh\r\n",
    "温度 23.4℃ 湿度 41% 气压 1013.2hPa\r\n",
    "$METER,01,V=230.1,I=4.09,P=941.2W,E=1532.05kWh\r\n",
    "温度 23.5℃ 湿度 41% 气压 1013.1hPa\r\n",
};
const QByteArray kNetworkCommands[] = {
    QByteArray("\x01\x03\x00\x00\x00\x0A\xC5\xCD", 8),
    QByteArray("READ 01\r\n"),
    QByteArray("\x01\x06\x00\x01\x00\x03\x98\x0B", 8),
};

void Drain(int fd) {
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    CVelmaroApp app(argc, argv);
    if (StartOnLoopback(app) != 1) return 1;
    PseudoTerminal terminal;
    LoopbackSocket peer(SOCK_DGRAM);
    fcntl(peer.Descriptor(), F_SETFL, fcntl(peer.Descriptor(), F_GETFL) | O_NONBLOCK);
    CVelmaroView& view = *app.View();
    OpenBothSides(view, terminal, peer);
    view.ControlAs<QCheckBox>(control::kNetRxHexBox)->click();     // network receive in hex
    view.ControlAs<QCheckBox>(control::kSerialTxHexBox)->click();  // serial send in hex
    if (app.Document()->m_netOpen.load() != 1 || app.Document()->m_serialOpen.load() != 1) {
        std::fprintf(stderr, "the scene's port or link did not open\n");
        return 1;
    }
    const int localPort = app.Document()->m_net.GetLocalPort();

    // The meter speaks every 150 ms, the network asks every 400 ms; what the
    // program sends on is read and dropped.
    int line = 0;
    QTimer meter;
    QObject::connect(&meter, &QTimer::timeout, [&] {
        Type(terminal, kSerialLines[line++ % std::size(kSerialLines)]);
        Drain(terminal.Master());
        Drain(peer.Descriptor());
    });
    meter.start(150);
    int command = 0;
    QTimer asker;
    QObject::connect(&asker, &QTimer::timeout, [&] {
        peer.SendTo(localPort, kNetworkCommands[command++ % std::size(kNetworkCommands)]);
    });
    asker.start(400);

    // Ready once every pane shows data, after a few rounds of each.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (int pane : {control::kSerialRxPane, control::kNetTxPane, control::kSerialTxPane,
                         control::kNetRxPane}) {
            if (view.ControlAs<QPlainTextEdit>(pane)->toPlainText().size() < 40) return;
        }
        if (command < 6) return;
        watch.stop();
        meter.stop();
        asker.stop();
        // The panel as a user leaves it after asking a meter for ten registers.
        app.MainFrame()->ShowSendPanel(static_cast<int>(SendPanel::Target::Network));
        SendPanel* panel = app.MainFrame()->ExistingSendPanel();
        panel->HexBox()->setChecked(true);
        panel->CrcBox()->setChecked(true);
        panel->Line()->setText(QStringLiteral("01 03 00 00 00 0A"));
        panel->SendLine();
        panel->PeriodBox()->setValue(500);
        std::printf("ready %llu %llu\n", static_cast<unsigned long long>(app.MainFrame()->winId()),
                    static_cast<unsigned long long>(panel->winId()));
        std::fflush(stdout);
    });
    watch.start(100);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char byte;
        if (read(STDIN_FILENO, &byte, 1) <= 0) app.MainFrame()->close();
    });
    QTimer::singleShot(60000, app.MainFrame(), &QWidget::close);
    return app.Run();
}
