#include "ui/DesktopNotifier.h"

#include <QThread>
#include <cstdio>

#include "bridge/VelmaroDoc.h"
#include "ui/MessageBox.h"

namespace velmaro {

void DesktopNotifier::Trace(const Text& text) const {
    if (CVelmaroDoc* doc = m_traced.load()) doc->TraceEvent(text);
}

void DesktopNotifier::ShowMessage(const Text& text) {
    Trace(text);
    const QString message = QString::fromStdString(text);
    if (QThread::currentThread() == m_context.thread()) {
        ShowMessageBox(m_owner.data(), message);
        return;
    }
    // The owner is read on the UI thread when the box is shown: the pointer
    // guard is not safe to read from here.
    QMetaObject::invokeMethod(
        &m_context, [this, message] { ShowFromWorker(message); }, Qt::QueuedConnection);
}

void DesktopNotifier::ShowFromWorker(const QString& message) {
    m_waiting << message;
    if (m_waiting.size() > kMostInOneBox) {
        m_waiting.removeFirst();
        ++m_leftOut;
    }
    // Called again from inside the open box's event loop: that box's loop
    // below shows what waits once the user has closed it.
    if (m_showing) return;
    m_showing = true;
    while (!m_waiting.isEmpty()) {
        QStringList batch;
        batch.swap(m_waiting);
        if (m_leftOut > 0) {
            batch.prepend(QStringLiteral("(%1 earlier messages left out)").arg(m_leftOut));
            m_leftOut = 0;
        }
        ShowMessageBox(m_owner.data(), batch.join(QLatin1Char('\n')));
    }
    m_showing = false;
}

void DesktopNotifier::Diagnostic(const Text& text) {
    Trace(text);
    // One write per line, so lines from two threads do not mix.
    const Text line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace velmaro
