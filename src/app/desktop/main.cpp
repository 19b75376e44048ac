// The desktop program: one window joining a serial port to a network link.
#include "app/desktop/VelmaroApp.h"

int main(int argc, char** argv) {
    velmaro::CVelmaroApp app(argc, argv);
    if (app.InitInstance() != 1) return 1;
    return app.Run();
}
