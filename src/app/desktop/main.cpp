// The desktop program: one window joining a serial port to a network link.
#include "app/desktop/CommandLine.h"
#include "app/desktop/VelmaroApp.h"

int main(int argc, char** argv) {
    if (const auto answered = velmaro::AnswerWithoutWindow(argc, argv, stdout)) return *answered;
    velmaro::CVelmaroApp app(argc, argv);
    if (app.InitInstance() != 1) return 1;
    return app.Run();
}
