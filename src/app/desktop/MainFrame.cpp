// The main window's shape, caption, keys and end.
#include "app/desktop/MainFrame.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QShortcut>
#include <algorithm>

#include "app/desktop/ProgramIcon.h"
#include "ui/FormTexts.h"
#include "ui/MessageBox.h"
#include "ui/PackingMenu.h"
#include "ui/SendPanel.h"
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
    CreateSendEntries();
}

void CMainFrame::CreateSendEntries() {
    // The serial and network parameter groups each offer the panel, aimed
    // at their own side.
    const std::pair<const char*, SendPanel::Target> groups[] = {
        {"串口参数配置", SendPanel::Target::Serial},
        {"网络参数配置", SendPanel::Target::Network},
    };
    for (QGroupBox* group : m_view->findChildren<QGroupBox*>()) {
        for (const auto& [title, target] : groups) {
            if (group->title() != QString::fromUtf8(title)) continue;
            auto* menu = new QMenu(group);
            QAction* entry = menu->addAction(QString::fromUtf8(text::kSendPanelEntry));
            entry->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
            connect(entry, &QAction::triggered, this,
                    [this, side = target] { ShowSendPanel(static_cast<int>(side)); });
            group->setContextMenuPolicy(Qt::CustomContextMenu);
            connect(group, &QWidget::customContextMenuRequested, menu,
                    [group, menu](const QPoint& at) { menu->popup(group->mapToGlobal(at)); });
        }
    }
}

void CMainFrame::ShowSendPanel(int target) {
    const bool first = m_sendPanel == nullptr;
    if (first) m_sendPanel = new SendPanel(m_view->Document(), this);
    if (target >= 0) m_sendPanel->SetTarget(static_cast<SendPanel::Target>(target));
    m_sendPanel->show();
    if (first) {
        // Beside the window, not over the form; kept on the screen when
        // there is no room beside it. Placed once shown: only then is its
        // size final.
        QPoint place = frameGeometry().topRight() + QPoint(8, 0);
        if (const QScreen* shown = screen()) {
            const QRect room = shown->availableGeometry();
            const int width = m_sendPanel->frameGeometry().width();
            place.setX(std::max(room.left(), std::min(place.x(), room.right() + 1 - width)));
        }
        m_sendPanel->move(place);
    }
    m_sendPanel->raise();
    m_sendPanel->activateWindow();
    m_sendPanel->Line()->setFocus();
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
        {QKeySequence(Qt::CTRL | Qt::Key_T), &CMainFrame::OpenSendPanel},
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
