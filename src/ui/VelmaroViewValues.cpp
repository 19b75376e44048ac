// The form's own values and their boxes: the two ports and the four shown
// byte counts, read from and written to their boxes as decimal text.
#include <QLineEdit>
#include <QRegularExpression>

#include "ui/FormTexts.h"
#include "ui/MessageBox.h"
#include "ui/VelmaroView.h"

namespace velmaro {
namespace {

using namespace control;

// The counters in the order their boxes are exchanged.
constexpr StreamId kExchangedCounts[] = {StreamId::SerialRx, StreamId::NetTx, StreamId::NetRx,
                                         StreamId::SerialTx};

}  // namespace

int CVelmaroView::ReadFormValues() {
    if (!ReadPort(kLocalPortBox, m_localPort)) return kLocalPortBox;
    if (!ReadPort(kTargetPortBox, m_targetPort)) return kTargetPortBox;
    for (StreamId stream : kExchangedCounts) {
        const int box = ControlsOf(stream).counterBox;
        if (!ReadCount(box, View(stream).shownCount)) return box;
    }
    return 0;
}

void CVelmaroView::WriteFormValues() {
    ControlAs<QLineEdit>(kLocalPortBox)->setText(QString::number(m_localPort));
    ControlAs<QLineEdit>(kTargetPortBox)->setText(QString::number(m_targetPort));
    for (StreamId stream : kExchangedCounts) {
        ControlAs<QLineEdit>(ControlsOf(stream).counterBox)
            ->setText(QString::number(View(stream).shownCount));
    }
}

bool CVelmaroView::ReadPort(int box, int32_t& value) {
    static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
    const QString text = ControlAs<QLineEdit>(box)->text().trimmed();
    if (!integer.match(text).hasMatch()) {
        RefuseBox(box, text::kEnterInteger);
        return false;
    }
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok);
    if (!ok || number < 0 || number > 65535) {
        RefuseBox(box, text::kEnterPort);
        return false;
    }
    value = static_cast<int32_t>(number);
    return true;
}

bool CVelmaroView::ReadCount(int box, uint32_t& value) {
    static const QRegularExpression positive(QStringLiteral("^[+]?[0-9]+$"));
    const QString text = ControlAs<QLineEdit>(box)->text().trimmed();
    bool ok = positive.match(text).hasMatch();
    const qulonglong number = ok ? text.toULongLong(&ok) : 0;
    if (!ok || number > 0xFFFFFFFFull) {
        RefuseBox(box, text::kEnterPositiveInteger);
        return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

void CVelmaroView::RefuseBox(int box, const char* message) {
    ShowMessageBox(window(), QString::fromUtf8(message));
    // Back to the box that needs mending, its text ready to be typed over.
    auto* edit = ControlAs<QLineEdit>(box);
    edit->setFocus();
    edit->selectAll();
}

}  // namespace velmaro
