/*
 * Each call appends or copies under the one mutex, so a raising thread and a reading test never
 * meet mid-change; readers get copies.
 */
#include "RecordingNotifier.h"

namespace velmaro::test {

void RecordingNotifier::ShowMessage(const Text& text) {
    std::lock_guard hold(m_lock);
    m_messages.push_back(text);
}

void RecordingNotifier::Diagnostic(const Text& text) {
    std::lock_guard hold(m_lock);
    m_diagnostics.push_back(text);
}

std::vector<Text> RecordingNotifier::Messages() const {
    std::lock_guard hold(m_lock);
    return m_messages;
}

std::vector<Text> RecordingNotifier::Diagnostics() const {
    std::lock_guard hold(m_lock);
    return m_diagnostics;
}

}  // namespace velmaro::test
