// The packing and frame-view entries of the desktop: in the serial receive
// settings group's context menu and in the tray menu, both acting on the
// document, reset by Ctrl+N; and the frame view's lines in a pane.
#include <QAction>
#include <QGroupBox>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>

#include "MainWindowFixture.h"
#include "UiTestSupport.h"
#include "app/desktop/MainFrame.h"
#include "ui/ControlIds.h"
#include "ui/PackingMenu.h"

using namespace velmaro;
using namespace velmaro::test;

namespace {

// Test-side helpers over the fixture. Entries are found by object name, the same name in either
// menu, so one lookup serves both the group menu and the tray menu.
struct Window : MainWindowFixture {
    static QAction* Entry(QMenu* menu, const char* name) {
        return menu->findChild<QAction*>(QString::fromUtf8(name));
    }
    // What the entries show when their menu opens.
    static bool Checked(QMenu* menu, const char* name) {
        // Raising aboutToShow by hand runs whatever sets the check marks on opening, so isChecked
        // reflects the document now and not the state the action last held.
        emit menu->aboutToShow();
        return Entry(menu, name)->isChecked();
    }
};

}  // namespace

// Each private slot is one test case, and a slot ending in _data supplies the rows its namesake
// runs once per row.
class PackingMenuTest : public QObject {
    Q_OBJECT
private slots:
    void entriesInBothMenusActOnTheDocument_data();
    void entriesInBothMenusActOnTheDocument();
    void ctrlNResetsBothChoices();
    void frameViewPutsEachBlockOnItsOwnLine();
    void frameViewSwitchedOnAfterTextStartsANewLine();
};

// One row per menu, so the same steps run once starting from the group menu and once starting from
// the tray menu.
void PackingMenuTest::entriesInBothMenusActOnTheDocument_data() {
    QTest::addColumn<bool>("fromTray");
    QTest::newRow("group menu") << false;
    QTest::newRow("tray menu") << true;
}

// Changes are made through one menu and read through the other. This passes only if both menus act
// on the same document state and neither keeps a copy of its own.
void PackingMenuTest::entriesInBothMenusActOnTheDocument() {
    QFETCH(bool, fromTray);
    Window made;
    QMenu* const group = made.GroupMenu();
    QMenu* const tray = made.frame->TrayMenu();
    QVERIFY(group != nullptr && tray != nullptr);
    QMenu* const used = fromTray ? tray : group;
    QMenu* const other = fromTray ? group : tray;
    // Each entry's shown text must match its item constant, whichever menu it sits in.
    QCOMPARE(Window::Entry(used, kIdleGapAction)->text(), QString::fromUtf8(kIdleGapItem));
    QCOMPARE(Window::Entry(used, kFrameViewAction)->text(), QString::fromUtf8(kFrameViewItem));
    // The desktop's default: the fixed tick, no frame view.
    QCOMPARE(made.doc->GetPacking(), PackingMode::FixedTick);
    QVERIFY(!Window::Checked(used, kIdleGapAction));
    QVERIFY(!Window::Checked(used, kFrameViewAction));

    // Triggering the idle-gap entry from FixedTick gives IdleGap. Triggering it again from the
    // other menu further down gives FixedTick back, so the entry toggles between the two modes.
    Window::Entry(used, kIdleGapAction)->trigger();
    QCOMPARE(made.doc->GetPacking(), PackingMode::IdleGap);
    Window::Entry(used, kFrameViewAction)->trigger();
    QVERIFY(made.doc->GetFrameView());
    // The other menu shows the same choices when it opens.
    QVERIFY(Window::Checked(other, kIdleGapAction));
    QVERIFY(Window::Checked(other, kFrameViewAction));

    Window::Entry(other, kIdleGapAction)->trigger();
    QCOMPARE(made.doc->GetPacking(), PackingMode::FixedTick);
    // Re-reading the first menu after a change made through the other one checks that its mark
    // follows the document.
    QVERIFY(!Window::Checked(used, kIdleGapAction));
    // The tray menu keeps its own entries after the two new ones.
    QVERIFY(tray->actions().size() > 3);
}

// Ctrl+N only arrives through the window's shortcut, so the window is shown, activated and awaited
// before the key click. A key sent to an inactive window could leave both choices unchanged and
// make the test fail.
void PackingMenuTest::ctrlNResetsBothChoices() {
    Window made;
    made.frame->show();
    made.frame->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(made.frame.get()));
    QMenu* const group = made.GroupMenu();
    // Both choices are moved off their defaults first, so the reset has something to undo.
    Window::Entry(group, kIdleGapAction)->trigger();
    Window::Entry(group, kFrameViewAction)->trigger();
    QCOMPARE(made.doc->GetPacking(), PackingMode::IdleGap);

    QTest::keyClick(made.frame.get(), Qt::Key_N, Qt::ControlModifier);
    QCOMPARE(made.doc->GetPacking(), PackingMode::FixedTick);
    QVERIFY(!made.doc->GetFrameView());
    // One choice is read through each menu, so a reset that refreshed only one of the menus would
    // fail here.
    QVERIFY(!Window::Checked(group, kIdleGapAction));
    QVERIFY(!Window::Checked(made.frame->TrayMenu(), kFrameViewAction));
}

// Two blocks recorded before a single tick must still come out on separate stamped lines. The hex
// flag is switched between the blocks, so each block keeps the form it was recorded in.
void PackingMenuTest::frameViewPutsEachBlockOnItsOwnLine() {
    Window made;
    Window::Entry(made.GroupMenu(), kFrameViewAction)->trigger();
    const QByteArray request("\x01\x03\x00\x00\x00\x02", 6);
    const QByteArray answer("OK 42");
    // In hex form each byte shows as two digits and a space, so the six request bytes give "01 03
    // 00 00 00 02 " with a trailing space.
    made.doc->Stream(StreamId::NetRx).hexFlag = 1;
    made.doc->RecordBytes(StreamId::NetRx, reinterpret_cast<const uint8_t*>(request.constData()),
                          static_cast<int32_t>(request.size()));
    made.doc->Stream(StreamId::NetRx).hexFlag = 0;
    made.doc->RecordBytes(StreamId::NetRx, reinterpret_cast<const uint8_t*>(answer.constData()),
                          static_cast<int32_t>(answer.size()));
    // Calling OnTimer directly runs one refresh tick without an event loop, so the pane holds
    // exactly what that tick produced.
    made.frame->View().OnTimer(control::kNetworkRefreshTimer);
    const QString shown =
        made.frame->View().ControlAs<QPlainTextEdit>(control::kNetRxPane)->toPlainText();
    const QStringList lines = shown.split('\n');
    QCOMPARE(lines.size(), 3);  // two lines and the empty rest after the last end
    // The stamp is "hh:mm:ss.mmm" plus a space, which is 13 characters, so mid(13) is the block's
    // own text.
    const QRegularExpression stamp("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ");
    QVERIFY2(stamp.match(lines[0]).hasMatch(), qPrintable(shown));
    QCOMPARE(lines[0].mid(13), QString("01 03 00 00 00 02 "));
    QVERIFY2(stamp.match(lines[1]).hasMatch(), qPrintable(shown));
    QCOMPARE(lines[1].mid(13), QString("OK 42"));
    QCOMPARE(lines[2], QString());
}

// Text shown before frame view was switched on has no line end. The first framed block must
// therefore start on a line of its own, not continue that text.
void PackingMenuTest::frameViewSwitchedOnAfterTextStartsANewLine() {
    Window made;
    CVelmaroView& view = made.frame->View();
    const auto record = [&made](const QByteArray& bytes) {
        made.doc->RecordBytes(StreamId::NetRx, reinterpret_cast<const uint8_t*>(bytes.constData()),
                              static_cast<int32_t>(bytes.size()));
    };
    // Shown before the switch, so the pane holds it and the stream does not.
    record("no line end");
    // This tick moves "no line end" into the pane while frame view is still off.
    view.OnTimer(control::kNetworkRefreshTimer);
    Window::Entry(made.GroupMenu(), kFrameViewAction)->trigger();
    record("framed");
    view.OnTimer(control::kNetworkRefreshTimer);
    const QString shown = view.ControlAs<QPlainTextEdit>(control::kNetRxPane)->toPlainText();
    // The expected text is the unframed text, then an inserted line break, then the stamped block,
    // which ends with its own line break.
    QVERIFY2(QRegularExpression("^no line end\n\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d framed\n$")
                 .match(shown)
                 .hasMatch(),
             qPrintable(shown));
}

// Builds the Qt application that the widgets need and runs every test slot.
QTEST_MAIN(PackingMenuTest)
#include "PackingMenuTest.moc"
