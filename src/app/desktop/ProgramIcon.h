#pragma once
// The program's icon, for the window and the notification area: drawn here,
// so the program needs no image files beside it.
#include <QIcon>
#include <QPixmap>

namespace velmaro {

QIcon ProgramIcon();
// The same drawing at any size: the package's icon files are rendered from it.
QPixmap DrawProgramIcon(int side);

}  // namespace velmaro
