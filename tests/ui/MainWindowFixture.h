#pragma once
// The desktop program's main window on its own document, as the program
// starts it: message boxes go through the desktop notifier, and the machine's
// address is 127.0.0.1 for every first display, renewals (Ctrl+N) included.
#include <QGroupBox>
#include <QMenu>
#include <memory>

#include "app/desktop/MainFrame.h"
#include "bridge/VelmaroDoc.h"
#include "support/Notifier.h"
#include "ui/DesktopNotifier.h"
#include "ui/VelmaroView.h"

namespace velmaro::test {

struct MainWindowFixture {
    MainWindowFixture() {
        InstallNotifier(&notifier);
        CVelmaroView::SetLocalAddressLookup([] {
            return LocalAddressLookup{LocalAddressLookup::None, "127.0.0.1"};
        });
        doc->OnNewDocument();
        notifier.TraceInto(doc.get());
        frame = std::make_unique<CMainFrame>(*doc);
        frame->View().OnInitialUpdate();
    }
    ~MainWindowFixture() {
        frame.reset();
        notifier.TraceInto(nullptr);
        doc.reset();
        CVelmaroView::SetLocalAddressLookup(nullptr);
        InstallNotifier(nullptr);
    }
    MainWindowFixture(const MainWindowFixture&) = delete;
    MainWindowFixture& operator=(const MainWindowFixture&) = delete;

    template <class T>
    T* Get(int number) const {
        return frame->View().ControlAs<T>(number);
    }

    // The serial receive group's context menu, found as the user finds it.
    QMenu* GroupMenu() const {
        for (QGroupBox* group : frame->findChildren<QGroupBox*>()) {
            if (group->title() == QString::fromUtf8("串口接收区设置")) {
                return group->findChild<QMenu*>();
            }
        }
        return nullptr;
    }

    DesktopNotifier notifier;
    std::unique_ptr<CVelmaroDoc> doc = std::make_unique<CVelmaroDoc>();
    std::unique_ptr<CMainFrame> frame;
};

}  // namespace velmaro::test
