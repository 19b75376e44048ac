// The desktop program: one window joining a serial port to a network link.
#include <cstdio>
#include <cstdlib>

#include "app/desktop/CommandLine.h"
#include "app/desktop/DesktopCheck.h"
#include "app/desktop/VelmaroApp.h"

int main(int argc, char** argv) {
    // --help and --version need no desktop.
    if (const auto answered = velmaro::AnswerWithoutWindow(argc, argv, stdout)) return *answered;
    const std::string missing = velmaro::MissingDesktopMessage(argc, argv, [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    });
    if (!missing.empty()) {
        std::fputs(missing.c_str(), stderr);
        return 1;
    }
    const auto started = velmaro::ExitWithoutAbortWhileStarting();
    velmaro::CVelmaroApp app(argc, argv);
    started();
    if (app.InitInstance() != 1) return 1;
    return app.Run();
}
