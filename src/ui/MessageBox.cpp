#include "ui/MessageBox.h"

#include <QApplication>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QStyle>

namespace velmaro {
namespace {

// Room that a window manager's title bar takes beside the caption: the icon,
// up to three buttons and their margins, in title-bar heights.
constexpr int kTitleBarControls = 6;

// A box as narrow as a short message ("Enter an integer.") left the window
// manager room for two letters of the caption ("Ve…o"): the box is made at
// least as wide as the caption in a bold title font beside the title bar's
// controls. QMessageBox fixes its own size from its layout, so the width goes
// into the layout, as a row of its own.
void MakeRoomForTheCaption(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) return;
    QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
    titleFont.setBold(true);
    const int caption = QFontMetrics(titleFont).horizontalAdvance(box.windowTitle());
    const int controls = kTitleBarControls * box.style()->pixelMetric(QStyle::PM_TitleBarHeight);
    grid->addItem(new QSpacerItem(caption + controls, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

MessageBoxHandler& Handler() {
    static MessageBoxHandler handler;
    return handler;
}

}  // namespace

void ShowMessageBox(QWidget* owner, const QString& text) {
    if (Handler()) {
        Handler()(owner, text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kApplicationTitle), text,
                    QMessageBox::Ok, owner);
    MakeRoomForTheCaption(box);
    box.exec();
}

void SetMessageBoxHandler(MessageBoxHandler handler) { Handler() = std::move(handler); }

}  // namespace velmaro
