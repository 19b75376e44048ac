#pragma once
// The main window: a frame of fixed size around the main form, without a menu
// bar, whose caption joins the document's title and the application title.
// Minimizing hides it behind an icon in the desktop's notification area,
// where there is one; a click on the icon brings it back, the icon's menu
// ends the program (and holds the packing, frame-view and trace entries). Its keys renew, open and
// save the document; F1 asks for the About box. Thread contract: UI thread only.
#include <QMainWindow>
#include <QPoint>
#include <QString>
#include <cstdint>

class QMenu;
class QSystemTrayIcon;

namespace velmaro {

class SendPanel;
class CVelmaroDoc;
class CVelmaroView;

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    // The size at creation; the form's first display shrinks the window to it.
    static constexpr int kCreationWidth = 1500;
    static constexpr int kCreationHeight = 1000;
    // The identity of the notification-area icon: a callback naming any other
    // identity is not ours.
    static constexpr uint32_t kTrayIconId = 128;
    // The title of a document never opened nor saved.
    static constexpr char kDocumentName[] = "Korvessa";
    // What the notification-area icon reports of the mouse.
    enum class TrayMouse { LeftButtonDown, RightButtonUp, Other };

    explicit CMainFrame(CVelmaroDoc& doc, QWidget* parent = nullptr);
    ~CMainFrame() override;
    CVelmaroView& View() const { return *m_view; }

    QString DocumentTitle() const { return m_documentTitle; }
    void SetDocumentTitle(const QString& title);

    // Shows the icon with its balloon and hides the window.
    void MinimizeToTray();
    // The icon's callback: 1 when the identity is not the icon's (nothing
    // happens), else 0. A left button press shows the window again; the
    // toolkit itself pops up the icon's menu on the right button.
    int32_t OnTrayNotify(uint32_t identity, TrayMouse message);
    // The icon, once the window was first minimized into it; else none.
    QSystemTrayIcon* TrayIcon() const { return m_trayIcon; }
    // The icon's tooltip: the application title, or the form's state line
    // while a side is not working.
    QString TrayToolTip() const;
    QMenu* TrayMenu() const { return m_trayMenu; }

    // Ctrl+N: the new-document defaults, then the form's first display.
    void OnFileNew();
    // Ctrl+O: the chosen file becomes the document (its name the title, its
    // path where Ctrl+S saves); nothing is read.
    void OnFileOpen();
    // Ctrl+S: an empty file, written to the document's file without asking
    // once it has one (opened or saved), else asked for.
    void OnFileSave();
    // Closes the window, also when hidden in the notification area.
    void OnAppExit();
    // Ctrl+T, or the serial or network group's menu: the send panel, beside
    // the window, sending to that side (Ctrl+T: the side chosen last).
    void ShowSendPanel(int target = -1);
    SendPanel* ExistingSendPanel() const { return m_sendPanel; }
    void OpenSendPanel() { ShowSendPanel(); }

signals:
    void AboutRequested();
    // The window was closed: the program ends.
    void Closed();

protected:
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateShortcuts();
    void CreateTrayMenu();
    void CreateSendEntries();
    void ShowFromTray();
    void RemoveTrayIcon();
    void ShowStateInTray();

    CVelmaroView* m_view;
    QString m_documentTitle;
    // Where Ctrl+S saves without asking: the file last opened or saved;
    // empty for a new document.
    QString m_savePath;
    QSystemTrayIcon* m_trayIcon = nullptr;
    // Counts restores from the icon: a minimize seen before the latest restore
    // (the restore's own step through the minimized state among them) must not
    // hide the window that restore just showed.
    uint32_t m_trayRestores = 0;
    // Where the window stood when it went behind the icon. Hidden, the window
    // is withdrawn, and the window manager places it afresh when it is mapped
    // again (openbox put it 11 pixels aside on the first return, though Qt
    // asked for the old place): the window is moved back once, while the
    // return is under way.
    QPoint m_placeBeforeTray;
    bool m_hasPlaceBeforeTray = false;
    bool m_returningFromTray = false;
    QMenu* m_trayMenu = nullptr;
    SendPanel* m_sendPanel = nullptr;
};

}  // namespace velmaro
