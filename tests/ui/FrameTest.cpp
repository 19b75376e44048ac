// The main window on the offscreen platform (which has no notification area):
// its shape, minimizing without a tray, the tray callback's identity, and the
// document keys with what they do to an open bridge.
#include <QCheckBox>
#include <QMenuBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include "MainWindowFixture.h"
#include "UiTestSupport.h"
#include "app/desktop/MainFrame.h"

using namespace velmaro;
using namespace velmaro::test;

// A Qt Test suite that builds the main frame over a fixture document and drives it with Ctrl key
// clicks and control clicks, then checks the caption, the view's controls and the document's open
// flags. Frame wraps the fixture's frame: Show waits until the window is active so later key
// clicks reach it, and Get, Text and Click reach the view's controls by their numbers. Tests that
// touch files create a FileChooserRecorder loaded with answers in the order questions will come,
// and usually a MessageRecorder to collect message texts, both before the Frame. Declaring
// TrayMouse as a metatype lets it serve as a data column in trayCallback_data.
Q_DECLARE_METATYPE(CMainFrame::TrayMouse)

namespace {

// Caption of a document with no file; tests compare against it after construction, after Ctrl+N
// and after a save that was cancelled or failed.
const QString kUntitledCaption = QString("Korvessa - Velmaro");

// The main window, with the keys and clicks these tests use.
struct Frame : MainWindowFixture {
    // Returns whether the window became active; callers QVERIFY it so that later key clicks are
    // not sent to an inactive window.
    bool Show() const {
        frame->show();
        frame->activateWindow();
        return QTest::qWaitForWindowActive(frame.get());
    }
    // With the default modifier, Press(Qt::Key_N) sends Ctrl+N; the int is cast to Qt::Key.
    void Press(int key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier) const {
        QTest::keyClick(frame.get(), Qt::Key(key), modifiers);
    }
    CVelmaroView& View() const { return frame->View(); }
    template <class T>
    T* Get(int number) const {
        // Text tries the types in turn and moves on whenever this gives null.
        return View().ControlAs<T>(number);
    }
    // Checked as line edit, then plain-text pane, then button, so a checkbox yields its label; a
    // number matching none yields an empty string.
    QString Text(int number) const {
        if (auto* edit = Get<QLineEdit>(number)) return edit->text();
        if (auto* pane = Get<QPlainTextEdit>(number)) return pane->toPlainText();
        if (auto* button = Get<QAbstractButton>(number)) return button->text();
        return QString();
    }
    // No null check: the number must name a button, and on a checkbox the click toggles it.
    void Click(int number) const { Get<QAbstractButton>(number)->click(); }
};

}  // namespace

// Qt Test runs each private slot as one test; trayCallback_data supplies the rows that
// trayCallback fetches.
class FrameTest : public QObject {
    Q_OBJECT
private slots:
    void windowHasAFixedSizeAndNoMenuBar();
    void minimizingWithoutANotificationAreaMinimizes();
    void trayCallback_data();
    void trayCallback();
    void renewalLeavesOpenSidesOpenButRelayingNothing();
    void openTakesTheNameAndReadsNothing();
    void saveAfterOpenSavesToTheOpenedFile();
    void saveWritesAnEmptyFileThenSavesWithoutAsking();
    void saveThatFailsSaysWhy();
    void editKeysStayWithTheFocusedBox();
};

// A second CMainFrame is built on the fixture's document so its size can be read before any first
// display has run.
void FrameTest::windowHasAFixedSizeAndNoMenuBar() {
    MessageRecorder messages;
    Frame made;
    CMainFrame window(*made.doc);
    // Before OnInitialUpdate the window is 1500 by 1000, and equal minimum and maximum sizes mean
    // it cannot be resized.
    QCOMPARE(window.size(), QSize(1500, 1000));
    QCOMPARE(window.minimumSize(), window.maximumSize());
    QCOMPARE(window.windowTitle(), kUntitledCaption);
    const Qt::WindowFlags flags = window.windowFlags();
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(window.menuWidget() == nullptr);
    // The first display shrinks it to the form, and it stays fixed there.
    window.View().OnInitialUpdate();
    // After the first display the window equals the view's size hint, and showing it must not
    // change that.
    QCOMPARE(window.size(), window.View().sizeHint());
    QCOMPARE(window.minimumSize(), window.maximumSize());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.size(), window.View().sizeHint());
    // With no menu bar the view sits at the origin and fills the whole client area.
    QCOMPARE(window.View().geometry(), QRect(QPoint(0, 0), window.View().sizeHint()));
    QVERIFY(messages.Texts().isEmpty());
}

void FrameTest::minimizingWithoutANotificationAreaMinimizes() {
    // The offscreen platform must report no notification area, otherwise this test would exercise
    // the tray path instead.
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    Frame made;
    QVERIFY(made.Show());
    made.frame->showMinimized();
    // Minimizing is asynchronous, so the state is polled up to kWaitMs.
    QTRY_VERIFY_WITH_TIMEOUT(made.frame->isMinimized(), kWaitMs);
    // Queued work of the minimize has run: nothing hid the window.
    QCoreApplication::processEvents();
    // Still minimized and visible, and no tray icon was ever created.
    QVERIFY(made.frame->isMinimized());
    QVERIFY(made.frame->isVisible());
    QVERIFY(made.frame->TrayIcon() == nullptr);
}

// The rows treat 128 as the frame's own identity, with 127 and 129 as the neighbours on either
// side; other identities return 1 and leave the window hidden, ours returns 0, and only a left
// button press shows it.
void FrameTest::trayCallback_data() {
    QTest::addColumn<uint>("identity");
    QTest::addColumn<CMainFrame::TrayMouse>("mouse");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("shown");
    using Mouse = CMainFrame::TrayMouse;
    QTest::newRow("another icon's left click") << 127u << Mouse::LeftButtonDown << 1 << false;
    QTest::newRow("another icon's, above ours") << 129u << Mouse::LeftButtonDown << 1 << false;
    QTest::newRow("our icon, right button") << 128u << Mouse::RightButtonUp << 0 << false;
    QTest::newRow("our icon, other mouse") << 128u << Mouse::Other << 0 << false;
    QTest::newRow("our icon, left click") << 128u << Mouse::LeftButtonDown << 0 << true;
}

void FrameTest::trayCallback() {
    QFETCH(uint, identity);
    QFETCH(CMainFrame::TrayMouse, mouse);
    QFETCH(int, result);
    QFETCH(bool, shown);
    Frame made;
    QVERIFY(made.Show());
    // Hidden first, so the shown column measures whether the callback brought the window back.
    made.frame->hide();
    QCOMPARE(made.frame->OnTrayNotify(identity, mouse), result);
    QCOMPARE(made.frame->isVisible(), shown);
    if (shown) {
        QVERIFY(!made.frame->isMinimized());
        QVERIFY(QTest::qWaitForWindowActive(made.frame.get()));
    }
}

// Opens the serial side on a pseudo terminal and the link to a loopback UDP peer, sets hex and
// capture, and then checks that Ctrl+N clears the document's flags while both ports stay open and
// relay nothing until they are reopened.
void FrameTest::renewalLeavesOpenSidesOpenButRelayingNothing() {
    MessageRecorder messages;
    QTemporaryDir folder;
    FileChooserRecorder chooser({folder.filePath("rx.dat")});
    PseudoTerminal terminal;
    LoopbackSocket peer(SOCK_DGRAM);
    Frame made;
    QVERIFY(made.Show());
    made.View().ControlAs<QComboBox>(control::kPortList)->setEditText(PortPath(terminal));
    // Local port 0 lets the system pick one; the actual port is read after the link opens.
    made.Get<QLineEdit>(control::kLocalPortBox)->setText(QString("0"));
    made.Get<QLineEdit>(control::kTargetPortBox)->setText(QString::number(peer.Port()));
    made.Click(control::kSerialButton);
    made.Click(control::kLinkButton);
    made.Click(control::kSerialRxHexBox);
    made.Click(control::kNetRxSaveBox);
    QCOMPARE(made.doc->m_serialOpen.load(), uint8_t{1});
    QCOMPARE(made.doc->m_netOpen.load(), uint8_t{1});
    const int localPort = made.doc->m_net.GetLocalPort();
    // Changed here so that seeing 3500 after Ctrl+N proves the first display reset the box.
    made.Get<QLineEdit>(control::kTargetPortBox)->setText("9");

    made.Press(Qt::Key_N);
    // The document's open flags drop to 0, yet the serial and net objects still report open.
    QCOMPARE(made.doc->m_serialOpen.load(), uint8_t{0});
    QCOMPARE(made.doc->m_netOpen.load(), uint8_t{0});
    QCOMPARE(made.doc->m_serial.IsOpen(), 1);
    QCOMPARE(made.doc->m_net.IsOpen(), 1);
    QCOMPARE(made.frame->windowTitle(), kUntitledCaption);
    // The first display ran again; the buttons and timers stay as they were.
    QCOMPARE(made.Text(control::kLocalPortBox), QString("3000"));
    QCOMPARE(made.Text(control::kTargetPortBox), QString("3500"));
    QCOMPARE(made.Text(control::kSerialButton), QString::fromUtf8(text::kCloseSerial));
    QCOMPARE(made.Text(control::kLinkButton), QString::fromUtf8(text::kStopLink));
    QVERIFY(made.View().IsTimerRunning(control::kSerialRefreshTimer) &&
            made.View().IsTimerRunning(control::kNetworkRefreshTimer));
    // The boxes show the renewed document's flags: no hex, no capture.
    QVERIFY(!made.Get<QCheckBox>(control::kSerialRxHexBox)->isChecked());
    QVERIFY(!made.Get<QCheckBox>(control::kNetRxSaveBox)->isChecked());
    QVERIFY(!made.View().IsDisplayPaused(StreamId::NetRx));
    QVERIFY(made.Text(control::kNetRxPane).isEmpty());

    // Received bytes are still recorded, and go nowhere.
    QVERIFY(Type(terminal, "abc"));
    QTRY_COMPARE_WITH_TIMEOUT(made.Text(control::kSerialRxPane), QString("abc"), kWaitMs);
    // Sent to the port bound before renewal, which is still open.
    QVERIFY(peer.SendTo(localPort, "net"));
    QTRY_COMPARE_WITH_TIMEOUT(made.Text(control::kNetRxPane), QString("net"), kWaitMs);
    // Nothing is relayed: no TX bytes are counted on either side, the terminal reads nothing, the
    // serial buffer drains to zero, the peer gets nothing within 200 ms, and the capture file
    // stays empty.
    QCOMPARE(made.doc->Stream(StreamId::SerialTx).GetByteCount(), 0u);
    QCOMPARE(ReadPort(terminal, 1, 0), QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(made.doc->GetSerialBufferFill(), 0, kWaitMs);
    QCOMPARE(peer.Receive(200), QByteArray());
    QCOMPARE(made.doc->Stream(StreamId::NetTx).GetByteCount(), 0u);
    QCOMPARE(FileBytes(folder.filePath("rx.dat")), QByteArray());

    // Closed and opened again with the buttons, the sides relay again. The
    // first display chose COM1 again: the terminal is chosen anew.
    QCOMPARE(made.View().ControlAs<QComboBox>(control::kPortList)->currentText(), QString("COM1"));
    made.Click(control::kSerialButton);
    made.View().ControlAs<QComboBox>(control::kPortList)->setEditText(PortPath(terminal));
    made.Click(control::kSerialButton);
    made.Click(control::kLinkButton);
    // The link was stopped at the previous click, and its boxes are filled again because the
    // renewal reset them to 3000 and 3500.
    made.Get<QLineEdit>(control::kLocalPortBox)->setText(QString("0"));
    made.Get<QLineEdit>(control::kTargetPortBox)->setText(QString::number(peer.Port()));
    made.Click(control::kLinkButton);
    QCOMPARE(made.Text(control::kLinkButton), QString::fromUtf8(text::kStopLink));
    QVERIFY(Type(terminal, "xyz"));
    // Polls without running the event loop until all three bytes sit in the serial buffer.
    QVERIFY(WaitWithoutEvents([&] { return made.doc->GetSerialBufferFill() == 3; }));
    QByteArray received;
    // Each poll appends what arrived, so the three bytes may come in more than one datagram.
    QTRY_VERIFY_WITH_TIMEOUT((received += peer.Receive(0)) == "xyz", kWaitMs);
    QVERIFY(messages.Texts().isEmpty());
}

// Opening takes the chosen name for the caption and reruns the first display, but leaves the
// file's bytes unread and unchanged and keeps the bridge's stream flags.
void FrameTest::openTakesTheNameAndReadsNothing() {
    MessageRecorder messages;
    QTemporaryDir folder;
    const QString opened = folder.filePath("bench.vel");
    QVERIFY(WriteFileBytes(opened, "not a document"));
    FileChooserRecorder chooser({opened});
    Frame made;
    QVERIFY(made.Show());
    made.Click(control::kNetTxHexBox);
    // Set to 4000 so that 3000 after Ctrl+O shows the first display ran again.
    made.Get<QLineEdit>(control::kLocalPortBox)->setText("4000");

    made.Press(Qt::Key_O);
    QCOMPARE(chooser.Questions().size(), size_t{1});
    QVERIFY(chooser.Questions().front().purpose == FileQuestion::Purpose::Open);
    QCOMPARE(made.frame->windowTitle(), QString("bench.vel - Velmaro"));
    QCOMPARE(made.Text(control::kLocalPortBox), QString("3000"));
    // The bridge keeps its state.
    QCOMPARE(made.doc->Stream(StreamId::NetTx).hexFlag.load(), uint8_t{1});
    QVERIFY(made.Get<QCheckBox>(control::kNetTxHexBox)->isChecked());
    QCOMPARE(FileBytes(opened), QByteArray("not a document"));
    QVERIFY(messages.Texts().isEmpty());
}

// The chooser answers the first Save with doc1.vel and the first Open with other.txt; a later
// question finds no answer left and is treated as cancelled.
void FrameTest::saveAfterOpenSavesToTheOpenedFile() {
    MessageRecorder messages;
    QTemporaryDir folder;
    const QString saved = folder.filePath("doc1.vel");
    const QString opened = folder.filePath("other.txt");
    QVERIFY(WriteFileBytes(opened, "opened"));
    FileChooserRecorder chooser({saved, opened});
    Frame made;
    QVERIFY(made.Show());
    made.Press(Qt::Key_S);
    QCOMPARE(made.frame->windowTitle(), QString("doc1.vel - Velmaro"));
    // Refilled after the save wrote it empty, so that its content proves the later save went
    // elsewhere.
    QVERIFY(WriteFileBytes(saved, "saved before"));

    // The opened file is the document now: Ctrl+S writes it, without asking,
    // and leaves the file saved before alone.
    made.Press(Qt::Key_O);
    QCOMPARE(made.frame->windowTitle(), QString("other.txt - Velmaro"));
    made.Press(Qt::Key_S);
    QCOMPARE(chooser.Questions().size(), size_t{2});
    // Saving replaces the opened file with zero bytes.
    QCOMPARE(FileBytes(opened), QByteArray());
    QCOMPARE(FileBytes(saved), QByteArray("saved before"));
    QCOMPARE(made.frame->windowTitle(), QString("other.txt - Velmaro"));

    // Cancelled, an open changes nothing: Ctrl+S still goes to the same file.
    QVERIFY(WriteFileBytes(opened, "opened again"));
    made.Press(Qt::Key_O);
    QCOMPARE(chooser.Questions().size(), size_t{3});
    made.Press(Qt::Key_S);
    // Still three questions: Ctrl+S wrote to the remembered file without asking.
    QCOMPARE(chooser.Questions().size(), size_t{3});
    QCOMPARE(FileBytes(opened), QByteArray());

    // A renewed document has no file: Ctrl+S asks.
    made.Press(Qt::Key_N);
    made.Press(Qt::Key_S);
    // The fourth question has no answer, so nothing is written and the opened file stays empty.
    QCOMPARE(chooser.Questions().size(), size_t{4});
    QVERIFY(chooser.Questions().back().purpose == FileQuestion::Purpose::Save);
    QCOMPARE(FileBytes(opened), QByteArray());
    QVERIFY(messages.Texts().isEmpty());
}

void FrameTest::saveWritesAnEmptyFileThenSavesWithoutAsking() {
    MessageRecorder messages;
    QTemporaryDir folder;
    const QString saved = folder.filePath("bridge.vel");
    FileChooserRecorder chooser({saved});
    Frame made;
    QVERIFY(made.Show());
    made.Press(Qt::Key_S);
    QCOMPARE(chooser.Questions().size(), size_t{1});
    // The proposed name for an untitled document is Korvessa in the current directory.
    QCOMPARE(chooser.Questions().front().proposed, QDir::current().absoluteFilePath("Korvessa"));
    QCOMPARE(FileBytes(saved), QByteArray());
    QCOMPARE(made.frame->windowTitle(), QString("bridge.vel - Velmaro"));

    QVERIFY(WriteFileBytes(saved, "written meanwhile"));
    made.Press(Qt::Key_S);
    // The second save asks nothing and overwrites the text written meanwhile with zero bytes.
    QCOMPARE(chooser.Questions().size(), size_t{1});
    QCOMPARE(FileBytes(saved), QByteArray());

    // A renewed document is untitled again and asks where to go.
    made.Press(Qt::Key_N);
    QCOMPARE(made.frame->windowTitle(), kUntitledCaption);
    made.Press(Qt::Key_S);
    // The Save question goes unanswered, so the caption stays untitled.
    QCOMPARE(chooser.Questions().size(), size_t{2});
    QCOMPARE(made.frame->windowTitle(), kUntitledCaption);
    QVERIFY(messages.Texts().isEmpty());
}

void FrameTest::saveThatFailsSaysWhy() {
    MessageRecorder messages;
    QTemporaryDir folder;
    FileChooserRecorder chooser({folder.filePath("gone/bridge.vel")});
    Frame made;
    QVERIFY(made.Show());
    made.Press(Qt::Key_S);
    // The message names the missing directory, followed by the system's error text and the errno
    // name.
    QCOMPARE(messages.Texts(),
             QStringList{folder.filePath("gone") + ": No such file or directory (ENOENT)"});
    QCOMPARE(made.frame->windowTitle(), kUntitledCaption);
    // Nothing was remembered: the next save asks again.
    made.Press(Qt::Key_S);
    // The failed path was not kept, so a second question is asked.
    QCOMPARE(chooser.Questions().size(), size_t{2});
}

// Ctrl+C, Ctrl+V and Ctrl+Z must reach the focused line edit rather than the window, while Ctrl+S
// still reaches the window; the chooser has no answers, so that save is cancelled.
void FrameTest::editKeysStayWithTheFocusedBox() {
    FileChooserRecorder chooser;
    Frame made;
    QVERIFY(made.Show());
    auto* local = made.Get<QLineEdit>(control::kLocalPortBox);
    auto* target = made.Get<QLineEdit>(control::kTargetPortBox);
    local->setFocus();
    // Focus changes on the offscreen platform are asynchronous, so they are polled.
    QTRY_VERIFY_WITH_TIMEOUT(local->hasFocus(), kWaitMs);
    local->selectAll();
    QTest::keyClick(local, Qt::Key_C, Qt::ControlModifier);
    target->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(target->hasFocus(), kWaitMs);
    target->selectAll();
    QTest::keyClick(target, Qt::Key_V, Qt::ControlModifier);
    // The copied 3000 replaced the selected 3500, and the undo brings 3500 back.
    QCOMPARE(target->text(), QString("3000"));
    QTest::keyClick(target, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(target->text(), QString("3500"));
    // The window's own keys still work from a box.
    QTest::keyClick(target, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(chooser.Questions().size(), size_t{1});
}

// QTEST_MAIN creates the application and runs the slots; the moc include is needed because the
// Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(FrameTest)
#include "FrameTest.moc"
