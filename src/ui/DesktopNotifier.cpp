#include "ui/DesktopNotifier.h"

#include <QThread>
#include <cstdio>

#include "ui/MessageBox.h"

namespace velmaro {

void DesktopNotifier::ShowMessage(const Text& text) {
    const QString message = QString::fromStdString(text);
    if (QThread::currentThread() == m_context.thread()) {
        ShowMessageBox(m_owner.data(), message);
        return;
    }
    // The owner is read on the UI thread when the box is shown: the pointer
    // guard is not safe to read from here.
    QMetaObject::invokeMethod(
        &m_context, [this, message] { ShowMessageBox(m_owner.data(), message); },
        Qt::QueuedConnection);
}

void DesktopNotifier::Diagnostic(const Text& text) {
    // One write per line, so lines from two threads do not mix.
    const Text line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace velmaro
