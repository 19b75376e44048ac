#pragma once
// The main window: a frame around the main form, which fills its client area.
// Thread contract: UI thread only.
#include <QMainWindow>

namespace velmaro {

class CVelmaroDoc;
class CVelmaroView;

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    explicit CMainFrame(CVelmaroDoc& doc, QWidget* parent = nullptr);
    CVelmaroView& View() const { return *m_view; }

private:
    CVelmaroView* m_view;
};

}  // namespace velmaro
