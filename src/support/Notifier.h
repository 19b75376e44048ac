#pragma once
// How the engine tells a person something. The front end installs one
// notifier: the desktop shows ShowMessage in a message box on the UI thread,
// the headless runner prints it. Diagnostics are for standard error or a log,
// never a box. Without an installed notifier both go to standard error.
// Thread contract: NotifyUser and NotifyDiagnostic may be called from any
// thread; an implementation must not touch widgets from a worker thread.
#include "support/Types.h"

namespace velmaro {

class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void ShowMessage(const Text& text) = 0;
    virtual void Diagnostic(const Text& text) = 0;
};

// The notifier must outlive every engine object that may report; nullptr
// restores the standard-error default.
void InstallNotifier(Notifier* notifier);
void NotifyUser(const Text& text);
void NotifyDiagnostic(const Text& text);

}  // namespace velmaro
