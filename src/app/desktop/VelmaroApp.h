#pragma once
// The application: starts the program (the one document with its defaults,
// the main window, the form, its first display with the choices kept from the
// last launch) and ends it (keeping the form's choices) (both sides
// closed first, so no worker thread still delivers, then the window with the
// form and its timers, then the document, then the notifier).
// Thread contract: UI thread only.
#include <QApplication>
#include <cstdint>
#include <memory>

#include "bridge/VelmaroDoc.h"
#include "ui/DesktopNotifier.h"

namespace velmaro {

class CMainFrame;
class CVelmaroView;

class CVelmaroApp {
public:
    // Owns the QApplication, unless one exists already (a test's).
    CVelmaroApp(int& argc, char** argv);
    ~CVelmaroApp();
    CVelmaroApp(const CVelmaroApp&) = delete;
    CVelmaroApp& operator=(const CVelmaroApp&) = delete;

    // 1: the window is shown and the program runs; 0: it ends at once.
    int32_t InitInstance();
    // The event loop, until the main window closes.
    int Run();
    // Shows the About box and returns when it is closed.
    void OnAppAbout();

    CVelmaroDoc* Document() const { return m_doc.get(); }
    CMainFrame* MainFrame() const { return m_frame.get(); }
    CVelmaroView* View() const;

private:
    std::unique_ptr<QApplication> m_ownApplication;
    std::unique_ptr<DesktopNotifier> m_notifier;
    std::unique_ptr<CVelmaroDoc> m_doc;
    std::unique_ptr<CMainFrame> m_frame;
    bool m_running = false;
};

}  // namespace velmaro
