#include "app/desktop/MainFrame.h"

#include "ui/MessageBox.h"
#include "ui/VelmaroView.h"

namespace velmaro {

namespace {
// The untitled document's name, joined to the application title.
constexpr char kDocumentName[] = "Korvessa";
}  // namespace

CMainFrame::CMainFrame(CVelmaroDoc& doc, QWidget* parent)
    : QMainWindow(parent), m_view(new CVelmaroView(doc, this)) {
    setWindowTitle(QStringLiteral("%1 - %2").arg(QString::fromUtf8(kDocumentName),
                                                 QString::fromUtf8(kApplicationTitle)));
    setCentralWidget(m_view);
}

}  // namespace velmaro
