#pragma once
// The engine's notifier in the desktop program: a message for the user is a
// message box on the UI thread, shown before ShowMessage returns when raised
// there, queued to the UI thread when raised on a worker thread (a worker never
// touches a widget). Diagnostics go to standard error.
// Worker messages never stack boxes: while one of their boxes is open (its
// event loop runs the next queued message), later ones wait and then come
// together in one box, the newest kept when there are many. A link that keeps
// failing while nobody is at the screen leaves one box, not one per failure.
// Thread contract: ShowMessage, Diagnostic and TraceInto from any thread;
// SetOwner on the UI thread. Construct and destroy it on the UI thread.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <atomic>

#include "support/Notifier.h"

namespace velmaro {

class CVelmaroDoc;

class DesktopNotifier : public Notifier {
public:
    // Worker messages shown in one box at the most; older ones are counted.
    static constexpr qsizetype kMostInOneBox = 10;

    DesktopNotifier() = default;
    // The window the boxes belong to; none until the main window exists.
    void SetOwner(QWidget* owner) { m_owner = owner; }
    // Every message and diagnostic told from now on is an event of this
    // document's trace too, while it traces (a client that came or left, a
    // port gone and back, a link that failed); null before the document goes,
    // once no worker thread can tell anything more.
    void TraceInto(CVelmaroDoc* doc) { m_traced.store(doc); }

    void ShowMessage(const Text& text) override;
    void Diagnostic(const Text& text) override;

private:
    void ShowFromWorker(const QString& message);
    void Trace(const Text& text) const;

    QPointer<QWidget> m_owner;
    std::atomic<CVelmaroDoc*> m_traced{nullptr};
    // UI thread only: worker messages not shown yet, and whether their box
    // is open.
    QStringList m_waiting;
    qsizetype m_leftOut = 0;
    bool m_showing = false;
    // Receiver of the queued messages: a message still queued when the
    // notifier goes is dropped with it, never delivered to a dead object.
    QObject m_context;
};

}  // namespace velmaro
