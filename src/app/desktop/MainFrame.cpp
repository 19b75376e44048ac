// The main window's shape, caption, keys and end.
#include "app/desktop/MainFrame.h"

#include <QCloseEvent>
#include <QMenu>
#include <QShortcut>

#include "app/desktop/ProgramIcon.h"
#include "ui/MessageBox.h"
#include "ui/PackingMenu.h"
#include "ui/TraceMenu.h"
#include "ui/VelmaroView.h"

namespace velmaro {

CMainFrame::CMainFrame(CVelmaroDoc& doc, QWidget* parent)
    : QMainWindow(parent), m_view(new CVelmaroView(doc, this)) {
    // A title, a system menu, minimize and close: no maximize box, and a
    // fixed size leaves the window manager no border to resize by.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(kCreationWidth, kCreationHeight);
    setWindowIcon(ProgramIcon());
    setCentralWidget(m_view);
    SetDocumentTitle(QString::fromUtf8(kDocumentName));
    CreateShortcuts();
    CreateTrayMenu();
    // The packing and frame-view choices and the trace live in menus: no
    // control moves.
    if (QMenu* group = InstallPackingMenu(m_view, doc)) AddTraceEntry(group, *m_view);
    AddPackingEntries(m_trayMenu, doc);
    AddTraceEntry(m_trayMenu, *m_view);
    connect(m_view, &CVelmaroView::StateLineChanged, this, &CMainFrame::ShowStateInTray);
}

CMainFrame::~CMainFrame() { RemoveTrayIcon(); }

void CMainFrame::SetDocumentTitle(const QString& title) {
    m_documentTitle = title;
    setWindowTitle(QStringLiteral("%1 - %2").arg(title, QString::fromUtf8(kApplicationTitle)));
}

void CMainFrame::CreateShortcuts() {
    // Only these keys belong to the window; the edit keys (Ctrl+C, Ctrl+V,
    // ...) stay with the focused box or pane.
    const std::pair<QKeySequence, void (CMainFrame::*)()> commands[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_N), &CMainFrame::OnFileNew},
        {QKeySequence(Qt::CTRL | Qt::Key_O), &CMainFrame::OnFileOpen},
        {QKeySequence(Qt::CTRL | Qt::Key_S), &CMainFrame::OnFileSave},
        {QKeySequence(Qt::Key_F1), &CMainFrame::AboutRequested},
    };
    for (const auto& [keys, command] : commands) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, command);
    }
}

void CMainFrame::OnAppExit() { close(); }

void CMainFrame::closeEvent(QCloseEvent* event) {
    RemoveTrayIcon();
    QMainWindow::closeEvent(event);
    if (event->isAccepted()) emit Closed();
}

}  // namespace velmaro
