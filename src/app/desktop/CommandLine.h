#pragma once
// The desktop program's own options, answered before Qt starts: "--help" and
// "--version" print and end without a display, so they work over ssh, on a
// machine without a desktop and for help2man while the package is built.
// Every other argument is left to Qt (-platform, -style, ...).
// Thread contract: call from main() before the QApplication exists.
#include <cstdio>
#include <optional>

namespace velmaro {

// The exit status when an option was answered; nothing when the window should start.
std::optional<int> AnswerWithoutWindow(int argc, const char* const* argv, std::FILE* out);

}  // namespace velmaro
