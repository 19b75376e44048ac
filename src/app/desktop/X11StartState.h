// The X11 side of bringing a window back from the notification area.
#pragma once

class QWidget;

namespace velmaro {

// Marks the widget's native X window to start in the normal state.
//
// Qt writes X's "start iconic" hint on a window it minimizes, and clears it
// only after it has mapped the window again: a window manager that reads the
// hint in between (openbox does, under load) iconifies the window at once and
// it vanishes again. Written here, on Qt's own connection, the hint is normal
// before any later map request reaches the server. Nothing happens off X11
// or on a window without a native handle.
void MarkStartNormal(QWidget* widget);

}  // namespace velmaro
