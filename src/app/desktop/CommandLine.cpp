/*
 * Answers help and version requests before any window exists. The first -h, --help or --version
 * found before a "--" decides the answer, which is printed to the given stream with exit status 0.
 * With none of them, nothing is returned and the window starts.
 */
#include "app/desktop/CommandLine.h"

#include <cstring>

#include "support/Version.h"

namespace velmaro {
namespace {

constexpr char kHelp[] =
    "Joins one serial port to one network link (UDP, TCP client or TCP server) in a window,\n"
    "relays bytes both ways unchanged, and shows, counts and captures the four streams.\n"
    "Usage: velmaro [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --version                   Display program version information and exit\n"
    "\n"
    "Qt's standard options are taken as well, for example -platform offscreen or -style NAME.\n"
    "The same bridge without a window: velmaro-headless.\n";

}  // namespace

std::optional<int> AnswerWithoutWindow(int argc, const char* const* argv, std::FILE* out) {
    // The scan starts at 1 to skip the program name and passes over unknown arguments, so "-style
    // X --help" still prints the help.
    for (int i = 1; i < argc; ++i) {
        // After "--" the arguments are no longer options.
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, out);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fprintf(out, "velmaro %s\n", kVersion);
            return 0;
        }
    }
    return std::nullopt;
}

}  // namespace velmaro
