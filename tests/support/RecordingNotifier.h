#pragma once
// Collects what the engine tells the user, and its diagnostics, while it is
// installed. Any thread may raise either; the lists are read under the lock.
#include <mutex>
#include <vector>

#include "support/Notifier.h"

namespace velmaro::test {

class RecordingNotifier : public Notifier {
public:
    RecordingNotifier() { InstallNotifier(this); }
    ~RecordingNotifier() override { InstallNotifier(nullptr); }
    RecordingNotifier(const RecordingNotifier&) = delete;
    RecordingNotifier& operator=(const RecordingNotifier&) = delete;

    void ShowMessage(const Text& text) override;
    void Diagnostic(const Text& text) override;
    std::vector<Text> Messages() const;
    std::vector<Text> Diagnostics() const;

private:
    mutable std::mutex m_lock;
    std::vector<Text> m_messages;
    std::vector<Text> m_diagnostics;
};

}  // namespace velmaro::test
