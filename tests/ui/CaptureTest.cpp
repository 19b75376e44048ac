// The save boxes: the file question (answered in place of the dialog, or in
// Qt's real dialog), what reaches the file, what the pane shows, and a file
// that cannot be created.
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextCursor>

#include "ReadOnlyFolder.h"
#include "UiTestSupport.h"

using namespace velmaro;
using namespace velmaro::test;

namespace {

constexpr int kNetworkTick = control::kNetworkRefreshTimer;
constexpr int kSerialTick = control::kSerialRefreshTimer;

QString HexOf(const QByteArray& bytes) {
    QString text;
    for (char byte : bytes) text += QString("%1 ").arg(uint8_t(byte), 2, 16, QChar('0')).toUpper();
    return text;
}

QString CapturePath(const Form& form, StreamId stream) {
    return QString::fromStdString(form.doc->Stream(stream).GetCapturePath());
}

// In the real dialog: picks the entry by keyboard as a user would, and types
// the name, in the order asked; then presses the dialog's accept button.
void PickAndAccept(QFileDialog* dialog, int entry, const QString& name, bool typeFirst) {
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    auto* entries = dialog->findChild<QComboBox*>("fileTypeCombo");
    QVERIFY(edit != nullptr && entries != nullptr);
    // Typed where a user types: in the name box of the active dialog. (Qt
    // keeps the list's selection while that box has no focus, and a selected
    // entry overrides the typed name.)
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    const auto type = [&] {
        edit->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(edit->hasFocus(), kWaitMs);
        edit->clear();
        QTest::keyClicks(edit, name);
    };
    if (typeFirst) type();
    for (int i = 0; i < entry; ++i) QTest::keyClick(entries, Qt::Key_Down);
    QCOMPARE(entries->currentIndex(), entry);
    if (!typeFirst) type();
    auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
    QVERIFY(buttons != nullptr);
    QAbstractButton* accept = buttons->button(QDialogButtonBox::Save);
    QVERIFY(accept != nullptr);
    accept->click();
}

// A failed check in the dialog leaves it to the caller to close: it is never
// left open for the test to wait on.
void ChooseInDialog(QFileDialog* dialog, int entry, const QString& name, bool typeFirst) {
    PickAndAccept(dialog, entry, name, typeFirst);
    if (QTest::currentTestFailed() && dialog->isVisible()) dialog->reject();
}

}  // namespace

class CaptureTest : public QObject {
    Q_OBJECT
private slots:
    void cancellingLeavesTheCaptureOff();
    void networkBytesLandRawInTheFile();
    void dialogGivesTheEntrysExtension_data();
    void dialogGivesTheEntrysExtension();
    void replaceQuestionNamesTheFinalFile_data();
    void replaceQuestionNamesTheFinalFile();
    void fileThatCannotBeCreated_data();
    void fileThatCannotBeCreated();
};

void CaptureTest::cancellingLeavesTheCaptureOff() {
    FileChooserRecorder chooser;
    Form form;
    form.Get<QPlainTextEdit>(control::kNetRxPane)->setPlainText("kept");
    form.Click(control::kNetRxSaveBox);
    QCOMPARE(chooser.Questions().size(), size_t{1});
    const FileQuestion& question = chooser.Questions().front();
    QVERIFY(question.purpose == FileQuestion::Purpose::Save);
    QVERIFY(question.proposed.isEmpty());
    QCOMPARE(question.filters,
             QStringList({"Dat Files (*.dat)", "Txt Files (*.txt)", "All Files (*.*)"}));
    QVERIFY(!form.Get<QCheckBox>(control::kNetRxSaveBox)->isChecked());
    QCOMPARE(form.doc->Stream(StreamId::NetRx).captureFlag.load(), uint8_t{0});
    QVERIFY(!form.view->IsDisplayPaused(StreamId::NetRx));
    QVERIFY(CapturePath(form, StreamId::NetRx).isEmpty());
    QCOMPARE(form.Text(control::kNetRxPane), QString("kept"));
}

void CaptureTest::networkBytesLandRawInTheFile() {
    MessageRecorder messages;
    QTemporaryDir folder;
    const QString file = folder.filePath("net.dat");
    QVERIFY(WriteFileBytes(file, "what was here before"));
    FileChooserRecorder chooser({file});
    LoopbackSocket peer(SOCK_DGRAM);
    Form form;
    form.Click(control::kNetRxHexBox);  // hex display: the file still gets raw bytes
    form.SetText(control::kLocalPortBox, QString("0"));
    form.SetText(control::kTargetPortBox, QString::number(peer.Port()));
    form.Click(control::kLinkButton);
    QVERIFY(form.view->IsTimerRunning(kNetworkTick));

    form.Click(control::kNetRxSaveBox);
    QVERIFY(form.Get<QCheckBox>(control::kNetRxSaveBox)->isChecked());
    QCOMPARE(FileBytes(file), QByteArray());
    QCOMPARE(form.Text(control::kNetRxPane), file);
    QCOMPARE(form.doc->Stream(StreamId::NetRx).captureFlag.load(), uint8_t{1});

    QByteArray every(256, '\0');
    for (int i = 0; i < 256; ++i) every[i] = char(i);
    QVERIFY(peer.SendTo(form.doc->m_net.GetLocalPort(), every));
    QTRY_COMPARE_WITH_TIMEOUT(FileBytes(file), every, kWaitMs);
    // Refreshes leave the path alone while the capture runs.
    form.view->OnTimer(kNetworkTick);
    QCOMPARE(form.Text(control::kNetRxPane), file);

    // Unmarked: the pane empties at once and the next tick shows what was
    // recorded meanwhile; the file gets nothing more.
    form.Click(control::kNetRxSaveBox);
    QCOMPARE(form.doc->Stream(StreamId::NetRx).captureFlag.load(), uint8_t{0});
    QVERIFY(form.Text(control::kNetRxPane).isEmpty());
    form.view->OnTimer(kNetworkTick);
    QCOMPARE(form.Text(control::kNetRxPane), HexOf(every));
    QVERIFY(peer.SendTo(form.doc->m_net.GetLocalPort(), "after"));
    QTRY_COMPARE_WITH_TIMEOUT(form.Text(control::kNetRxCounter), QString("261"), kWaitMs);
    QCOMPARE(FileBytes(file), every);

    // Marked again: the previous file is proposed, and confirming empties it.
    chooser.Answer(file);
    form.Click(control::kNetRxSaveBox);
    QCOMPARE(chooser.Questions().size(), size_t{2});
    QCOMPARE(chooser.Questions().back().proposed, file);
    QCOMPARE(FileBytes(file), QByteArray());
    QVERIFY(messages.Texts().isEmpty());
}

void CaptureTest::dialogGivesTheEntrysExtension_data() {
    QTest::addColumn<int>("entry");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("typeFirst");
    QTest::addColumn<QString>("captured");
    QTest::newRow("Dat entry") << 0 << "log" << false << "log.dat";
    QTest::newRow("Txt entry") << 1 << "log" << false << "log.txt";
    QTest::newRow("Txt entry chosen after typing") << 1 << "log" << true << "log.txt";
    QTest::newRow("All Files entry") << 2 << "log" << false << "log";
    QTest::newRow("own extension kept") << 1 << "log.bin" << false << "log.bin";
}

void CaptureTest::dialogGivesTheEntrysExtension() {
    QFETCH(int, entry);
    QFETCH(QString, typed);
    QFETCH(bool, typeFirst);
    QFETCH(QString, captured);
    MessageRecorder messages;
    QTemporaryDir folder;
    Form form;
    // The dialog starts in the folder of the path it proposes.
    form.doc->Stream(StreamId::SerialTx).SetCapturePath(folder.filePath("first.dat").toStdString());
    ModalAnswerer<QFileDialog> dialog(
        [&](QFileDialog* shown) { ChooseInDialog(shown, entry, typed, typeFirst); });
    form.Click(control::kSerialTxSaveBox);
    QVERIFY(dialog.Answered());
    QVERIFY(messages.Texts().isEmpty());
    QVERIFY(form.Get<QCheckBox>(control::kSerialTxSaveBox)->isChecked());
    QCOMPARE(CapturePath(form, StreamId::SerialTx), folder.filePath(captured));
    QCOMPARE(FileBytes(folder.filePath(captured)), QByteArray());
    QCOMPARE(form.Text(control::kSerialTxPane), folder.filePath(captured));
}

void CaptureTest::replaceQuestionNamesTheFinalFile_data() {
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<QByteArray>("left");
    QTest::newRow("kept") << QMessageBox::No << QByteArray("keep me");
    QTest::newRow("replaced") << QMessageBox::Yes << QByteArray();
}

void CaptureTest::replaceQuestionNamesTheFinalFile() {
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(QByteArray, left);
    QTemporaryDir folder;
    const QString existing = folder.filePath("log.txt");
    QVERIFY(WriteFileBytes(existing, "keep me"));
    Form form;
    form.doc->Stream(StreamId::NetTx).SetCapturePath(folder.filePath("first.dat").toStdString());
    QString asked;
    bool stillAsking = false;
    ModalAnswerer<QFileDialog> dialog([&](QFileDialog* shown) {
        // The question comes while the name typed is "log": it must name
        // the file the entry's extension makes of it.
        ModalAnswerer<QMessageBox> question([&](QMessageBox* box) {
            asked = box->text();
            box->button(answer)->click();
        });
        ChooseInDialog(shown, 1, "log", false);
        stillAsking = shown->isVisible();
        if (stillAsking) shown->reject();
    });
    form.Click(control::kNetTxSaveBox);
    QVERIFY(dialog.Answered());
    QVERIFY2(asked.startsWith("log.txt "), qPrintable(asked));
    QCOMPARE(stillAsking, answer == QMessageBox::No);
    QCOMPARE(FileBytes(existing), left);
    const bool capturing = answer == QMessageBox::Yes;
    QCOMPARE(form.Get<QCheckBox>(control::kNetTxSaveBox)->isChecked(), capturing);
    QCOMPARE(form.doc->Stream(StreamId::NetTx).captureFlag.load(), uint8_t{capturing});
    QCOMPARE(form.view->IsDisplayPaused(StreamId::NetTx), capturing);
}

void CaptureTest::fileThatCannotBeCreated_data() {
    QTest::addColumn<QString>("chosen");  // in the test's folder
    QTest::addColumn<QString>("named");   // what the message names, in the same folder
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing folder") << "no/such/x.dat"
                                    << "no/such"
                                    << "No such file or directory (ENOENT)";
    QTest::newRow("a folder") << "sub"
                              << "sub"
                              << "Is a directory (EISDIR)";
    const QString tooLong = QString(300, 'n') + ".dat";
    QTest::newRow("name too long") << tooLong << tooLong << "File name too long (ENAMETOOLONG)";
    // "read-only" is mounted read-only by the test.
    QTest::newRow("read-only folder") << "read-only/x.dat"
                                      << "read-only/x.dat"
                                      << "Read-only file system (EROFS)";
}

void CaptureTest::fileThatCannotBeCreated() {
    QFETCH(QString, chosen);
    QFETCH(QString, named);
    QFETCH(QString, reason);
    MessageRecorder messages;
    QTemporaryDir folder;
    QVERIFY(QDir(folder.path()).mkdir("sub"));
    ReadOnlyFolder readOnly(folder.filePath("read-only").toStdString());
    if (chosen.startsWith("read-only/") && !readOnly.Ready())
        QSKIP("the kernel refuses a read-only bind mount");
    FileChooserRecorder chooser({folder.filePath(chosen)});
    Form form;
    form.Get<QPlainTextEdit>(control::kSerialRxPane)->setPlainText("kept");
    form.Get<QPlainTextEdit>(control::kSerialRxPane)->moveCursor(QTextCursor::End);
    form.Click(control::kSerialRxSaveBox);
    // Which capture failed, on which file, and why.
    QCOMPARE(messages.Texts(), QStringList{QString::fromUtf8("接收保存文件（串口数据接收）失败：") +
                                           folder.filePath(named) + ": " + reason});
    QVERIFY(!form.Get<QCheckBox>(control::kSerialRxSaveBox)->isChecked());
    QCOMPARE(form.doc->Stream(StreamId::SerialRx).captureFlag.load(), uint8_t{0});
    QVERIFY(!form.view->IsDisplayPaused(StreamId::SerialRx));
    QCOMPARE(form.Text(control::kSerialRxPane), QString("kept"));
    // The display goes on as before.
    form.Record(StreamId::SerialRx, " and more");
    form.view->OnTimer(kSerialTick);
    QCOMPARE(form.Text(control::kSerialRxPane), QString("kept and more"));
}

QTEST_MAIN(CaptureTest)
#include "CaptureTest.moc"
