#pragma once
// Every message the desktop program shows goes through here: a modal box with
// the application title as caption and one OK button. Tests replace the box
// with a handler that records the text, so no box ever waits for a click.
// Thread contract: UI thread only.
#include <QString>
#include <functional>

class QWidget;

namespace velmaro {

inline constexpr char kApplicationTitle[] = "Velmaro";

using MessageBoxHandler = std::function<void(QWidget* owner, const QString& text)>;

// Returns when the user has closed the box (or the handler has returned).
void ShowMessageBox(QWidget* owner, const QString& text);
// An empty handler brings the real box back.
void SetMessageBoxHandler(MessageBoxHandler handler);

}  // namespace velmaro
