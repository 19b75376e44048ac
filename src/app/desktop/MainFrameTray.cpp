// Minimizing into the desktop's notification area, and back.
#include <QEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

#include "app/desktop/MainFrame.h"
#include "app/desktop/ProgramIcon.h"
#include "app/desktop/X11StartState.h"
#include "ui/MessageBox.h"
#include "ui/VelmaroView.h"

namespace velmaro {
namespace {

constexpr char kBalloonTitle[] = "Korvessa";
constexpr char kBalloonText[] = "串口网络数据透明传输工具";
constexpr int kBalloonTimeoutMs = 5000;
constexpr char kExitItem[] = "退出";
constexpr char kAboutItem[] = "About Velmaro...";
constexpr int kPlacementSettleMs = 1000;

CMainFrame::TrayMouse MouseOf(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger:
            return CMainFrame::TrayMouse::LeftButtonDown;
        case QSystemTrayIcon::Context:
            return CMainFrame::TrayMouse::RightButtonUp;
        default:
            return CMainFrame::TrayMouse::Other;
    }
}

}  // namespace

void CMainFrame::CreateTrayMenu() {
    m_trayMenu = new QMenu(this);
    connect(m_trayMenu->addAction(QString::fromUtf8(kAboutItem)), &QAction::triggered, this,
            &CMainFrame::AboutRequested);
    connect(m_trayMenu->addAction(QString::fromUtf8(kExitItem)), &QAction::triggered, this,
            &CMainFrame::OnAppExit);
}

void CMainFrame::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
    // Without a notification area the window minimizes as usual: hidden
    // without an icon, it could never come back.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    // Qt reports a minimize only once it happened; the window is hidden from
    // the event loop, not from inside the window system's state change.
    QMetaObject::invokeMethod(
        this,
        [this, restores = m_trayRestores] {
            if (isMinimized() && restores == m_trayRestores) MinimizeToTray();
        },
        Qt::QueuedConnection);
}

void CMainFrame::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // The window manager's own placement of the window it maps again is
    // undone once; any later move is the user's.
    if (m_returningFromTray && pos() != m_placeBeforeTray) {
        m_returningFromTray = false;
        move(m_placeBeforeTray);
    }
}

void CMainFrame::MinimizeToTray() {
    if (m_trayIcon == nullptr) {
        m_trayIcon = new QSystemTrayIcon(ProgramIcon(), this);
        m_trayIcon->setToolTip(TrayToolTip());
        m_trayIcon->setContextMenu(m_trayMenu);
        connect(m_trayIcon, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    OnTrayNotify(kTrayIconId, MouseOf(reason));
                });
    }
    // Showing an icon already shown leaves the one icon in place.
    m_trayIcon->show();
    m_trayIcon->showMessage(QString::fromUtf8(kBalloonTitle), QString::fromUtf8(kBalloonText),
                            QSystemTrayIcon::Information, kBalloonTimeoutMs);
    m_placeBeforeTray = pos();
    m_hasPlaceBeforeTray = true;
    // Left minimized while hidden: clearing the state now would map the
    // native window again (Qt's xcb window maps whenever the minimized state
    // is cleared, hidden or not), an unpainted frame that Qt believes hidden
    // and whose controls still take clicks.
    hide();
}

QString CMainFrame::TrayToolTip() const {
    const QString state = m_view->StateLine();
    return state.isEmpty() ? QString::fromUtf8(kApplicationTitle) : state;
}

void CMainFrame::ShowStateInTray() {
    // A hidden window shows its state only here: not a balloon, since a
    // countdown changes every second.
    if (m_trayIcon != nullptr) m_trayIcon->setToolTip(TrayToolTip());
}

int32_t CMainFrame::OnTrayNotify(uint32_t identity, TrayMouse message) {
    if (identity != kTrayIconId) return 1;
    if (message == TrayMouse::LeftButtonDown) ShowFromTray();
    return 0;
}

void CMainFrame::ShowFromTray() {
    ++m_trayRestores;
    // Minimizing wrote X's "start iconic" hint on the native window; shown
    // with it, the window manager would iconify the window again at once.
    // The hint is made normal first, and only then may anything map the
    // window: Qt's own step out of the minimized state maps before it
    // rewrites the hint.
    MarkStartNormal(this);
    if (QWindow* native = windowHandle()) {
        native->setWindowStates(native->windowStates() & ~Qt::WindowMinimized);
    }
    setWindowState(windowState() & ~Qt::WindowMinimized);
    if (m_hasPlaceBeforeTray) {
        move(m_placeBeforeTray);
        m_returningFromTray = true;
        // A window manager places a window it maps at once; a move later
        // than this is the user's, and stays.
        QTimer::singleShot(kPlacementSettleMs, this, [this] { m_returningFromTray = false; });
    }
    show();
    raise();
    activateWindow();
}

void CMainFrame::RemoveTrayIcon() {
    if (m_trayIcon != nullptr) m_trayIcon->hide();
}

}  // namespace velmaro
