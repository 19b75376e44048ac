#include "app/desktop/VelmaroApp.h"

#include "app/desktop/MainFrame.h"
#include "ui/MessageBox.h"
#include "ui/VelmaroView.h"

namespace velmaro {

CVelmaroApp::CVelmaroApp(int& argc, char** argv) {
    if (QApplication::instance() == nullptr) {
        m_ownApplication = std::make_unique<QApplication>(argc, argv);
    }
    QApplication::setApplicationName(QString::fromUtf8(kApplicationTitle));
}

CVelmaroApp::~CVelmaroApp() {
    // The form's timers stop before the document goes; the document closes
    // both sides, so no worker thread still delivers into it; only then may
    // the engine lose its notifier.
    m_frame.reset();
    m_doc.reset();
    if (m_notifier) InstallNotifier(nullptr);
}

int32_t CVelmaroApp::InitInstance() {
    m_notifier = std::make_unique<DesktopNotifier>();
    InstallNotifier(m_notifier.get());

    m_doc = std::make_unique<CVelmaroDoc>();
    if (m_doc->OnNewDocument() != 1) return 0;

    m_frame = std::make_unique<CMainFrame>(*m_doc);
    m_notifier->SetOwner(m_frame.get());
    m_frame->View().OnInitialUpdate();

    m_frame->show();
    return 1;
}

int CVelmaroApp::Run() { return QApplication::exec(); }

CVelmaroView* CVelmaroApp::View() const { return m_frame ? &m_frame->View() : nullptr; }

}  // namespace velmaro
