#include "app/desktop/DesktopCheck.h"

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace velmaro {
namespace {

// The second line of both messages: where the window can be shown instead.
constexpr char kRemoteHint[] =
    "velmaro: from another machine log in with \"ssh -X\" (see the README's \"Without a desktop\");"
    " velmaro-headless bridges without a window.\n";

QtMessageHandler g_previousHandler = nullptr;

void ExitOnFatal(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (g_previousHandler != nullptr) g_previousHandler(type, context, message);
        return;
    }
    // Qt's own text names plugins and reinstalling; the first line is enough.
    const QString first = message.section(QLatin1Char('\n'), 0, 0);
    std::fprintf(stderr, "velmaro: the window cannot be shown: %s\n%s", qPrintable(first),
                 kRemoteHint);
    std::fflush(stderr);
    // Returning would let Qt abort; no destructor may run on a half-built application.
    std::_Exit(1);
}

}  // namespace

std::string MissingDesktopMessage(int argc, const char* const* argv,
                                  const EnvironmentLookup& environment) {
    if (!environment("DISPLAY").empty() || !environment("WAYLAND_DISPLAY").empty() ||
        !environment("QT_QPA_PLATFORM").empty()) {
        return {};
    }
    // Qt takes "-platform NAME" and "--platform NAME" alike.
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-platform" || argument == "--platform") return {};
    }
    return std::string(
               "velmaro: the window needs a desktop, but neither DISPLAY nor WAYLAND_DISPLAY is "
               "set.\n") +
           kRemoteHint;
}

std::function<void()> ExitWithoutAbortWhileStarting() {
    g_previousHandler = qInstallMessageHandler(ExitOnFatal);
    return [] { qInstallMessageHandler(g_previousHandler); };
}

}  // namespace velmaro
