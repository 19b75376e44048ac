#pragma once
// The About box: the program's icon, its name and version, and OK.
// Thread contract: UI thread only.
#include <QDialog>

namespace velmaro {

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 170;  // dialog units
    static constexpr int kHeight = 62;

    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace velmaro
