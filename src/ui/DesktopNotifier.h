#pragma once
// The engine's notifier in the desktop program: a message for the user is a
// message box on the UI thread, shown before ShowMessage returns when raised
// there, queued to the UI thread when raised on a worker thread (a worker never
// touches a widget). Diagnostics go to standard error.
// Thread contract: ShowMessage and Diagnostic from any thread; SetOwner on the
// UI thread. Construct and destroy it on the UI thread.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "support/Notifier.h"

namespace velmaro {

class DesktopNotifier : public INotifier {
public:
    DesktopNotifier() = default;
    // The window the boxes belong to; none until the main window exists.
    void SetOwner(QWidget* owner) { m_owner = owner; }

    void ShowMessage(const Text& text) override;
    void Diagnostic(const Text& text) override;

private:
    QPointer<QWidget> m_owner;
    // Receiver of the queued messages: a message still queued when the
    // notifier goes is dropped with it, never delivered to a dead object.
    QObject m_context;
};

}  // namespace velmaro
