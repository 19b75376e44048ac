// The save boxes: capturing a stream's raw bytes to a file the user chooses.
#include <QCheckBox>
#include <QFile>
#include <QPlainTextEdit>

#include "support/CaptureFile.h"
#include "ui/FileChooser.h"
#include "ui/FormTexts.h"
#include "ui/MessageBox.h"
#include "ui/VelmaroView.h"

namespace velmaro {
namespace {

using namespace control;

// The first entry is selected; a name typed without an extension takes the
// selected entry's, none under "All Files (*.*)".
const QStringList kCaptureFilters = {
    QStringLiteral("Dat Files (*.dat)"),
    QStringLiteral("Txt Files (*.txt)"),
    QStringLiteral("All Files (*.*)"),
};

QString PathText(const Text& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// The captions of the panes' groups, which name the streams.
const char* StreamCaption(StreamId stream) {
    switch (stream) {
        case StreamId::SerialRx:
            return "串口数据接收";
        case StreamId::SerialTx:
            return "串口数据发送";
        case StreamId::NetTx:
            return "网络数据发送";
        case StreamId::NetRx:
            return "网络数据接收";
    }
    return "";
}

}  // namespace

void CVelmaroView::OnSaveBox(StreamId stream) {
    ReadFormValues();
    auto* box = ControlAs<QCheckBox>(ControlsOf(stream).saveBox);
    if (!box->isChecked()) {
        StopCapture(stream);
        return;
    }
    MonitorStream& monitored = m_doc.Stream(stream);
    Text path = monitored.GetCapturePath();
    if (ChooseCaptureFile(path) != 1) {
        monitored.captureFlag = 0;
        box->setChecked(false);
        return;
    }
    // The capture is off: no relay reads the path while it changes.
    monitored.SetCapturePath(path);
    StartCapture(stream, path);
}

int32_t CVelmaroView::ChooseCaptureFile(Text& capturePath) {
    FileQuestion question;
    question.purpose = FileQuestion::Purpose::Save;
    question.proposed = PathText(capturePath);
    question.filters = kCaptureFilters;
    const QString chosen = ChooseFile(window(), question);
    if (chosen.isEmpty()) return 0;
    capturePath = QFile::encodeName(chosen).toStdString();
    return 1;
}

void CVelmaroView::StartCapture(StreamId stream, const Text& chosen) {
    MonitorStream& monitored = m_doc.Stream(stream);
    Text resolved;
    Text error;
    // Created (or emptied) before the flag is set, so no block reaches the
    // file before it is empty. A file that cannot be created would leave the
    // path in the pane as if capturing while nothing is recorded: say why and
    // leave the capture off.
    if (!ResolveCapturePath(chosen, resolved, error) || CreateCaptureFile(resolved, &error) != 1) {
        auto* box = ControlAs<QCheckBox>(ControlsOf(stream).saveBox);
        ShowMessageBox(window(),
                       QString::fromUtf8(text::kCaptureFailed)
                               .arg(box->text(), QString::fromUtf8(StreamCaption(stream))) +
                           PathText(error));
        monitored.captureFlag = 0;
        box->setChecked(false);
        return;
    }
    // The folder's links are resolved once, now: the capture keeps writing
    // where it started even if a link is changed meanwhile.
    monitored.SetCapturePath(resolved);
    SetDisplayPaused(stream, true);
    monitored.captureFlag = 1;
    Pane(stream)->setPlainText(PathText(resolved));
}

void CVelmaroView::StopCapture(StreamId stream) {
    EmptyPane(stream);
    // Even a marked pause box gives way: the next refresh shows what was
    // recorded during the capture. The path stays, to be proposed next time.
    SetDisplayPaused(stream, false);
    m_doc.Stream(stream).captureFlag = 0;
}

void CVelmaroView::ShowDocumentFlags() {
    // A renewed document starts with every hex and capture flag clear; a box
    // left marked would claim a hex display, or a capture, that no longer runs.
    for (const StreamControls& controls : kStreamControls) {
        MonitorStream& monitored = m_doc.Stream(controls.stream);
        ControlAs<QCheckBox>(controls.hexBox)->setChecked(monitored.hexFlag.load() != 0);
        auto* saveBox = ControlAs<QCheckBox>(controls.saveBox);
        if (saveBox->isChecked() && monitored.captureFlag.load() == 0) {
            saveBox->setChecked(false);
            StopCapture(controls.stream);
        }
    }
}

}  // namespace velmaro
