#pragma once
// The form's choices kept between launches: the serial port and its line,
// the protocol, both addresses and both ports. The program recalls them once,
// after the first display of its first document (Ctrl+N still gives the
// defaults), and keeps them when its window closes. A first launch, or a
// kept value the form no longer offers, shows the default.
// Thread contract: UI thread only.
#include <QString>

namespace velmaro {

class CVelmaroView;

// Where the choices are kept: velmaro/desktop.conf under the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config).
QString FormMemoryFile();
void RememberFormChoices(const CVelmaroView& view);
void RecallFormChoices(CVelmaroView& view);

}  // namespace velmaro
