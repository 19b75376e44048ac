#pragma once
// The program's icon, for the window and the notification area: drawn here,
// so the program needs no image files beside it.
#include <QIcon>

namespace velmaro {

QIcon ProgramIcon();

}  // namespace velmaro
