// The trace entry of the receive group's menu and of the tray menu: the file
// question, the bytes relayed between a pseudo-terminal and a UDP peer as
// records of the file with the form's events around them, what the link
// tells by itself (a client that came and left), the stop from either menu, a
// file that cannot be written, and the program's end.
#include <sys/stat.h>

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "MainWindowFixture.h"
#include "UiTestSupport.h"
#include "app/desktop/MainFrame.h"
#include "ui/TraceMenu.h"

using namespace velmaro;
using namespace velmaro::test;

namespace {

struct Window : MainWindowFixture {
    QMenu* Menu(bool tray) const { return tray ? frame->TrayMenu() : GroupMenu(); }
    bool Tracing() const { return doc->m_trace.IsRunning(); }
};

QAction* Entry(QMenu* menu) { return menu->findChild<QAction*>(QString::fromUtf8(kTraceAction)); }

// What the entry reads when its menu opens.
QString EntryText(QMenu* menu) {
    emit menu->aboutToShow();
    return Entry(menu)->text();
}

const QString kStart = QString::fromUtf8(kStartTraceItem);
const QString kStop = QString::fromUtf8(kStopTraceItem);

// The position of the first line matching `pattern` at or after `from`; -1: none.
int LineIndex(const QStringList& lines, const QString& pattern, int from = 0) {
    const QRegularExpression wanted(pattern);
    for (int i = from; i < lines.size(); ++i) {
        if (wanted.match(lines[i]).hasMatch()) return i;
    }
    return -1;
}

constexpr char kTime[] = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z";

}  // namespace

class TraceTest : public QObject {
    Q_OBJECT
private slots:
    void entryTracesBothDirectionsUntilStopped_data();
    void entryTracesBothDirectionsUntilStopped();
    void whatTheLinkTellsIsInTheTrace();
    void fileThatCannotBeWrittenStartsNothing_data();
    void fileThatCannotBeWrittenStartsNothing();
    void theProgramsEndCompletesTheFile();
};

void TraceTest::entryTracesBothDirectionsUntilStopped_data() {
    QTest::addColumn<bool>("startFromTray");
    QTest::newRow("started from the group menu, stopped from the tray") << false;
    QTest::newRow("started from the tray, stopped from the group menu") << true;
}

void TraceTest::entryTracesBothDirectionsUntilStopped() {
    QFETCH(bool, startFromTray);
    MessageRecorder messages;
    QTemporaryDir folder;
    const QString file = folder.filePath("both.trace");
    QVERIFY(WriteFileBytes(file, "what was here before\n"));
    FileChooserRecorder chooser({file});
    PseudoTerminal terminal;
    LoopbackSocket peer(SOCK_DGRAM);
    Window made;
    QMenu* const starter = made.Menu(startFromTray);
    QMenu* const stopper = made.Menu(!startFromTray);
    QVERIFY(starter != nullptr && stopper != nullptr);
    QCOMPARE(EntryText(starter), kStart);

    Entry(starter)->trigger();
    QCOMPARE(chooser.Questions().size(), size_t{1});
    const FileQuestion& question = chooser.Questions().front();
    QVERIFY(question.purpose == FileQuestion::Purpose::Save);
    // A name of its own, in the working folder before any trace was written.
    const QRegularExpression proposed("^" +
                                      QRegularExpression::escape(QDir::current().absolutePath()) +
                                      "/velmaro-\\d{8}-\\d{6}\\.trace$");
    QVERIFY2(proposed.match(question.proposed).hasMatch(), qPrintable(question.proposed));
    QCOMPARE(question.filters.first(), QString("Trace Files (*.trace)"));
    QVERIFY(made.Tracing());
    // Both menus follow the one trace, also without being opened again.
    QCOMPARE(Entry(starter)->text(), kStop);
    QCOMPARE(Entry(stopper)->text(), kStop);

    OpenBothSides(made.frame->View(), terminal, peer);
    QCOMPARE(made.doc->m_netOpen.load(), uint8_t{1});
    QVERIFY(Type(terminal, "to the network"));
    QByteArray received;
    QTRY_VERIFY_WITH_TIMEOUT((received += peer.Receive(0)) == "to the network", kWaitMs);
    QVERIFY(peer.SendTo(made.doc->m_net.GetLocalPort(), "to the port"));
    QCOMPARE(ReadPort(terminal, 11), QByteArray("to the port"));

    Entry(stopper)->trigger();
    QVERIFY(!made.Tracing());
    QCOMPARE(Entry(starter)->text(), kStart);
    QCOMPARE(EntryText(stopper), kStart);
    const QByteArray traced = FileBytes(file);
    const QStringList lines = QString::fromUtf8(traced).split('\n');
    const QString time = QString::fromLatin1(kTime);
    const QString port = QRegularExpression::escape(PortPath(terminal));
    // In the order they happened, each after the one before.
    const int started = LineIndex(lines, "^# " + time + " velmaro \\S+ trace started$");
    const int opened =
        LineIndex(lines, "^# " + time + " serial port " + port + " opened \\(115200 baud", started);
    const int linked =
        LineIndex(lines,
                  "^# " + time + " UDP link started, local port \\d+, target 127\\.0\\.0\\.1:" +
                      QString::number(peer.Port()) + "$",
                  opened);
    const int sent = LineIndex(lines, "^" + time + " S>N 14$", linked);
    const int back = LineIndex(lines, "^" + time + " N>S 11$", sent);
    QVERIFY2(started > 0 && opened > started && linked > opened && sent > linked && back > sent,
             traced.constData());
    QVERIFY2(lines[sent + 1].endsWith("|to the network|"), traced.constData());
    QVERIFY2(lines[back + 1].endsWith("|to the port|"), traced.constData());
    // The stop is the file's last word; nothing of the earlier file is left.
    QVERIFY2(QRegularExpression("^# " + time + " trace stopped$")
                 .match(lines.value(lines.size() - 2))
                 .hasMatch(),
             traced.constData());
    QCOMPARE(lines.last(), QString());
    QVERIFY(!traced.contains("what was here before"));

    // Stopped, the relay goes on and the file gets nothing more.
    QVERIFY(peer.SendTo(made.doc->m_net.GetLocalPort(), "after"));
    QCOMPARE(ReadPort(terminal, 5), QByteArray("after"));
    QCOMPARE(FileBytes(file), traced);

    // The next trace is proposed in the folder of the last; cancelled, none runs.
    Entry(stopper)->trigger();
    QCOMPARE(chooser.Questions().size(), size_t{2});
    QCOMPARE(QFileInfo(chooser.Questions().back().proposed).absolutePath(), folder.path());
    QVERIFY(!made.Tracing());
    QCOMPARE(EntryText(starter), kStart);
    QVERIFY(messages.Texts().isEmpty());
}

// A TCP server tells of its clients from its own thread, with no box: the
// trace has them in their place among the bytes.
void TraceTest::whatTheLinkTellsIsInTheTrace() {
    MessageRecorder messages;
    QTemporaryDir folder;
    const QString file = folder.filePath("clients.trace");
    FileChooserRecorder chooser({file});
    Window made;
    Entry(made.GroupMenu())->trigger();
    QVERIFY(made.Tracing());
    auto* protocols = made.Get<QComboBox>(control::kProtocolList);
    protocols->setCurrentIndex(protocols->findText("TCP Server"));
    emit protocols->activated(protocols->currentIndex());
    made.Get<QLineEdit>(control::kLocalPortBox)->setText("0");
    made.Get<QAbstractButton>(control::kLinkButton)->click();
    const int port = made.doc->m_net.GetLocalPort();
    QVERIFY(port > 0);

    const QString time = QString::fromLatin1(kTime);
    QString client;
    {
        LoopbackSocket peer(SOCK_STREAM);
        client = "127\\.0\\.0\\.1:" + QString::number(peer.Port());
        const sockaddr_in server = LoopbackSocket::Address(port);
        QCOMPARE(
            ::connect(peer.Descriptor(), reinterpret_cast<const sockaddr*>(&server), sizeof server),
            0);
        QCOMPARE(::send(peer.Descriptor(), "hi", 2, MSG_NOSIGNAL), ssize_t{2});
        QTRY_COMPARE_WITH_TIMEOUT(made.doc->Stream(StreamId::NetRx).GetByteCount(), 2u, kWaitMs);
    }
    // The writer writes each record once its reorder window is over.
    QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(FileBytes(file))
                                 .contains(QRegularExpression("client " + client + " left\n")),
                             kWaitMs);
    Entry(made.GroupMenu())->trigger();
    QVERIFY(!made.Tracing());

    const QByteArray traced = FileBytes(file);
    const QStringList lines = QString::fromUtf8(traced).split('\n');
    const int came = LineIndex(lines, "^# " + time + " TCP \\S+: client " + client + " connected$");
    const int bytes = LineIndex(lines, "^" + time + " N>S 2$", came);
    const int left =
        LineIndex(lines, "^# " + time + " TCP \\S+: client " + client + " left$", bytes);
    QVERIFY2(came > 0 && bytes > came && left > bytes, traced.constData());
    QVERIFY(messages.Texts().isEmpty());
}

void TraceTest::fileThatCannotBeWrittenStartsNothing_data() {
    QTest::addColumn<QString>("chosen");  // in the test's folder
    QTest::addColumn<QString>("named");   // what the message names, in the same folder
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing folder") << "no/such/x.trace"
                                    << "no/such"
                                    << "No such file or directory (ENOENT)";
    QTest::newRow("a FIFO") << "fifo.trace"
                            << "fifo.trace"
                            << "a FIFO or device, not a regular file";
}

void TraceTest::fileThatCannotBeWrittenStartsNothing() {
    QFETCH(QString, chosen);
    QFETCH(QString, named);
    QFETCH(QString, reason);
    MessageRecorder messages;
    QTemporaryDir folder;
    const QString fifo = folder.filePath("fifo.trace");
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString good = folder.filePath("good.trace");
    FileChooserRecorder chooser({folder.filePath(chosen), good});
    Window made;
    QMenu* const menu = made.GroupMenu();
    QVERIFY(menu != nullptr);

    Entry(menu)->trigger();
    QCOMPARE(messages.Texts(), QStringList{folder.filePath(named) + ": " + reason});
    QVERIFY(!made.Tracing());
    QCOMPARE(EntryText(menu), kStart);
    QVERIFY(!QFileInfo::exists(folder.filePath("no")));
    struct stat info {};
    QCOMPARE(stat(QFile::encodeName(fifo).constData(), &info), 0);
    QVERIFY(S_ISFIFO(info.st_mode));
    // A refused file was not the folder used: the next trace is proposed
    // where it would have been, and starts.
    Entry(menu)->trigger();
    QCOMPARE(chooser.Questions().size(), size_t{2});
    QCOMPARE(QFileInfo(chooser.Questions().back().proposed).absolutePath(),
             QDir::current().absolutePath());
    QVERIFY(made.Tracing());
    QCOMPARE(EntryText(menu), kStop);
    QCOMPARE(messages.Texts().size(), 1);
}

void TraceTest::theProgramsEndCompletesTheFile() {
    QTemporaryDir folder;
    const QString file = folder.filePath("end.trace");
    FileChooserRecorder chooser({file});
    Window made;
    Entry(made.frame->TrayMenu())->trigger();
    QVERIFY(made.Tracing());
    made.doc->TraceEvent("just before the end");
    made.frame.reset();
    QVERIFY(!made.Tracing());
    const QStringList lines = QString::fromUtf8(FileBytes(file)).split('\n');
    QCOMPARE(lines.size(), 5);  // the header, three events and the empty rest
    QVERIFY2(lines[2].endsWith(" just before the end"), qPrintable(lines.join('\n')));
    QVERIFY2(
        QRegularExpression("^# " + QString::fromLatin1(kTime) + " trace stopped: the program ends$")
            .match(lines[3])
            .hasMatch(),
        qPrintable(lines.join('\n')));
}

QTEST_MAIN(TraceTest)
#include "TraceTest.moc"
