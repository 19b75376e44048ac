/*
 * Builds the modal About box. Its font and the geometry of the icon, text and OK button all scale
 * with the screen's logical DPI. The icon is drawn at its label's size, and OK accepts the dialog.
 */
#include "app/desktop/AboutDialog.h"

#include <QLabel>
#include <QPushButton>

#include "app/desktop/ProgramIcon.h"
#include "support/Version.h"
#include "ui/DialogUnits.h"

namespace velmaro {
namespace {

constexpr char kCaption[] = "About Velmaro";
// "Velmaro, Version 1.0" as the box has always said, with the build's one
// version number.
constexpr char kVersionText[] = "Velmaro, Version ";
// The form's own caption size at 96 DPI.
constexpr int kFontPixels = 12;

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    const DialogUnits units(logicalDpiX(), logicalDpiY());
    QFont captions = font();
    // The caption size scales with the vertical DPI: at 144 DPI, 12 * 144 / 96 gives 18 pixels,
    // and at 96 DPI it stays 12.
    captions.setPixelSize(qRound(kFontPixels * logicalDpiY() / 96.0));
    setFont(captions);
    setWindowTitle(QString::fromUtf8(kCaption));
    setModal(true);

    auto* icon = new QLabel(this);
    icon->setGeometry(units.Rect(14, 14, 21, 20));
    // The pixmap is requested at the label's current size, so setGeometry must come first, or the
    // icon would be drawn at the label's default size.
    icon->setPixmap(ProgramIcon().pixmap(icon->size()));
    auto* version = new QLabel(QString::fromUtf8(kVersionText) + QString::fromUtf8(kVersion), this);
    version->setGeometry(units.Rect(42, 14, 114, 8));
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setGeometry(units.Rect(113, 41, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    // Fixing the size at kWidth by kHeight dialog units leaves the box unresizable.
    setFixedSize(units.Size(kWidth, kHeight));
}

}  // namespace velmaro
