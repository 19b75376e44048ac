// Writes the program's icon as PNG files for the hicolor theme, from the very
// drawing the window and the notification area use:
//   render_program_icon FOLDER SIDE...   writes FOLDER/velmaro-SIDE.png
// Runs at build time, on a machine that may have no display: Qt's offscreen
// platform is enough for painting into a pixmap.
#include <QGuiApplication>
#include <QPixmap>
#include <cstdio>
#include <string>

#include "app/desktop/ProgramIcon.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FOLDER SIDE...\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        bool number = false;
        const int side = QString::fromLatin1(argv[i]).toInt(&number);
        if (!number || side < 8 || side > 1024) {
            std::fprintf(stderr, "render_program_icon: not a side from 8 to 1024: %s\n", argv[i]);
            return 2;
        }
        const QString path = folder + QStringLiteral("/velmaro-%1.png").arg(side);
        if (!velmaro::DrawProgramIcon(side).save(path, "PNG")) {
            std::fprintf(stderr, "render_program_icon: cannot write %s\n",
                         path.toLocal8Bit().constData());
            return 1;
        }
    }
    return 0;
}
