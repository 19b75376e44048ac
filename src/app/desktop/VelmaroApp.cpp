#include "app/desktop/VelmaroApp.h"

#include "app/desktop/AboutDialog.h"
#include "app/desktop/MainFrame.h"
#include "app/desktop/ProgramIcon.h"
#include "ui/FormMemory.h"
#include "ui/MessageBox.h"
#include "ui/VelmaroView.h"

namespace velmaro {

CVelmaroApp::CVelmaroApp(int& argc, char** argv) {
    if (QApplication::instance() == nullptr) {
        m_ownApplication = std::make_unique<QApplication>(argc, argv);
    }
    QApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
    QApplication::setWindowIcon(ProgramIcon());
}

CVelmaroApp::~CVelmaroApp() {
    // Both sides first, so no worker thread delivers into the document, nor
    // queues a message, while the window and then the document go; only then
    // may the engine lose its notifier.
    if (m_doc) m_doc->CloseBothSides();
    if (m_notifier) m_notifier->TraceInto(nullptr);
    m_frame.reset();
    m_doc.reset();
    if (m_notifier) InstallNotifier(nullptr);
}

int32_t CVelmaroApp::InitInstance() {
    m_notifier = std::make_unique<DesktopNotifier>();
    InstallNotifier(m_notifier.get());

    m_doc = std::make_unique<CVelmaroDoc>();
    if (m_doc->OnNewDocument() != 1) return 0;
    m_notifier->TraceInto(m_doc.get());

    m_frame = std::make_unique<CMainFrame>(*m_doc);
    QObject::connect(m_frame.get(), &CMainFrame::AboutRequested, m_frame.get(),
                     [this] { OnAppAbout(); });
    // The event loop ends with the window, hidden or not. Qt's own ending at
    // the last window closed is not enough: it posts a quit event that any
    // widget shown meanwhile cancels, and a refresh tick that lays out a pane
    // after the close does just that.
    QObject::connect(m_frame.get(), &CMainFrame::Closed, m_frame.get(), [this] {
        RememberFormChoices(m_frame->View());
        if (m_running) QCoreApplication::exit(0);
    });
    m_notifier->SetOwner(m_frame.get());
    m_frame->View().OnInitialUpdate();
    // Once, at start: a renewed document (Ctrl+N) shows the defaults.
    RecallFormChoices(m_frame->View());

    m_frame->show();
    return 1;
}

int CVelmaroApp::Run() {
    m_running = true;
    const int result = QApplication::exec();
    m_running = false;
    return result;
}

void CVelmaroApp::OnAppAbout() {
    CAboutDlg about(m_frame.get());
    about.exec();
}

CVelmaroView* CVelmaroApp::View() const { return m_frame ? &m_frame->View() : nullptr; }

}  // namespace velmaro
