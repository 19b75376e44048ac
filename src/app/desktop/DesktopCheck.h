#pragma once
// Whether the window has a desktop to go to, asked before Qt starts: without
// one, Qt's own answer is an abort (exit status 134 and a core dump) after a
// paragraph about platform plugins that does not say what is missing.
// Thread contract: stateless; call from main() before the application exists.
#include <functional>
#include <string>

namespace velmaro {

// Reads one environment variable: empty when it is unset.
using EnvironmentLookup = std::function<std::string(const char* name)>;

// The message that says why the window cannot be shown and what to do
// instead, or an empty text when Qt has somewhere to show it: DISPLAY or
// WAYLAND_DISPLAY is set, or a platform is chosen (QT_QPA_PLATFORM, or
// -platform on the command line, e.g. offscreen or vnc).
std::string MissingDesktopMessage(int argc, const char* const* argv,
                                  const EnvironmentLookup& environment);

// Until the returned guard is called, a fatal message from Qt (a display that
// is named but cannot be reached) ends the program with exit status 1 and a
// word on what to do, instead of Qt's abort.
std::function<void()> ExitWithoutAbortWhileStarting();

}  // namespace velmaro
