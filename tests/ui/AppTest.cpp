// Start-up and end of the desktop program, and how the engine's messages reach
// the user.
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "UiTestSupport.h"
#include "app/desktop/AboutDialog.h"
#include "app/desktop/DesktopCheck.h"
#include "app/desktop/MainFrame.h"
#include "app/desktop/VelmaroApp.h"
#include "support/DottedAddress.h"
#include "support/Notifier.h"
#include "ui/FormTexts.h"
#include "ui/IpAddressField.h"

using namespace velmaro;
using namespace velmaro::test;

// Qt Test runs each private slot below as one case, calling init before every one; the moc file
// included at the end supplies the slot table these names are found through.
class AppTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void startUpShowsTheFormOnAFreshDocument();
    void formKeepsItsChoicesBetweenLaunches();
    void keptChoicesTheFormNoLongerOffersGiveDefaults();
    void messagesReachTheUserOnTheUiThread();
    void workerMessagesNeverStackBoxes();
    void messageBoxHasTheTitleAndOneButton_data();
    void messageBoxHasTheTitleAndOneButton();
    void desktopCheckBeforeQtStarts_data();
    void desktopCheckBeforeQtStarts();
    void programWithoutADisplaySaysWhy_data();
    void programWithoutADisplaySaysWhy();
    void endingWithBothSidesOpenStopsCleanly();
    void closingTheWindowUnderTrafficEndsCleanly();
    void exitFromTheIconMenuEndsTheProgramWhileHidden();
    void aboutBoxOpensFromF1AndTheIconMenu();

private:
    // Every CVelmaroApp in these cases is built from this count and vector, one program name and
    // no arguments.
    int m_argc = 1;
    // A writable array because argv entries are char*, sized for seven letters plus the
    // terminator.
    char m_name[8] = "velmaro";
    // The vector ends with nullptr, as argv conventionally does, after the one entry that m_argc
    // counts.
    char* m_argv[2] = {m_name, nullptr};
};

void AppTest::init() {
    // Each case starts as a first launch, on the machine's own address.
    IsolateFormMemory();
    // Removing the stored form choices keeps any case's saved settings from reaching the next
    // case's start-up.
    QFile::remove(FormMemoryFile());
    // A case that installs a fixed lookup and stops early without clearing it would otherwise
    // leave that lookup in force for the next case.
    CVelmaroView::SetLocalAddressLookup(nullptr);
}

void AppTest::startUpShowsTheFormOnAFreshDocument() {
    MessageRecorder messages;
    // Taken before the program starts, so the case knows which of the two address outcomes the
    // form must show.
    const LocalAddressLookup machine = LookUpLocalAddress();
    CVelmaroApp app(m_argc, m_argv);
    // InitInstance reports success as 1, and the window must already be shown when it returns.
    QCOMPARE(app.InitInstance(), 1);
    CMainFrame* frame = app.MainFrame();
    QVERIFY(frame->isVisible());
    QCOMPARE(frame->windowTitle(), QString("Korvessa - Velmaro"));
    QCOMPARE(frame->centralWidget(), app.View());
    // No menu bar is set; commands come from keys and the icon menu instead.
    QVERIFY(frame->menuWidget() == nullptr);
    // The window fits the form.
    QVERIFY(frame->width() >= app.View()->sizeHint().width());

    CVelmaroDoc& doc = *app.Document();
    // The serial defaults in the order the record holds them: port, then the four line settings.
    const SerialSettingsRecord defaults = {"COM1", {"115200", "N", "8", "1"}};
    QVERIFY(doc.m_serialSettings == defaults);
    QCOMPARE(doc.m_serialOpen.load(), uint8_t{0});
    QCOMPARE(doc.m_netOpen.load(), uint8_t{0});
    // Every stream starts empty, in text display, not capturing, and with no capture path.
    for (int i = 0; i < kStreamCount; ++i) {
        MonitorStream& stream = doc.Stream(static_cast<StreamId>(i));
        QCOMPARE(stream.GetByteCount(), 0u);
        QCOMPARE(stream.hexFlag.load(), uint8_t{0});
        QCOMPARE(stream.captureFlag.load(), uint8_t{0});
        QVERIFY(stream.GetCapturePath().empty());
    }

    // The machine's own address in both fields, or 255.255.255.255 and one
    // message when it has none.
    CVelmaroView& view = *app.View();
    // Both address fields start with the same value, whichever way the lookup went.
    const uint32_t local =
        view.ControlAs<IpAddressField>(control::kLocalAddressField)->GetAddress();
    QCOMPARE(view.ControlAs<IpAddressField>(control::kTargetAddressField)->GetAddress(), local);
    // With a working lookup the field shows the machine's dotted address and nothing is reported;
    // otherwise the fallback value is used and exactly one message is shown.
    if (machine.failure == LocalAddressLookup::None) {
        QCOMPARE(QString::fromStdString(FormatDottedAddress(local)),
                 QString::fromStdString(machine.address));
        QVERIFY(messages.Texts().isEmpty());
    } else {
        QCOMPARE(local, kNoAddress);
        QCOMPARE(messages.Texts().size(), 1);
    }
    QCOMPARE(view.ControlAs<QComboBox>(control::kPortList)->currentText(), QString("COM1"));
    QCOMPARE(view.ControlAs<QLineEdit>(control::kLocalPortBox)->text(), QString("3000"));
    QCOMPARE(view.ControlAs<QLineEdit>(control::kTargetPortBox)->text(), QString("3500"));
    // Neither refresh timer is running at start-up.
    QVERIFY(!view.IsTimerRunning(control::kSerialRefreshTimer));
    QVERIFY(!view.IsTimerRunning(control::kNetworkRefreshTimer));
}

// Three launches in turn: the first sets every control and closes, the second reloads and leaves a
// malformed port in a box, the third checks what was kept.
void AppTest::formKeepsItsChoicesBetweenLaunches() {
    MessageRecorder messages;
    {
        CVelmaroApp first(m_argc, m_argv);
        QCOMPARE(StartOnLoopback(first), 1);
        CVelmaroView& view = *first.View();
        // The port list takes free text, so a path that is not among its entries is set as edit
        // text.
        view.ControlAs<QComboBox>(control::kPortList)->setEditText("/dev/ttyUSB7");
        view.ControlAs<QComboBox>(control::kBaudRateList)->setCurrentText("9600");
        view.ControlAs<QComboBox>(control::kDataBitsList)->setCurrentText("7");
        view.ControlAs<QComboBox>(control::kStopBitsList)->setCurrentText("2");
        view.ControlAs<QComboBox>(control::kParityList)->setCurrentText("Even");
        view.ControlAs<QComboBox>(control::kProtocolList)->setCurrentText("TCP Server");
        // Applies the new protocol to the rest of the form; after the reload it shows as the
        // disabled target address field.
        view.OnProtocolChange();
        view.ControlAs<IpAddressField>(control::kLocalAddressField)->SetAddress(0x7F000002u);
        view.ControlAs<IpAddressField>(control::kTargetAddressField)->SetAddress(0xC0000207u);
        // Typed, not yet used by a command: kept all the same.
        view.ControlAs<QLineEdit>(control::kLocalPortBox)->setText("4100");
        view.ControlAs<QLineEdit>(control::kTargetPortBox)->setText("502");
        // Closing the window is what stores the choices; the file is checked once both scopes have
        // ended.
        first.MainFrame()->close();
    }
    {
        // Letters left in a box at the close: no message, the port read last
        // is kept.
        CVelmaroApp again(m_argc, m_argv);
        // A fixed loopback lookup makes the form's own address default known.
        CVelmaroView::SetLocalAddressLookup([] {
            return LocalAddressLookup{LocalAddressLookup::None, "127.0.0.1"};
        });
        QCOMPARE(again.InitInstance(), 1);
        auto* box = again.View()->ControlAs<QLineEdit>(control::kTargetPortBox);
        QCOMPARE(box->text(), QString("502"));
        // "5o2" holds a letter o; closing with it neither shows a message nor replaces the 502
        // read last.
        box->setText("5o2");
        again.MainFrame()->close();
        QVERIFY(messages.Texts().isEmpty());
    }
    QVERIFY(QFile::exists(FormMemoryFile()));

    CVelmaroApp second(m_argc, m_argv);
    CVelmaroView::SetLocalAddressLookup([] {
        return LocalAddressLookup{LocalAddressLookup::None, "127.0.0.1"};
    });
    QCOMPARE(second.InitInstance(), 1);
    CVelmaroView& view = *second.View();
    // The two helpers read a list's current text or an address field in dotted form, by control
    // number.
    auto list = [&](int number) { return view.ControlAs<QComboBox>(number)->currentText(); };
    auto address = [&](int number) {
        return QString::fromStdString(
            FormatDottedAddress(view.ControlAs<IpAddressField>(number)->GetAddress()));
    };
    QCOMPARE(list(control::kPortList), QString("/dev/ttyUSB7"));
    QCOMPARE(list(control::kBaudRateList), QString("9600"));
    QCOMPARE(list(control::kDataBitsList), QString("7"));
    QCOMPARE(list(control::kStopBitsList), QString("2"));
    QCOMPARE(list(control::kParityList), QString("Even"));
    QCOMPARE(list(control::kProtocolList), QString("TCP Server"));
    // "TCP Server" is entry 2 of the protocol list, counted from 0.
    QCOMPARE(view.GetProtocolIndex(), int16_t{2});
    QVERIFY(!view.Control(control::kTargetAddressField)->isEnabled());
    QCOMPARE(address(control::kLocalAddressField), QString("127.0.0.2"));
    QCOMPARE(address(control::kTargetAddressField), QString("192.0.2.7"));
    // The ports come from the boxes as typed in the first launch, although no command ever used
    // them.
    QCOMPARE(view.GetLocalPort(), 4100);
    QCOMPARE(view.GetTargetPort(), 502);
    QCOMPARE(view.ControlAs<QLineEdit>(control::kLocalPortBox)->text(), QString("4100"));

    // Ctrl+N gives the form's defaults again.
    QVERIFY(QTest::qWaitForWindowActive(second.MainFrame()));
    // The key only reaches the window once it is active, hence the wait before it.
    QTest::keyClick(second.MainFrame(), Qt::Key_N, Qt::ControlModifier);
    QCOMPARE(list(control::kPortList), QString("COM1"));
    QCOMPARE(list(control::kBaudRateList), QString("115200"));
    QCOMPARE(list(control::kParityList), QString("None"));
    QCOMPARE(address(control::kTargetAddressField), QString("127.0.0.1"));
    QCOMPARE(view.ControlAs<QLineEdit>(control::kLocalPortBox)->text(), QString("3000"));
    QCOMPARE(view.ControlAs<QLineEdit>(control::kTargetPortBox)->text(), QString("3500"));
    QVERIFY(messages.Texts().isEmpty());
    // Restores the machine lookup for whatever the case does after this point.
    CVelmaroView::SetLocalAddressLookup(nullptr);
}

// Every kept value here is outside what the form offers: a baud rate not in the list, unknown
// parity and protocol, an address part over 255, a port over 65535 and a port that is not a
// number.
void AppTest::keptChoicesTheFormNoLongerOffersGiveDefaults() {
    MessageRecorder messages;
    // init removed only the file, so its folder may be missing before the write.
    QDir().mkpath(QFileInfo(FormMemoryFile()).path());
    QVERIFY(WriteFileBytes(FormMemoryFile(),
                           "[serial]\nbaudRate=12345\nparity=Sideways\n"
                           "[network]\nprotocol=Carrier Pigeon\n"
                           "localAddress=300.1.2.3\nlocalPort=70000\n"
                           "targetPort=http\n"));
    CVelmaroApp app(m_argc, m_argv);
    CVelmaroView::SetLocalAddressLookup([] {
        return LocalAddressLookup{LocalAddressLookup::None, "127.0.0.1"};
    });
    QCOMPARE(app.InitInstance(), 1);
    CVelmaroView::SetLocalAddressLookup(nullptr);
    CVelmaroView& view = *app.View();
    QCOMPARE(view.ControlAs<QComboBox>(control::kBaudRateList)->currentText(), QString("115200"));
    QCOMPARE(view.ControlAs<QComboBox>(control::kParityList)->currentText(), QString("None"));
    QCOMPARE(view.ControlAs<QComboBox>(control::kProtocolList)->currentText(), QString("UDP"));
    QCOMPARE(view.ControlAs<IpAddressField>(control::kLocalAddressField)->GetAddress(),
             0x7F000001u);
    QCOMPARE(view.GetLocalPort(), 3000);
    QCOMPARE(view.GetTargetPort(), 3500);
    // Each bad value falls back to its default silently; none of them produces a message.
    QVERIFY(messages.Texts().isEmpty());
}

void AppTest::messagesReachTheUserOnTheUiThread() {
    QStringList shown;
    QList<QThread*> threads;
    // The handler replaces the real box, recording each text and the thread it ran on.
    SetMessageBoxHandler([&](QWidget*, const QString& text) {
        shown << text;
        threads << QThread::currentThread();
    });
    {
        CVelmaroApp app(m_argc, m_argv);
        // An empty lookup result gives a start-up message, which is cleared just below so only
        // this case's messages are counted.
        CVelmaroView::SetLocalAddressLookup([] { return LocalAddressLookup{}; });
        QCOMPARE(app.InitInstance(), 1);
        CVelmaroView::SetLocalAddressLookup(nullptr);
        shown.clear();
        threads.clear();

        // On the UI thread the box is shown before the call returns.
        NotifyUser("串口打开失败，请检查！");
        // On the UI thread the handler has already run by the time NotifyUser returns.
        QCOMPARE(shown, QStringList{QString::fromUtf8("串口打开失败，请检查！")});

        // From a worker thread it waits for the UI thread.
        std::thread worker([] { NotifyUser("内存不足"); });
        worker.join();
        // The worker has finished, yet its message is still queued; QTRY processes events until it
        // arrives.
        QCOMPARE(shown.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 2, kWaitMs);
        QCOMPARE(shown.back(), QString::fromUtf8("内存不足"));
        // The worker's box was shown on the UI thread, not on the worker.
        QCOMPARE(threads.back(), QThread::currentThread());

        // Diagnostics are never boxes.
        NotifyDiagnostic("open /dev/ttyS0: permission denied");
        QCoreApplication::processEvents();
        QCOMPARE(shown.size(), 2);

        // A message queued as the program ends is dropped, not shown late.
        std::thread late([] { NotifyUser("late"); });
        late.join();
    }
    // Processing events after the program ends delivers nothing, and a call made later shows no
    // box either, so the count stays at 2.
    QCoreApplication::processEvents();
    NotifyUser("after the end");
    QCOMPARE(shown.size(), 2);
    SetMessageBoxHandler(nullptr);
}

void AppTest::workerMessagesNeverStackBoxes() {
    // A box runs its own event loop while it waits for a click, and that
    // loop delivers the next queued worker message: a link that keeps
    // failing (a peer too slow every few seconds) stacked one box on
    // another while nobody was at the screen.
    DesktopNotifier notifier;
    // Installed for this case only and removed again at its end with nullptr.
    InstallNotifier(&notifier);
    // Joining the worker makes sure each message is queued before the caller goes on.
    const auto fromWorker = [](const std::string& text) {
        std::thread worker([text] { NotifyUser(text); });
        worker.join();
    };
    QStringList shown;
    // open counts boxes shown at once; mostOpen keeps the highest count seen.
    int open = 0;
    int mostOpen = 0;
    SetMessageBoxHandler([&](QWidget*, const QString& text) {
        shown << text;
        mostOpen = std::max(mostOpen, ++open);
        if (shown.size() == 1) {
            // The first box stays open while more messages come than one box takes.
            for (int message = 1; message <= DesktopNotifier::kMostInOneBox + 2; ++message) {
                fromWorker("ended " + std::to_string(message));
                QCoreApplication::processEvents();
            }
        }
        --open;
    });
    fromWorker("ended 0");
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 2, kWaitMs);
    QCoreApplication::processEvents();
    // A peak of 1 shows that no box opened inside another.
    QCOMPARE(mostOpen, 1);
    QCOMPARE(shown.size(), 2);
    QCOMPARE(shown[0], QString("ended 0"));
    // The newest, in order, after a line that counts the ones left out.
    QStringList second = shown[1].split('\n');
    // One line counting what was left out, then the kMostInOneBox newest messages.
    QCOMPARE(second.size(), DesktopNotifier::kMostInOneBox + 1);
    QCOMPARE(second.front(), QString("(2 earlier messages left out)"));
    // With messages 1 to kMostInOneBox + 2 and only kMostInOneBox kept, messages 1 and 2 are
    // dropped, so the first kept line is "ended 3".
    QCOMPARE(second[1], QString("ended 3"));
    QCOMPARE(second.back(), QString("ended %1").arg(DesktopNotifier::kMostInOneBox + 2));

    // Once closed, the next message has a box of its own again.
    fromWorker("later");
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 3, kWaitMs);
    QCOMPARE(shown.back(), QString("later"));
    SetMessageBoxHandler(nullptr);
    InstallNotifier(nullptr);
}

void AppTest::messageBoxHasTheTitleAndOneButton_data() {
    QTest::addColumn<QString>("message");
    QTest::newRow("engine") << QString(text::kHostLookupError);
    QTest::newRow("short validation") << QString::fromUtf8(text::kEnterInteger);
}

// ShowMessageBox blocks until its box closes, so a timer started beforehand finds the modal box,
// reads it and accepts it from inside the box's own loop.
void AppTest::messageBoxHasTheTitleAndOneButton() {
    QFETCH(QString, message);
    QString title;
    QString text;
    int buttons = -1;
    int width = 0;
    int roomForTitle = 0;
    QTimer poll;
    QDeadlineTimer deadline(kWaitMs);
    connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Keeps polling until the box appears; once the deadline passes it stops without a box and
        // leaves the fields unset for the checks to fail on.
        if (box == nullptr && !deadline.hasExpired()) return;
        if (box != nullptr) {
            title = box->windowTitle();
            text = box->text();
            buttons = static_cast<int>(box->buttons().size());
            width = box->width();
            // The caption in bold beside a title bar's icon and three buttons.
            QFont bold = QApplication::font("QMdiSubWindowTitleBar");
            bold.setBold(true);
            // Room for the title: its width in the bold title-bar font plus four title-bar
            // heights, one for the icon and one for each of three buttons.
            roomForTitle = QFontMetrics(bold).horizontalAdvance(title) +
                           4 * box->style()->pixelMetric(QStyle::PM_TitleBarHeight);
            // Accepting the box is what lets ShowMessageBox return.
            box->accept();
        }
        poll.stop();
    });
    poll.start(10);
    ShowMessageBox(nullptr, message);
    QCOMPARE(title, QString("Velmaro"));
    QCOMPARE(text, message);
    QCOMPARE(buttons, 1);
    // The box must be wide enough that its title is not cut.
    QVERIFY2(width >= roomForTitle, qPrintable(QString("%1 < %2").arg(width).arg(roomForTitle)));
}

void AppTest::desktopCheckBeforeQtStarts_data() {
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("refused");
    // Rows name the environment variables and command-line words the check sees, and whether it
    // must refuse to start.
    QTest::newRow("nothing") << QStringList{} << QStringList{} << true;
    // An empty DISPLAY is refused just like a missing one.
    QTest::newRow("empty DISPLAY") << QStringList{"DISPLAY="} << QStringList{} << true;
    QTest::newRow("X11") << QStringList{"DISPLAY=:0"} << QStringList{} << false;
    QTest::newRow("Wayland") << QStringList{"WAYLAND_DISPLAY=wayland-0"} << QStringList{} << false;
    QTest::newRow("QT_QPA_PLATFORM")
        << QStringList{"QT_QPA_PLATFORM=vnc"} << QStringList{} << false;
    QTest::newRow("-platform") << QStringList{} << QStringList{"-platform", "offscreen"} << false;
    QTest::newRow("--platform") << QStringList{} << QStringList{"--platform", "vnc"} << false;
    // "-platform" with no name after it does not count as a platform choice.
    QTest::newRow("-platform without a name") << QStringList{} << QStringList{"-platform"} << true;
}

void AppTest::desktopCheckBeforeQtStarts() {
    QFETCH(QStringList, environment);
    QFETCH(QStringList, arguments);
    QFETCH(bool, refused);
    // The strings are kept in words so the c_str pointers in argv stay valid through the call.
    std::vector<std::string> words{"velmaro"};
    for (const QString& argument : arguments) words.push_back(argument.toStdString());
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    const std::string message =
        MissingDesktopMessage(static_cast<int>(argv.size()), argv.data(), [&](const char* name) {
            for (const QString& entry : environment) {
                if (entry.section('=', 0, 0) == name) return entry.section('=', 1).toStdString();
            }
            return std::string();
        });
    // An empty message means the program may start; any text means it refuses.
    QCOMPARE(!message.empty(), refused);
}

void AppTest::programWithoutADisplaySaysWhy_data() {
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("says");
    QTest::newRow("none") << QString() << QString("neither DISPLAY nor WAYLAND_DISPLAY is set");
    // A display that is named but not there: Qt's own failure, without the abort.
    QTest::newRow("unreachable") << QString("unix:/nonexistent/velmaro-test:0")
                                 << QString("the window cannot be shown");
}

// Runs the built program as a child process and reads what it prints when it has no usable
// display.
void AppTest::programWithoutADisplaySaysWhy() {
    QFETCH(QString, display);
    QFETCH(QString, says);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // All three variables are removed, so only the row's DISPLAY, if any, decides the outcome.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(name);
    }
    if (!display.isEmpty()) environment.insert("DISPLAY", display);
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(VELMARO_PROGRAM, QStringList{});
    QVERIFY(program.waitForFinished(kWaitMs));
    const QString error = QString::fromUtf8(program.readAllStandardError());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    // A normal exit with code 1 rather than a crash or abort.
    QCOMPARE(program.exitCode(), 1);
    QVERIFY2(error.contains(says), qPrintable(error));
    const QStringList lines = error.trimmed().split('\n');
    // Without any display the explanation takes at most two lines; for a named display Qt's own
    // lines may come first.
    QVERIFY2(lines.size() <= 2 || !display.isEmpty(), qPrintable(error));
    // Where to show it instead, and what runs without one.
    QVERIFY2(lines.back().contains("ssh -X") && lines.back().contains("velmaro-headless"),
             qPrintable(error));
    // Everything is written to standard error, nothing to standard output.
    QVERIFY(program.readAllStandardOutput().isEmpty());
}

void AppTest::endingWithBothSidesOpenStopsCleanly() {
    MessageRecorder messages;
    PseudoTerminal terminal;
    LoopbackSocket peer(SOCK_DGRAM);
    // Held by a unique_ptr so the program can be ended in the middle of the case.
    auto app = std::make_unique<CVelmaroApp>(m_argc, m_argv);
    QCOMPARE(StartOnLoopback(*app), 1);
    CVelmaroView& view = *app->View();
    OpenBothSides(view, terminal, peer);
    QCOMPARE(app->Document()->m_serialOpen.load(), uint8_t{1});
    QCOMPARE(app->Document()->m_netOpen.load(), uint8_t{1});
    // Data in flight both ways while the program ends.
    QVERIFY(Type(terminal, QByteArray(4096, 's')));
    QVERIFY(peer.SendTo(app->Document()->m_net.GetLocalPort(), QByteArray(4096, 'n')));
    // Destroying the program ends it with both sides open.
    app.reset();
    QVERIFY(messages.Texts().isEmpty());
    // The port was let go: it opens again at once.
    Form form;
    form.SetPort(PortPath(terminal));
    form.Click(control::kSerialButton);
    QCOMPARE(form.Caption(control::kSerialButton), QString::fromUtf8(text::kCloseSerial));
}

void AppTest::closingTheWindowUnderTrafficEndsCleanly() {
    MessageRecorder messages;
    PseudoTerminal terminal;
    LoopbackSocket peer(SOCK_DGRAM);
    // Bytes both ways at once until the program has ended, at most 30 s.
    // Nobody reads the terminal, so the relay to the port ends up blocked in
    // a write; the link floods the network receive pane.
    struct Traffic {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        ~Traffic() { Stop(); }
        void Stop() {
            stop = true;
            for (std::thread& thread : threads) thread.join();
            threads.clear();
        }
    } traffic;
    // Counted before the program starts, so threads the program leaves behind would show in the
    // final comparison.
    const int threadsBefore = CountOwnThreads();
    auto app = std::make_unique<CVelmaroApp>(m_argc, m_argv);
    QCOMPARE(StartOnLoopback(*app), 1);
    CVelmaroView& view = *app->View();
    OpenBothSides(view, terminal, peer);
    QCOMPARE(app->Document()->m_netOpen.load(), uint8_t{1});
    const int localPort = app->Document()->m_net.GetLocalPort();
    // Each thread carries its own 30 s deadline, so traffic stops even if Stop is never reached.
    traffic.threads.emplace_back([&, deadline = QDeadlineTimer(30000)] {
        const QByteArray chunk(512, 's');
        while (!traffic.stop && !deadline.hasExpired()) {
            // When the write fails, the thread waits 1 ms before trying again.
            if (write(terminal.Master(), chunk.constData(), size_t(chunk.size())) < 0) usleep(1000);
        }
    });
    traffic.threads.emplace_back([&, deadline = QDeadlineTimer(30000)] {
        const QByteArray chunk(1024, 'n');
        while (!traffic.stop && !deadline.hasExpired()) {
            peer.SendTo(localPort, chunk);
            usleep(100);
        }
    });
    CVelmaroDoc& doc = *app->Document();
    // Both receive counters above zero show traffic really flows before the window is closed.
    QTRY_VERIFY_WITH_TIMEOUT(doc.Stream(StreamId::SerialRx).GetByteCount() > 0 &&
                                 doc.Stream(StreamId::NetRx).GetByteCount() > 0,
                             kWaitMs);

    QTimer closer;
    closer.setSingleShot(true);
    // The close is timed to happen inside Run's event loop, 200 ms after it starts.
    connect(&closer, &QTimer::timeout, app->MainFrame(), &QWidget::close);
    closer.start(200);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // A hang makes Run return 99, failing the comparison instead of blocking the test.
    connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(kWaitMs);
    QCOMPARE(app->Run(), 0);
    watchdog.stop();
    app.reset();
    // No thread of the program outlives it: only the two traffic threads are left.
    QCOMPARE(CountOwnThreads(), threadsBefore + 2);
    traffic.Stop();
    QVERIFY(messages.Texts().isEmpty());
}

// The window is hidden first, so the program must end through the icon menu alone.
void AppTest::exitFromTheIconMenuEndsTheProgramWhileHidden() {
    MessageRecorder messages;
    CVelmaroApp app(m_argc, m_argv);
    QCOMPARE(app.InitInstance(), 1);
    app.MainFrame()->hide();
    QList<QAction*> items = app.MainFrame()->TrayMenu()->actions();
    // The packing entries follow a separator, and the trace's entry another.
    QCOMPARE(items.size(), 7);
    QCOMPARE(items[6]->text(), QString::fromUtf8("保存收发记录…"));
    QCOMPARE(items[0]->text(), QString("About Velmaro..."));
    QCOMPARE(items[1]->text(), QString::fromUtf8("退出"));
    QTimer exit;
    exit.setSingleShot(true);
    // Triggered 50 ms into Run, from within its event loop.
    connect(&exit, &QTimer::timeout, items[1], &QAction::trigger);
    exit.start(50);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(kWaitMs);
    QCOMPARE(app.Run(), 0);
    // Ending the program does not show the window again.
    QVERIFY(!app.MainFrame()->isVisible());
}

void AppTest::aboutBoxOpensFromF1AndTheIconMenu() {
    MessageRecorder messages;
    CVelmaroApp app(m_argc, m_argv);
    QCOMPARE(app.InitInstance(), 1);
    CMainFrame* frame = app.MainFrame();
    frame->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(frame));
    // The About box must behave the same whether F1 or the icon menu's first entry opens it.
    const std::pair<const char*, std::function<void()>> openers[] = {
        {"F1", [frame] { QTest::keyClick(frame, Qt::Key_F1); }},
        {"icon menu", [frame] { frame->TrayMenu()->actions().front()->trigger(); }},
    };
    for (const auto& [name, open] : openers) {
        QString title;
        QStringList texts;
        QString okText;
        QRect okArea;
        QSize size;
        // The callback runs while the box is open modally: it reads the box and closes it with
        // Return.
        ModalAnswerer<CAboutDlg> about([&](CAboutDlg* box) {
            title = box->windowTitle();
            for (QLabel* label : box->findChildren<QLabel*>()) {
                if (!label->text().isEmpty()) texts << label->text();
                // Every label shows its whole text without being clipped.
                QVERIFY(label->sizeHint().width() <= label->width());
            }
            const auto buttons = box->findChildren<QPushButton*>();
            QCOMPARE(buttons.size(), 1);
            okText = buttons.front()->text();
            okArea = buttons.front()->geometry();
            QVERIFY(buttons.front()->isDefault());
            size = box->size();
            // Return closes the box through its default OK button.
            QTest::keyClick(box, Qt::Key_Return);
        });
        open();
        QVERIFY2(about.Answered(), name);
        QCOMPARE(title, QString("About Velmaro"));
        QCOMPARE(texts, QStringList{"Velmaro, Version 1.0"});
        QCOMPARE(okText, QString("OK"));
        // Dialog units are turned into pixels with the frame's DPI, so the button at 113,41 sized
        // 50x14 and the box sized 170x62 are compared in pixels.
        const DialogUnits units(frame->logicalDpiX(), frame->logicalDpiY());
        QCOMPARE(okArea, units.Rect(113, 41, 50, 14));
        QCOMPARE(size, units.Size(170, 62));
        // Closed by its OK: nothing modal is left.
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }
    QVERIFY(messages.Texts().isEmpty());
}

// Creates the application object and runs every case of AppTest.
QTEST_MAIN(AppTest)
#include "AppTest.moc"
