#include "support/Notifier.h"

#include <atomic>
#include <cstdio>

namespace velmaro {
namespace {

std::atomic<Notifier*> g_notifier{nullptr};

void WriteToStandardError(const Text& text) {
    // One fwrite per line, so lines from two threads do not mix.
    Text line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void InstallNotifier(Notifier* notifier) { g_notifier.store(notifier); }

void NotifyUser(const Text& text) {
    if (Notifier* notifier = g_notifier.load()) {
        notifier->ShowMessage(text);
    } else {
        WriteToStandardError(text);
    }
}

void NotifyDiagnostic(const Text& text) {
    if (Notifier* notifier = g_notifier.load()) {
        notifier->Diagnostic(text);
    } else {
        WriteToStandardError(text);
    }
}

}  // namespace velmaro
