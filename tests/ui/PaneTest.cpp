// The refresh ticks and the pane and counter commands, driven tick by tick on
// recorded streams: bounds, pause, clear, counters, and what a pane shows of
// raw bytes.
#include <QCheckBox>
#include <QPushButton>
#include <QTextCursor>

#include "UiTestSupport.h"
#include "ui/PaneDecoder.h"

using namespace velmaro;
using namespace velmaro::test;

namespace {

// Short names for the two refresh timer ids. The first test shows that the serial tick drains
// SerialRx and SerialTx and the network tick drains NetTx and NetRx.
constexpr int kSerialTick = control::kSerialRefreshTimer;
constexpr int kNetworkTick = control::kNetworkRefreshTimer;

}  // namespace

// Most tests drive OnTimer by hand, one tick per call, and read the panes and counters straight
// after.
class PaneTest : public QObject {
    Q_OBJECT
private slots:
    void eachTickShowsItsOwnStreams();
    void paneBoundEmptiesEveryTwentySixthTick();
    void paneBoundEdge_data();
    void paneBoundEdge();
    void pauseKeepsPaneAndCounterStill();
    void clearButtonKeepsWhatIsPending();
    void clearAllSparesACapturedPane();
    void counterShowsUnsignedDecimal();
    void insertionGoesToTheCaret();
    void panesShowRawBytesAsText_data();
    void panesShowRawBytesAsText();
    void paneKeepsWithinItsCapacity();
    void newestPartStartsOnABoundary_data();
    void newestPartStartsOnABoundary();
};

// An unknown timer id changes nothing. Each known tick fills only its own panes, and its counters
// are set to the byte lengths: 9 for "serial in", 11 for "serial out!", 7 for "net out" and 6 for
// "net in".
void PaneTest::eachTickShowsItsOwnStreams() {
    Form form;
    form.Record(StreamId::SerialRx, "serial in");
    form.Record(StreamId::SerialTx, "serial out!");
    form.Record(StreamId::NetTx, "net out");
    form.Record(StreamId::NetRx, "net in");
    form.view->OnTimer(12345);  // not one of the form's timers
    QVERIFY(form.Text(control::kSerialRxPane).isEmpty());
    form.view->OnTimer(kSerialTick);
    QCOMPARE(form.Text(control::kSerialRxPane), QString("serial in"));
    QCOMPARE(form.Text(control::kSerialTxPane), QString("serial out!"));
    QCOMPARE(form.Text(control::kSerialRxCounter), QString("9"));
    QCOMPARE(form.Text(control::kSerialTxCounter), QString("11"));
    QVERIFY(form.Text(control::kNetTxPane).isEmpty());
    QCOMPARE(form.Text(control::kNetRxCounter), QString("0"));
    form.view->OnTimer(kNetworkTick);
    QCOMPARE(form.Text(control::kNetTxPane), QString("net out"));
    QCOMPARE(form.Text(control::kNetRxPane), QString("net in"));
    QCOMPARE(form.Text(control::kNetTxCounter), QString("7"));
    QCOMPARE(form.Text(control::kNetRxCounter), QString("6"));
    // The texts were taken: a tick with nothing new adds nothing.
    form.view->OnTimer(kSerialTick);
    QCOMPARE(form.Text(control::kSerialRxPane), QString("serial in"));
}

// The pane count rises with the recorded bytes. When it goes over 2560 the pane is emptied and the
// count set to 0, yet that tick's bytes are still shown. Ticks 1 to 25 show 100 to 2500
// characters, and tick 26 shows 100. Tick 51 shows 2600, because the count only restarted after
// tick 26, and tick 52 empties the pane again.
void PaneTest::paneBoundEmptiesEveryTwentySixthTick() {
    Form form;
    const QByteArray hundred(100, 'x');
    for (int tick = 1; tick <= 60; ++tick) {
        form.Record(StreamId::NetRx, hundred);
        form.view->OnTimer(kNetworkTick);
        // 2600 > 2560 at the 26th tick: emptied, then that tick's 100 bytes.
        const int sinceEmptied = tick < 26 ? tick : (tick - 26) % 26 + 1;
        QCOMPARE(form.Text(control::kNetRxPane).size(), sinceEmptied * 100);
    }
}

// 2560 is the last count that keeps the pane; a single byte more empties it.
void PaneTest::paneBoundEdge_data() {
    QTest::addColumn<int>("recorded");
    QTest::addColumn<bool>("emptied");
    QTest::newRow("2560 bytes keep the pane") << 2560 << false;
    QTest::newRow("2561 bytes empty it") << 2561 << true;
}

// The emptied case also removes text the user typed, and the stream's pane count is then 0
// although the recorded bytes are displayed.
void PaneTest::paneBoundEdge() {
    QFETCH(int, recorded);
    QFETCH(bool, emptied);
    Form form;
    form.Get<QPlainTextEdit>(control::kSerialRxPane)->setPlainText("before");
    // New bytes go to the caret, so it is moved to the end for them to follow "before".
    form.Get<QPlainTextEdit>(control::kSerialRxPane)->moveCursor(QTextCursor::End);
    form.Record(StreamId::SerialRx, QByteArray(recorded, 'b'));
    form.view->OnTimer(kSerialTick);
    const QString expected = (emptied ? QString() : QString("before")) + QString(recorded, 'b');
    QCOMPARE(form.Text(control::kSerialRxPane), expected);
    QCOMPARE(form.doc->Stream(StreamId::SerialRx).GetPaneCount(),
             emptied ? 0u : static_cast<uint32_t>(recorded));
}

// Pausing freezes the pane and its counter, but the stream keeps counting: 4 bytes shown plus 10
// recorded gives 14.
void PaneTest::pauseKeepsPaneAndCounterStill() {
    Form form;
    form.Record(StreamId::SerialRx, "seen");
    form.view->OnTimer(kSerialTick);
    form.Get<QCheckBox>(control::kSerialRxPauseBox)->click();
    QVERIFY(form.view->IsDisplayPaused(StreamId::SerialRx));
    form.Record(StreamId::SerialRx, "0123456789");
    form.view->OnTimer(kSerialTick);
    QCOMPARE(form.Text(control::kSerialRxPane), QString("seen"));
    QCOMPARE(form.Text(control::kSerialRxCounter), QString("4"));
    QCOMPARE(form.doc->Stream(StreamId::SerialRx).GetByteCount(), 14u);
    // A reset while paused shows 0, and 0 stays until the display resumes.
    form.Get<QPushButton>(control::kResetCountersButton)->click();
    QCOMPARE(form.Text(control::kSerialRxCounter), QString("0"));
    form.Record(StreamId::SerialRx, "abc");
    form.view->OnTimer(kSerialTick);
    QCOMPARE(form.Text(control::kSerialRxCounter), QString("0"));
    // Resuming shows everything that waited, and the current count.
    form.Get<QCheckBox>(control::kSerialRxPauseBox)->click();
    QVERIFY(!form.view->IsDisplayPaused(StreamId::SerialRx));
    form.view->OnTimer(kSerialTick);
    QCOMPARE(form.Text(control::kSerialRxPane), QString("seen0123456789abc"));
    QCOMPARE(form.Text(control::kSerialRxCounter), QString("3"));
}

// The clear button empties the visible pane only. The pending 7 bytes and the pane count of 2000 +
// 7 = 2007 stay with the stream.
void PaneTest::clearButtonKeepsWhatIsPending() {
    Form form;
    form.Record(StreamId::SerialTx, QByteArray(2000, 'a'));
    form.view->OnTimer(kSerialTick);
    form.Record(StreamId::SerialTx, "pending");
    form.Get<QPushButton>(control::kSerialTxClearButton)->click();
    QVERIFY(form.Text(control::kSerialTxPane).isEmpty());
    QCOMPARE(form.doc->Stream(StreamId::SerialTx).GetPaneCount(), 2007u);
    QCOMPARE(form.doc->Stream(StreamId::SerialTx).GetByteCount(), 2007u);
    form.view->OnTimer(kSerialTick);
    QCOMPARE(form.Text(control::kSerialTxPane), QString("pending"));
    // The bound still counts what was cleared: 2007 + 600 > 2560.
    form.Record(StreamId::SerialTx, QByteArray(600, 'c'));
    form.view->OnTimer(kSerialTick);
    QCOMPARE(form.Text(control::kSerialTxPane), QString(600, 'c'));
}

// Clear-all zeroes every counter and byte count and empties each pane except the one being
// captured. Text still pending is kept, and so is the captured pane's content.
void PaneTest::clearAllSparesACapturedPane() {
    Form form;
    // Each index from 0 to kStreamCount - 1 is cast to a StreamId, so every stream gets recorded
    // text and then shown.
    for (int i = 0; i < kStreamCount; ++i) form.Record(static_cast<StreamId>(i), "shown");
    form.view->OnTimer(kSerialTick);
    form.view->OnTimer(kNetworkTick);
    // NetRx is being captured: its pane shows the file.
    form.doc->Stream(StreamId::NetRx).captureFlag = 1;
    form.view->SetDisplayPaused(StreamId::NetRx, true);
    form.Get<QPlainTextEdit>(control::kNetRxPane)->setPlainText("/tmp/capture.dat");
    form.Record(StreamId::NetTx, "still pending");
    form.SetText(control::kLocalPortBox,
                 "4321");  // edited but not read: the port last read comes back
    form.Get<QPushButton>(control::kClearAllButton)->click();
    for (int pane : {control::kSerialRxPane, control::kNetTxPane, control::kSerialTxPane})
        QVERIFY(form.Text(pane).isEmpty());
    QCOMPARE(form.Text(control::kNetRxPane), QString("/tmp/capture.dat"));
    for (int counter : {control::kSerialRxCounter, control::kNetTxCounter, control::kNetRxCounter,
                        control::kSerialTxCounter})
        QCOMPARE(form.Text(counter), QString("0"));
    // Every byte count is 0, NetTx's included, even though its pending text survives and is shown
    // on the next network tick.
    for (int i = 0; i < kStreamCount; ++i) {
        QCOMPARE(form.doc->Stream(static_cast<StreamId>(i)).GetByteCount(), 0u);
    }
    QCOMPARE(form.Text(control::kLocalPortBox), QString("3000"));
    form.view->OnTimer(kNetworkTick);
    QCOMPARE(form.Text(control::kNetTxPane), QString("still pending"));
}

// The byte count is unsigned 32-bit. 2147483647 + 1 shows as 2147483648, and the maximum
// 4294967295 shows in full, not as a negative number.
void PaneTest::counterShowsUnsignedDecimal() {
    Form form;
    form.doc->Stream(StreamId::NetTx).SetByteCount(2147483647u);
    form.Record(StreamId::NetTx, "x");
    form.view->OnTimer(kNetworkTick);
    QCOMPARE(form.Text(control::kNetTxCounter), QString("2147483648"));
    form.doc->Stream(StreamId::NetTx).SetByteCount(4294967295u);
    // Nothing new was recorded, yet the counter changes, so each tick rewrites the counter from
    // the stream's count.
    form.view->OnTimer(kNetworkTick);
    QCOMPARE(form.Text(control::kNetTxCounter), QString("4294967295"));
}

// "hello" is selected from 0 to 5. The new byte goes in at position 5 and the selected text is
// kept.
void PaneTest::insertionGoesToTheCaret() {
    Form form;
    auto* pane = form.Get<QPlainTextEdit>(control::kSerialRxPane);
    pane->setPlainText("hello world");
    QTextCursor selection(pane->document());
    selection.setPosition(0);
    selection.setPosition(5, QTextCursor::KeepAnchor);
    pane->setTextCursor(selection);
    form.Record(StreamId::SerialRx, "X");
    form.view->OnTimer(kSerialTick);
    // The selection collapses at its end and is not replaced.
    QCOMPARE(form.Text(control::kSerialRxPane), QString("helloX world"));
    // Received data leaves nothing to undo.
    QVERIFY(!pane->document()->isUndoAvailable());
}

// Batches are fed one per tick. A null afterFirst skips the check after the first tick, while an
// empty but non-null one requires the pane to still be empty, meaning the incomplete bytes were
// held back rather than shown as U+FFFD.
void PaneTest::panesShowRawBytesAsText_data() {
    // A null text is not pinned: how many U+FFFD an invalid run gives is the
    // decoder's affair; that nothing around it is lost is checked for all.
    QTest::addColumn<QByteArrayList>("batches");
    QTest::addColumn<QString>("afterFirst");
    QTest::addColumn<QString>("shown");
    const QString replacement(QChar(0xFFFD));
    // "串口数据" in UTF-8, split inside "口".
    QTest::newRow("character split between ticks")
        << QByteArrayList{"\xE4\xB8\xB2\xE5", "\x8F\xA3\xE6\x95\xB0\xE6\x8D\xAE"}
        << QString::fromUtf8("串") << QString::fromUtf8("串口数据");
    QTest::newRow("four-byte character split")
        << QByteArrayList{"\xF0\x9F", "\x98\x80!"} << QString("")
        << QString::fromUtf8("\xF0\x9F\x98\x80!");
    QTest::newRow("invalid byte") << QByteArrayList{"A\xFF" "B"} << QString()
                                  << "A" + replacement + "B";
    QTest::newRow("sequence cut short")
        << QByteArrayList{"\xE4\xB8", "A"} << QString("") << QString();
    QTest::newRow("impossible start is not held back")
        << QByteArrayList{"\xE0\x80", "Z"} << QString() << QString();
    // A CR at the end of a tick already shows as a line end. The LF that opens the next tick then
    // adds none, and a lone CR inside a batch also becomes one line end.
    QTest::newRow("line end split between ticks")
        << QByteArrayList{"one\r", "\ntwo\rthree\n"} << QString("one\n")
        << QString("one\ntwo\nthree\n");
    // The byte order mark is kept and shown as U+FEFF, not stripped.
    QTest::newRow("byte order mark shown")
        << QByteArrayList{"\xEF\xBB\xBFx"} << QString() << QString(QChar(0xFEFF)) + "x";
    // The pane takes plain text, so tags and entities show literally.
    QTest::newRow("markup stays text")
        << QByteArrayList{"<b>bold</b>&amp;<br>"} << QString() << QString("<b>bold</b>&amp;<br>");
}

void PaneTest::panesShowRawBytesAsText() {
    QFETCH(QByteArrayList, batches);
    QFETCH(QString, afterFirst);
    QFETCH(QString, shown);
    Form split;
    for (qsizetype i = 0; i < batches.size(); ++i) {
        split.Record(StreamId::NetRx, batches[i]);
        split.view->OnTimer(kNetworkTick);
        // Only the first tick is compared, and only when the row pins afterFirst.
        if (i == 0 && !afterFirst.isNull()) QCOMPARE(split.Text(control::kNetRxPane), afterFirst);
    }
    const QString text = split.Text(control::kNetRxPane);
    if (!shown.isNull()) QCOMPARE(text, shown);
    // Split or whole, the pane shows the same.
    Form whole;
    // The same bytes recorded in one batch must give the same text as the split run. A character
    // held back across ticks must therefore come out exactly as if it had never been split.
    whole.Record(StreamId::NetRx, batches.join());
    whole.view->OnTimer(kNetworkTick);
    QCOMPARE(text, whole.Text(control::kNetRxPane));
    // No ASCII byte is lost next to an invalid one.
    const QByteArray bytes = batches.join();
    // Only the letters A to Z are counted, which is enough to catch a letter swallowed next to an
    // invalid byte.
    for (char c = 'A'; c <= 'Z'; ++c) QCOMPARE(text.count(QChar(c)), bytes.count(c));
    // Replacement characters where, and only where, the bytes are not UTF-8.
    QCOMPARE(text.contains(QChar(0xFFFD)), QString::fromUtf8(bytes).contains(QChar(0xFFFD)));
}

// Two ways to exceed the pane's capacity, each on a fresh form: a long pause releasing too much at
// once, and user text leaving no room.
void PaneTest::paneKeepsWithinItsCapacity() {
    const int capacity = CVelmaroView::kPaneCapacity;
    {
        // A display paused for long: only the newest part of what waited,
        // started on a whole character.
        Form form;
        form.view->SetDisplayPaused(StreamId::SerialRx, true);
        QByteArray many;
        // Each character is three UTF-8 bytes, so 300000 bytes wait. Keeping at most capacity
        // bytes, started on a whole character, leaves capacity / 3 characters, all of them the
        // same.
        for (int i = 0; i < 100000; ++i) many += "串";
        form.Record(StreamId::SerialRx, many);
        form.view->SetDisplayPaused(StreamId::SerialRx, false);
        form.view->OnTimer(kSerialTick);
        const QString text = form.Text(control::kSerialRxPane);
        QVERIFY(text.size() <= capacity);
        QCOMPARE(text.size(), capacity / 3);
        QCOMPARE(text.count(QString::fromUtf8("串")), text.size());
    }
    {
        // Text the user put in the pane makes room for what arrives.
        Form form;
        auto* pane = form.Get<QPlainTextEdit>(control::kSerialRxPane);
        pane->setPlainText(QString(capacity, 'u'));
        pane->moveCursor(QTextCursor::End);
        form.Record(StreamId::SerialRx, QByteArray(capacity / 2, 'n'));
        // With the pane count set to 0 the 2560 bound cannot empty the pane, so only the capacity
        // rule acts. It drops the oldest user text from the front and keeps every arriving byte.
        form.doc->Stream(StreamId::SerialRx).SetPaneCount(0);
        form.view->OnTimer(kSerialTick);
        const QString text = form.Text(control::kSerialRxPane);
        QCOMPARE(text.size(), capacity);
        QVERIFY(text.startsWith('u'));
        QVERIFY(text.endsWith(QString(capacity / 2, 'n')));
    }
}

// NewestPartStart returns where the newest limit bytes begin, moved forward to the next boundary,
// so the result can be shorter than limit.
void PaneTest::newestPartStartsOnABoundary_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("hexForm");
    QTest::addColumn<QByteArray>("newest");
    QTest::newRow("fits whole") << QByteArray("abc") << 3 << false << QByteArray("abc");
    QTest::newRow("characters") << QByteArray("abcdef") << 4 << false << QByteArray("cdef");
    // The last three bytes would start inside the multi-byte character, so the start moves on to
    // "b".
    QTest::newRow("inside a character") << QByteArray(
                                               "a\xE4\xB8\xB2"
                                               "b")
                                        << 3 << false << QByteArray("b");
    // In "41 42 43 " with limit 5 the start at 4 falls inside a group and moves to "43 ". With
    // limit 6 the start at 3 is already a group start.
    QTest::newRow("inside a hex group")
        << QByteArray("41 42 43 ") << 5 << true << QByteArray("43 ");
    QTest::newRow("on a hex group") << QByteArray("41 42 43 ") << 6 << true << QByteArray("42 43 ");
}

void PaneTest::newestPartStartsOnABoundary() {
    QFETCH(QByteArray, text);
    QFETCH(int, limit);
    QFETCH(bool, hexForm);
    QFETCH(QByteArray, newest);
    const Text bytes = text.toStdString();
    const size_t start = NewestPartStart(bytes, static_cast<size_t>(limit), hexForm);
    QCOMPARE(QByteArray::fromStdString(bytes.substr(start)), newest);
}

// Builds the Qt application and runs every test slot, each data-driven one once per row.
QTEST_MAIN(PaneTest)
#include "PaneTest.moc"
