// The monitor panes and counters: the two refresh ticks that move each
// stream's recorded text into its pane (the serial tick also sends the serial
// buffer on to the network), and the hex, pause, clear and counter commands.
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>

#include "ui/VelmaroView.h"

namespace velmaro {

using namespace control;

void CVelmaroView::OnTimer(int identity) {
    if (identity == kSerialRefreshTimer) {
        View(StreamId::SerialRx).shownCount = m_doc.Stream(StreamId::SerialRx).GetByteCount();
        View(StreamId::SerialTx).shownCount = m_doc.Stream(StreamId::SerialTx).GetByteCount();
        ShowStream(StreamId::SerialRx);
        ShowStream(StreamId::SerialTx);
        m_doc.OnFlushTick();
        UpdateStateLine();
    } else if (identity == kNetworkRefreshTimer) {
        View(StreamId::NetTx).shownCount = m_doc.Stream(StreamId::NetTx).GetByteCount();
        View(StreamId::NetRx).shownCount = m_doc.Stream(StreamId::NetRx).GetByteCount();
        ShowStream(StreamId::NetRx);
        ShowStream(StreamId::NetTx);
        FollowLinkStart();
        UpdateStateLine();
    }
}

void CVelmaroView::ShowStream(StreamId stream) {
    StreamView& view = View(stream);
    if (view.displayPaused != 0) return;
    MonitorStream& monitored = m_doc.Stream(stream);
    bool overBound = false;
    {
        CCriticalSectionFuncation hold(&monitored.lock);
        if (monitored.paneCount > kPaneBound) {
            monitored.paneCount = 0;
            overBound = true;
        }
        view.takenText.clear();
        view.takenText.swap(monitored.text);
    }
    // The widgets are touched only once the relay can record again.
    if (overBound) EmptyPane(stream);
    InsertIntoPane(stream, view.takenText);
    view.takenText.clear();
    WriteCounter(stream);
}

void CVelmaroView::InsertIntoPane(StreamId stream, const Text& bytes) {
    QPlainTextEdit* pane = Pane(stream);
    StreamView& view = View(stream);
    if (bytes.size() > static_cast<size_t>(kPaneCapacity)) {
        // More than the pane may hold: show the newest part alone. Its first
        // bytes do not follow what the decoder last saw.
        const bool hexForm = m_doc.Stream(stream).hexFlag.load() != 0;
        const size_t start = NewestPartStart(bytes, kPaneCapacity, hexForm);
        view.decoder.Reset();
        pane->setPlainText(view.decoder.Decode(bytes.data() + start, bytes.size() - start));
        pane->moveCursor(QTextCursor::End);
        pane->ensureCursorVisible();
        return;
    }
    const QString shown = view.decoder.Decode(bytes);
    // Nothing new: a selection the user is making stays.
    if (shown.isEmpty()) return;
    QTextDocument* document = pane->document();
    const int held = document->characterCount() - 1;
    const int excess = held + static_cast<int>(shown.size()) - kPaneCapacity;
    if (excess > 0) {
        QTextCursor oldest(document);
        oldest.setPosition(excess, QTextCursor::KeepAnchor);
        oldest.removeSelectedText();
    }
    QTextCursor caret = pane->textCursor();
    if (caret.hasSelection()) {
        caret.setPosition(caret.selectionEnd());
        pane->setTextCursor(caret);
    }
    pane->insertPlainText(shown);
    pane->ensureCursorVisible();
}

void CVelmaroView::WriteCounter(StreamId stream) {
    StreamView& view = View(stream);
    view.counterText = std::to_string(view.shownCount);
    ControlAs<QLineEdit>(ControlsOf(stream).counterBox)
        ->setText(QString::fromStdString(view.counterText));
}

void CVelmaroView::EmptyPane(StreamId stream) { Pane(stream)->clear(); }

void CVelmaroView::SetDisplayPaused(StreamId stream, bool paused) {
    View(stream).displayPaused = paused ? 1 : 0;
}

void CVelmaroView::OnHexBox(StreamId stream) {
    ReadFormValues();
    const bool marked = ControlAs<QCheckBox>(ControlsOf(stream).hexBox)->isChecked();
    // Takes effect from the next byte recorded; what is shown stays as it is.
    m_doc.Stream(stream).hexFlag = marked ? 1 : 0;
}

void CVelmaroView::OnPauseBox(StreamId stream) {
    ReadFormValues();
    SetDisplayPaused(stream, ControlAs<QCheckBox>(ControlsOf(stream).pauseBox)->isChecked());
}

void CVelmaroView::OnClearButton(StreamId stream) {
    // The pending text and the pane bound's count stay: only the view empties.
    EmptyPane(stream);
}

void CVelmaroView::OnResetCounters() {
    for (const StreamControls& controls : kStreamControls) {
        m_doc.Stream(controls.stream).SetByteCount(0);
        View(controls.stream).shownCount = 0;
    }
    // Not read first: a port box edited since the last command shows the
    // port last read again.
    WriteFormValues();
}

void CVelmaroView::OnClearAll() {
    for (const StreamControls& controls : kStreamControls) {
        m_doc.Stream(controls.stream).SetByteCount(0);
        View(controls.stream).shownCount = 0;
    }
    // A captured stream's pane shows the capture file and keeps it.
    for (StreamId stream :
         {StreamId::SerialRx, StreamId::SerialTx, StreamId::NetRx, StreamId::NetTx}) {
        if (m_doc.Stream(stream).captureFlag.load() == 0) EmptyPane(stream);
    }
    WriteFormValues();
}

}  // namespace velmaro
