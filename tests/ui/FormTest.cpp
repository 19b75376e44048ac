// The main form as the first display leaves it: controls, captions, lists,
// defaults, the local address, the exchange of values with the boxes.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <cmath>
#include <map>
#include <tuple>

#include "UiTestSupport.h"
#include "support/DottedAddress.h"
#include "ui/IpAddressField.h"
#include "ui/PortNames.h"

using namespace velmaro;
using namespace velmaro::test;

// Registers the failure kind with Qt's meta-type system so QTest::addColumn and QFETCH can carry
// it in localAddressFailures_data.
Q_DECLARE_METATYPE(LocalAddressLookup::Failure)

namespace {

// Relative luminance and contrast ratio as the web's accessibility rules
// define them: 4.5 is the least they ask of normal text.
double Luminance(QRgb colour) {
    // Converts one 0 to 255 channel to linear light. Small shares are divided by 12.92 and the
    // rest go through the 2.4 power curve, so 0 gives 0 and 255 gives 1.0.
    const auto channel = [](int value) {
        const double share = value / 255.0;
        return share <= 0.03928 ? share / 12.92 : std::pow((share + 0.055) / 1.055, 2.4);
    };
    // The weights favour green most and blue least. White gives 1.0 and black gives 0.
    return 0.2126 * channel(qRed(colour)) + 0.7152 * channel(qGreen(colour)) +
           0.0722 * channel(qBlue(colour));
}

// The contrast of the text drawn in the area of the widget against its
// background, as drawn: the most frequent colour there is the background,
// the pixel farthest from it the text.
double DrawnContrast(QWidget* widget, const QRect& area) {
    // grab() renders the widget as it is drawn, disabled palette included, so the colours measured
    // are the ones shown.
    const QImage image = widget->grab().toImage();
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        // OR-ing in full alpha makes pixels that differ only in alpha count as one colour. The
        // area must lie inside the grabbed image.
        for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y) | 0xFF000000u];
    }
    QRgb background = 0;
    int most = 0;
    for (const auto& [colour, count] : counts) {
        // Strictly greater keeps the colour first reached in map order, the lowest QRgb value,
        // when counts tie.
        if (count > most) std::tie(background, most) = std::pair(colour, count);
    }
    // Starting at 1 means an area of a single colour yields 1, the lowest ratio possible.
    double contrast = 1;
    for (const auto& entry : counts) {
        const double a = Luminance(entry.first);
        const double b = Luminance(background);
        // The maximum over all colours picks the solid text colour over softened edge pixels. For
        // example, black on white gives (1 + 0.05) / (0 + 0.05) = 21.
        contrast = std::max(contrast, (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05));
    }
    return contrast;
}

// The number of the form's control that holds the widget (an address field
// holds four part boxes).
int NumberOf(const CVelmaroView& view, QWidget* widget) {
    // Walks up from the widget until it reaches the view. It returns 0 for a null widget or one
    // outside every numbered control.
    for (; widget != nullptr && widget != &view; widget = widget->parentWidget()) {
        bool ok = false;
        const int number = widget->objectName().toInt(&ok);
        // The object name must parse as a number, and the view must map that number back to this
        // very widget, so a name that merely looks numeric is not taken.
        if (ok && view.Control(number) == widget) return number;
    }
    return 0;
}

// Reads a field's 32-bit address and formats it as dotted text for string comparisons.
QString Dotted(const CVelmaroView& view, int field) {
    return QString::fromStdString(
        FormatDottedAddress(view.ControlAs<IpAddressField>(field)->GetAddress()));
}

}  // namespace

// Most slots build a fresh Form and check it as the first display leaves it. localAddressFailures
// builds its own document and view so it can install a lookup before that display.
class FormTest : public QObject {
    Q_OBJECT
private slots:
    void freshStartShowsEveryDefault();
    void listsHoldTheirItems_data();
    void listsHoldTheirItems();
    void controlsHaveTheirKindsAndCaptions();
    void layoutFollowsDialogUnits();
    void everyCaptionFitsItsControl();
    void tabOrderFollowsTheForm();
    void localAddressFailures_data();
    void localAddressFailures();
    void portBoxRefusals_data();
    void portBoxRefusals();
    void portBoxAcceptsItsRange_data();
    void portBoxAcceptsItsRange();
    void counterBoxRefusals_data();
    void counterBoxRefusals();
    void addressFieldHoldsFourParts();
    void portListFindsSerialDevices();
    void portBoxShowsWholePaths();
    void disabledFieldsStayReadable_data();
    void disabledFieldsStayReadable();
};

void FormTest::freshStartShowsEveryDefault() {
    MessageRecorder messages;
    Form form;
    // COM1 is the first port item and is selected at start.
    QCOMPARE(form.Text(control::kPortList), QString("COM1"));
    QCOMPARE(form.Text(control::kBaudRateList), QString("115200"));
    QCOMPARE(form.Text(control::kDataBitsList), QString("8"));
    QCOMPARE(form.Text(control::kStopBitsList), QString("1"));
    QCOMPARE(form.Text(control::kParityList), QString("None"));
    QCOMPARE(form.Text(control::kFlowControlList), QString("None"));
    QCOMPARE(form.Text(control::kProtocolList), QString("UDP"));
    QCOMPARE(Dotted(*form.view, control::kLocalAddressField), QString("127.0.0.1"));
    QCOMPARE(Dotted(*form.view, control::kTargetAddressField), QString("127.0.0.1"));
    QCOMPARE(form.Text(control::kLocalPortBox), QString("3000"));
    QCOMPARE(form.Text(control::kTargetPortBox), QString("3500"));
    for (int counter : {control::kSerialRxCounter, control::kNetTxCounter, control::kNetRxCounter,
                        control::kSerialTxCounter})
        QCOMPARE(form.Text(counter), QString("0"));
    QCOMPARE(form.Get<QPushButton>(control::kSerialButton)->text(), QString("打开串口"));
    QCOMPARE(form.Get<QPushButton>(control::kLinkButton)->text(), QString("启动通信"));
    for (int pane :
         {control::kSerialRxPane, control::kNetTxPane, control::kSerialTxPane, control::kNetRxPane})
        QVERIFY(form.Text(pane).isEmpty());
    // Every box unmarked but the hidden one, which is marked and never shown.
    for (int box : {control::kSerialRxSaveBox, control::kSerialRxHexBox, control::kSerialRxPauseBox,
                    control::kSerialTxSaveBox, control::kSerialTxHexBox, control::kSerialTxPauseBox,
                    control::kNetTxSaveBox, control::kNetTxHexBox, control::kNetTxPauseBox,
                    control::kNetRxSaveBox, control::kNetRxHexBox, control::kNetRxPauseBox}) {
        QVERIFY2(!form.Get<QCheckBox>(box)->isChecked(), qPrintable(QString::number(box)));
    }
    QVERIFY(form.Get<QCheckBox>(control::kAutoLocalAddressBox)->isChecked());
    QVERIFY(form.Get<QCheckBox>(control::kAutoLocalAddressBox)->isHidden());
    for (int number : {control::kPortList, control::kBaudRateList, control::kDataBitsList,
                       control::kStopBitsList, control::kParityList, control::kFlowControlList,
                       control::kProtocolList, control::kLocalPortBox, control::kLocalAddressField,
                       control::kTargetPortBox, control::kTargetAddressField}) {
        QVERIFY(form.view->Control(number)->isEnabled());
    }
    // No refresh timer runs and the protocol index is 0, UDP, until a button is clicked.
    QVERIFY(!form.view->IsTimerRunning(control::kSerialRefreshTimer));
    QVERIFY(!form.view->IsTimerRunning(control::kNetworkRefreshTimer));
    QCOMPARE(form.view->GetProtocolIndex(), int16_t{0});
    QVERIFY(messages.Texts().isEmpty());
    // Nothing is opened at start.
    QCOMPARE(form.doc->m_serialOpen.load(), uint8_t{0});
    QCOMPARE(form.doc->m_netOpen.load(), uint8_t{0});
}

// Each row gives a list's full items in order and the item that must be selected after a fresh
// display.
void FormTest::listsHoldTheirItems_data() {
    QTest::addColumn<int>("list");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("selected");
    QTest::newRow("baud rate") << control::kBaudRateList
                               << QStringList{"1200",   "2400",   "4800",   "9600",
                                              "19200",  "38400",  "57600",  "115200",
                                              "204800", "230400", "460800", "921600"}
                               << "115200";
    QTest::newRow("data bits") << control::kDataBitsList << QStringList{"5", "6", "7", "8"} << "8";
    QTest::newRow("stop bits") << control::kStopBitsList << QStringList{"1", "1.5", "2"} << "1";
    QTest::newRow("parity") << control::kParityList
                            << QStringList{"None", "Odd", "Even", "Mark", "Space"} << "None";
    QTest::newRow("flow control") << control::kFlowControlList
                                  << QStringList{"Hardware", "Software", "None", "Custom"}
                                  << "None";
    QTest::newRow("protocol") << control::kProtocolList
                              << QStringList{"UDP", "TCP Client", "TCP Server"} << "UDP";
}

void FormTest::listsHoldTheirItems() {
    QFETCH(int, list);
    QFETCH(QStringList, items);
    QFETCH(QString, selected);
    Form form;
    auto* box = form.Get<QComboBox>(list);
    // Index 1 is picked first so a renewed display must reselect the default. The whole item list
    // is compared, so a refill that appended items would show in the count.
    box->setCurrentIndex(1);
    // A second first display (a renewed document) fills the lists afresh.
    form.view->OnInitialUpdate();
    QStringList held;
    for (int i = 0; i < box->count(); ++i) held << box->itemText(i);
    QCOMPARE(held, items);
    QCOMPARE(box->currentText(), selected);
    // None of these lists accepts typed text, unlike the port list, which
    // portListFindsSerialDevices shows to be editable.
    QVERIFY(!box->isEditable());
}

void FormTest::controlsHaveTheirKindsAndCaptions() {
    Form form;
    // kind is the meta-object's class name, so IpAddressField must carry its namespace. caption is
    // compared only for buttons and check boxes.
    struct Expected {
        int number;
        const char* kind;
        const char* caption;
    };
    const Expected controls[] = {
        {control::kSerialButton, "QPushButton", "打开串口"},
        {control::kLinkButton, "QPushButton", "启动通信"},
        {control::kAutoLocalAddressBox, "QCheckBox", "自动获取本地IP"},
        {control::kSerialRxSaveBox, "QCheckBox", "接收保存文件"},
        {control::kSerialRxHexBox, "QCheckBox", "十六进制显示"},
        {control::kSerialRxPauseBox, "QCheckBox", "暂停接收显示"},
        {control::kSerialRxClearButton, "QPushButton", "清除显示"},
        {control::kSerialTxSaveBox, "QCheckBox", "发送保存文件"},
        {control::kSerialTxHexBox, "QCheckBox", "十六进制显示"},
        {control::kSerialTxPauseBox, "QCheckBox", "暂停发送显示"},
        {control::kSerialTxClearButton, "QPushButton", "清除显示"},
        {control::kNetTxSaveBox, "QCheckBox", "发送保存文件"},
        {control::kNetTxHexBox, "QCheckBox", "十六进制显示"},
        {control::kNetTxPauseBox, "QCheckBox", "暂停发送显示"},
        {control::kNetTxClearButton, "QPushButton", "清除显示"},
        {control::kNetRxSaveBox, "QCheckBox", "接收保存文件"},
        {control::kNetRxHexBox, "QCheckBox", "十六进制显示"},
        {control::kNetRxPauseBox, "QCheckBox", "暂停接收显示"},
        {control::kNetRxClearButton, "QPushButton", "清除显示"},
        {control::kResetCountersButton, "QPushButton", "复位计数"},
        {control::kClearAllButton, "QPushButton", "一键清除"},
        {control::kSerialRxPane, "QPlainTextEdit", ""},
        {control::kNetTxPane, "QPlainTextEdit", ""},
        {control::kSerialTxPane, "QPlainTextEdit", ""},
        {control::kNetRxPane, "QPlainTextEdit", ""},
        {control::kLocalPortBox, "QLineEdit", ""},
        {control::kTargetPortBox, "QLineEdit", ""},
        {control::kSerialRxCounter, "QLineEdit", ""},
        {control::kNetTxCounter, "QLineEdit", ""},
        {control::kNetRxCounter, "QLineEdit", ""},
        {control::kSerialTxCounter, "QLineEdit", ""},
        {control::kLocalAddressField, "velmaro::IpAddressField", ""},
        {control::kTargetAddressField, "velmaro::IpAddressField", ""},
    };
    for (const Expected& expected : controls) {
        QWidget* control = form.view->Control(expected.number);
        QVERIFY2(control != nullptr, qPrintable(QString::number(expected.number)));
        // QCOMPARE on two const char* values compares their text, not their addresses.
        QCOMPARE(control->metaObject()->className(), expected.kind);
        // QAbstractButton covers both push buttons and check boxes, so the empty captions of panes
        // and line edits are never compared.
        if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            QCOMPARE(button->text(), QString::fromUtf8(expected.caption));
        }
    }
    // The loop takes every number from kPortList to kFlowControlList, so it expects those six list
    // numbers to be consecutive.
    for (int list = control::kPortList; list <= control::kFlowControlList; ++list)
        QVERIFY(form.Get<QComboBox>(list));
    QVERIFY(form.Get<QComboBox>(control::kProtocolList));
    // Counter boxes have no border and can be typed into; port boxes have one.
    QVERIFY(!form.Get<QLineEdit>(control::kSerialRxCounter)->hasFrame());
    QVERIFY(!form.Get<QLineEdit>(control::kSerialRxCounter)->isReadOnly());
    QVERIFY(form.Get<QLineEdit>(control::kLocalPortBox)->hasFrame());
    // Panes wrap long lines, scroll vertically only, and can be typed into.
    auto* pane = form.Get<QPlainTextEdit>(control::kSerialRxPane);
    QCOMPARE(pane->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(pane->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(!pane->isReadOnly());
    // The labels and group captions that name what each control is for.
    QStringList texts;
    // Label texts and group titles are pooled, so a caption passes whichever kind of widget shows
    // it.
    for (auto* label : form.view->findChildren<QLabel*>()) texts << label->text();
    for (auto* group : form.view->findChildren<QGroupBox*>()) texts << group->title();
    for (const char* caption : {"软件信息",
                                "串口参数配置",
                                "网络参数配置",
                                "串口数据接收",
                                "网络数据发送",
                                "串口数据发送",
                                "网络数据接收",
                                "串口接收区设置",
                                "串口发送区设置",
                                "网络发送区设置",
                                "网络接收区设置",
                                "串口号",
                                "波特率",
                                "数据位",
                                "停止位",
                                "校验位",
                                "流控制",
                                "协议类型",
                                "本地IP地址",
                                "本地端口",
                                "目标IP地址",
                                "目标端口",
                                "软件版本 V2.1.16.0419",
                                "串口接收",
                                "网络发送",
                                "网络接收",
                                "串口发送",
                                "串口与网络（UDP / TCP）之间双向透明传输数据，原样转发",
                                "问题与建议：见 README"}) {
        QVERIFY2(texts.contains(QString::fromUtf8(caption)), caption);
    }
}

void FormTest::layoutFollowsDialogUnits() {
    Form form;
    // 1.5 pixels across and 1.625 down per dialog unit at 96 DPI.
    const qreal across = 1.5 * form.view->logicalDpiX() / 96.0;
    const qreal down = 1.625 * form.view->logicalDpiY() / 96.0;
    // Maps dialog units to pixels by rounding both edges and taking the difference. At 96 DPI, x
    // 116 and width 273 give left 174 and right qRound(583.5) = 584, so the width is 410.
    const auto rect = [&](int x, int y, int w, int h) {
        const int left = qRound(x * across), top = qRound(y * down);
        return QRect(left, top, qRound((x + w) * across) - left, qRound((y + h) * down) - top);
    };
    // 811 by 425 units is 1217 by 691 pixels at 96 DPI.
    QCOMPARE(form.view->sizeHint(), QSize(qRound(811 * across), qRound(425 * down)));
    QCOMPARE(form.view->Control(control::kSerialRxPane)->geometry(), rect(116, 35, 273, 257));
    QCOMPARE(form.view->Control(control::kNetRxPane)->geometry(), rect(408, 313, 273, 83));
    QCOMPARE(form.view->Control(control::kLocalAddressField)->geometry(), rect(703, 75, 100, 15));
    QCOMPARE(form.view->Control(control::kClearAllButton)->geometry(), rect(741, 406, 50, 14));
    QCOMPARE(form.view->Control(control::kNetRxPauseBox)->geometry(), rect(707, 351, 64, 10));
    QCOMPARE(form.view->Control(control::kSerialRxCounter)->geometry(), rect(408, 406, 40, 14));
    // A drop-down list keeps its place and width; its height is the closed box.
    const QRect list = form.view->Control(control::kBaudRateList)->geometry();
    QCOMPARE(list.topLeft(), rect(41, 62, 50, 143).topLeft());
    QCOMPARE(list.width(), rect(41, 62, 50, 143).width());
    // Everything lies inside the form.
    const QRect formArea(QPoint(0, 0), form.view->sizeHint());
    // Only direct children are checked, since parts inside an address field are placed relative to
    // their field.
    for (QWidget* child : form.view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        QVERIFY2(formArea.contains(child->geometry()), qPrintable(child->objectName()));
    }
}

void FormTest::everyCaptionFitsItsControl() {
    Form form;
    const QStyle* style = form.view->style();
    // Each visible child is measured by its own kind: labels and check boxes by size hint, buttons
    // by text width plus the style's margin on both sides, groups by title width. Any other widget
    // needs 0 and passes.
    for (QWidget* child : form.view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Hidden widgets, such as the automatic local address box, draw no caption and are
        // skipped.
        if (child->isHidden()) continue;
        // The metrics use the child's own font, so a widget with a font of its own is measured in
        // it.
        const QFontMetrics metrics(child->font());
        int needed = 0;
        if (auto* label = qobject_cast<QLabel*>(child)) needed = label->sizeHint().width();
        if (auto* box = qobject_cast<QCheckBox*>(child)) needed = box->sizeHint().width();
        if (auto* button = qobject_cast<QPushButton*>(child)) {
            needed = metrics.horizontalAdvance(button->text()) +
                     2 * style->pixelMetric(QStyle::PM_ButtonMargin);
        }
        if (auto* group = qobject_cast<QGroupBox*>(child)) {
            needed = metrics.horizontalAdvance(group->title());
        }
        QVERIFY2(needed <= child->width(), qPrintable(QString("%1 needs %2 px, has %3")
                                                          .arg(child->objectName())
                                                          .arg(needed)
                                                          .arg(child->width())));
    }
}

void FormTest::tabOrderFollowsTheForm() {
    Form form;
    // Key focus moves only within an active window, so the test waits for activation before
    // setting focus and pressing Tab.
    form.view->show();
    QVERIFY(QTest::qWaitForWindowActive(form.view.get()));
    form.view->Control(control::kSerialRxPane)->setFocus();
    QVERIFY(QTest::qWaitFor([&] { return form.view->Control(control::kSerialRxPane)->hasFocus(); },
                            kWaitMs));
    const QList<int> expected = {control::kSerialRxPane,
                                 control::kNetTxPane,
                                 control::kSerialTxPane,
                                 control::kNetRxPane,
                                 control::kPortList,
                                 control::kBaudRateList,
                                 control::kDataBitsList,
                                 control::kStopBitsList,
                                 control::kParityList,
                                 control::kFlowControlList,
                                 control::kSerialButton,
                                 control::kLinkButton,
                                 control::kProtocolList,
                                 control::kLocalPortBox,
                                 control::kLocalAddressField,
                                 control::kTargetPortBox,
                                 control::kTargetAddressField,
                                 control::kSerialRxSaveBox,
                                 control::kSerialRxHexBox,
                                 control::kSerialRxPauseBox,
                                 control::kSerialRxClearButton,
                                 control::kSerialTxSaveBox,
                                 control::kSerialTxHexBox,
                                 control::kSerialTxPauseBox,
                                 control::kSerialTxClearButton,
                                 control::kNetTxSaveBox,
                                 control::kNetTxHexBox,
                                 control::kNetTxPauseBox,
                                 control::kNetTxClearButton,
                                 control::kNetRxSaveBox,
                                 control::kNetRxHexBox,
                                 control::kNetRxPauseBox,
                                 control::kNetRxClearButton,
                                 control::kSerialRxCounter,
                                 control::kNetTxCounter,
                                 control::kNetRxCounter,
                                 control::kSerialTxCounter,
                                 control::kResetCountersButton,
                                 control::kClearAllButton};
    QList<int> visited;
    // Each turn records the focused control and then presses Tab. After the last turn, focus
    // should have wrapped back to the first pane.
    for (int i = 0; i < expected.size(); ++i) {
        // NumberOf turns whichever widget holds focus, an address part box included, into its
        // control number, or 0 if focus has left the form.
        visited << NumberOf(*form.view, QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(visited, expected);
    // And round again.
    QCOMPARE(NumberOf(*form.view, QApplication::focusWidget()), control::kSerialRxPane);
}

void FormTest::localAddressFailures_data() {
    QTest::addColumn<LocalAddressLookup::Failure>("failure");
    QTest::addColumn<QString>("message");
    QTest::newRow("host name unreadable")
        << LocalAddressLookup::HostName << "Error when getting local host name";
    QTest::newRow("host name unresolved") << LocalAddressLookup::Lookup << "Yow!Bad host lookup.";
}

void FormTest::localAddressFailures() {
    QFETCH(LocalAddressLookup::Failure, failure);
    QFETCH(QString, message);
    MessageRecorder messages;
    // The document and view are built by hand instead of through Form, so the lookup can be
    // installed before OnInitialUpdate runs.
    auto doc = std::make_unique<CVelmaroDoc>();
    doc->OnNewDocument();
    CVelmaroView view(*doc);
    // The lambda returns a lookup marked with the row's failure, so the first display takes that
    // failure path.
    CVelmaroView::SetLocalAddressLookup([failure] {
        LocalAddressLookup found;
        found.failure = failure;
        return found;
    });
    view.OnInitialUpdate();
    // The setter is static, so it is called again right after the display, before any other view
    // is built.
    CVelmaroView::SetLocalAddressLookup(nullptr);
    QCOMPARE(messages.Texts(), QStringList{message});
    QCOMPARE(Dotted(view, control::kLocalAddressField), QString("255.255.255.255"));
    QCOMPARE(Dotted(view, control::kTargetAddressField), QString("255.255.255.255"));
    // Nothing else fails: the ports and the fields are there to be typed into.
    QCOMPARE(view.ControlAs<QLineEdit>(control::kLocalPortBox)->text(), QString("3000"));
    QCOMPARE(view.ControlAs<QLineEdit>(control::kTargetPortBox)->text(), QString("3500"));
    QVERIFY(view.Control(control::kLocalAddressField)->isEnabled());
}

void FormTest::portBoxRefusals_data() {
    QTest::addColumn<int>("box");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    // Letters, blanks and fractions get the integer text. Numbers that parse but fall outside 0 to
    // 65535, negatives included, get the range text.
    const QString integer = "Enter an integer.";
    const QString range = "Enter an integer between 0 and 65535.";
    QTest::newRow("letters, local") << control::kLocalPortBox << "abc" << integer;
    QTest::newRow("letters, target") << control::kTargetPortBox << "12ab" << integer;
    QTest::newRow("blank") << control::kLocalPortBox << "" << integer;
    QTest::newRow("fraction") << control::kTargetPortBox << "80.5" << integer;
    QTest::newRow("70000") << control::kLocalPortBox << "70000" << range;
    QTest::newRow("65536") << control::kTargetPortBox << "65536" << range;
    QTest::newRow("negative") << control::kLocalPortBox << "-1" << range;
    // Fourteen digits overflow even 32 bits, yet still get the range text, not the integer text.
    QTest::newRow("past 32 bits") << control::kLocalPortBox << "99999999999999" << range;
}

void FormTest::portBoxRefusals() {
    QFETCH(int, box);
    QFETCH(QString, typed);
    QFETCH(QString, message);
    MessageRecorder messages;
    Form form;
    form.SetText(box, typed);
    // A box after the refused one is not read.
    form.SetText(control::kTargetPortBox, box == control::kLocalPortBox ? "4000" : typed);
    // The counter gets 77, so a counter that was read would show a nonzero count below.
    form.SetText(control::kSerialRxCounter, "77");
    // ReadFormValues returns the number of the first refused control, or 0 when every box is
    // accepted.
    QCOMPARE(form.view->ReadFormValues(), box);
    QCOMPARE(messages.Texts(), QStringList{message});
    // The ports keep their defaults of 3000 and 3500, and the shown count stays 0 although 77 was
    // typed.
    QCOMPARE(form.view->GetLocalPort(), 3000);
    QCOMPARE(form.view->GetTargetPort(), 3500);
    QCOMPARE(form.view->GetShownCount(StreamId::SerialRx), 0u);
    // The text stays for the user to mend.
    QCOMPARE(form.Text(box), typed);
}

void FormTest::portBoxAcceptsItsRange_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("port");
    QTest::newRow("lowest") << "0" << 0;
    QTest::newRow("highest") << "65535" << 65535;
    // Surrounding spaces and a leading plus are accepted, so " 8080 " reads as 8080.
    QTest::newRow("spaces around") << " 8080 " << 8080;
    QTest::newRow("plus sign") << "+502" << 502;
}

void FormTest::portBoxAcceptsItsRange() {
    QFETCH(QString, typed);
    QFETCH(int, port);
    MessageRecorder messages;
    Form form;
    form.SetText(control::kLocalPortBox, typed);
    form.SetText(control::kTargetPortBox, typed);
    // 0 means no box was refused, and both ports then hold the typed value.
    QCOMPARE(form.view->ReadFormValues(), 0);
    QCOMPARE(form.view->GetLocalPort(), port);
    QCOMPARE(form.view->GetTargetPort(), port);
    QVERIFY(messages.Texts().isEmpty());
}

void FormTest::counterBoxRefusals_data() {
    QTest::addColumn<int>("box");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accepted");
    // Counters accept 0 to 4294967295. 2147483648 passes although it is past the signed 32-bit
    // range, while 4294967296 is refused.
    QTest::newRow("negative") << control::kSerialRxCounter << "-5" << false;
    QTest::newRow("letters") << control::kNetTxCounter << "many" << false;
    QTest::newRow("past 32 bits") << control::kNetRxCounter << "4294967296" << false;
    QTest::newRow("largest") << control::kSerialTxCounter << "4294967295" << true;
    QTest::newRow("past the signed range") << control::kSerialRxCounter << "2147483648" << true;
}

void FormTest::counterBoxRefusals() {
    QFETCH(int, box);
    QFETCH(QString, typed);
    QFETCH(bool, accepted);
    MessageRecorder messages;
    Form form;
    form.SetText(box, typed);
    QCOMPARE(form.view->ReadFormValues(), accepted ? 0 : box);
    if (accepted) {
        QVERIFY(messages.Texts().isEmpty());
        // Maps the counter's control to its stream, so the stored count can be compared with the
        // typed text.
        const auto stream = box == control::kSerialRxCounter ? StreamId::SerialRx
                            : box == control::kNetTxCounter  ? StreamId::NetTx
                            : box == control::kNetRxCounter  ? StreamId::NetRx
                                                             : StreamId::SerialTx;
        QCOMPARE(QString::number(form.view->GetShownCount(stream)), typed);
    } else {
        // Every refused counter row gets the same positive-integer text, whatever the cause.
        QCOMPARE(messages.Texts(), QStringList{text::kEnterPositiveInteger});
    }
}

void FormTest::addressFieldHoldsFourParts() {
    MessageRecorder messages;
    // The field is built on its own, outside any form.
    IpAddressField field;
    field.SetAddress(0xC0A80A01u);
    QCOMPARE(field.GetAddress(), 0xC0A80A01u);
    // Part 0 holds the top byte of the 32-bit value and part 3 the low byte.
    QCOMPARE(field.Part(0)->text(), QString("192"));
    QCOMPARE(field.Part(3)->text(), QString("1"));
    // A blank part counts as 0.
    field.Part(1)->clear();
    // Clearing part 1 zeroes its byte, so 0xC0A80A01 becomes 0xC0000A01, and IsBlank stays false
    // while other parts hold digits.
    QCOMPARE(field.GetAddress(), 0xC0000A01u);
    QVERIFY(!field.IsBlank());
    // A part past 255 is answered and set to 255.
    field.Part(2)->clear();
    // Typing 300 brings exactly one message naming 255 and sets the part to 255, so the address
    // becomes 0xC000FF01.
    QTest::keyClicks(field.Part(2), "300");
    QCOMPARE(messages.Texts().size(), 1);
    QVERIFY(messages.Texts().front().contains("255"));
    QCOMPARE(field.Part(2)->text(), QString("255"));
    QCOMPARE(field.GetAddress(), 0xC000FF01u);
    // Only digits reach a part.
    field.Part(3)->clear();
    // The letter and the minus sign are dropped as they are typed, leaving only 7.
    QTest::keyClicks(field.Part(3), "x7-");
    QCOMPARE(field.Part(3)->text(), QString("7"));
}

void FormTest::portListFindsSerialDevices() {
    // A temporary folder of tty entries, where an entry counts as a serial device only when it
    // holds a device entry.
    QTemporaryDir sys;
    QVERIFY(sys.isValid());
    QDir root(sys.path());
    QVERIFY(root.mkpath("hardware"));
    // ttyS0 is COM1 already; consoles and virtual terminals have no device.
    for (const char* withDevice : {"ttyS0/device", "ttyS40/device", "ttyACM0/device"}) {
        QVERIFY(root.mkpath(withDevice));
    }
    // These entries have no device inside them, so none is listed, except ttyAMA0, which gets its
    // device entry below.
    for (const char* bare : {"ttyUSB10", "ttyUSB2", "tty0", "console", "ptmx", "ttyAMA0"}) {
        QVERIFY(root.mkpath(bare));
    }
    // ttyAMA0's device entry is a symbolic link to a folder, so a linked device counts as well as
    // a real subfolder.
    QVERIFY(QFile::link(root.filePath("hardware"), root.filePath("ttyAMA0/device")));
    // Sorted with trailing numbers compared by value, so ttyUSB2 comes before ttyUSB10. ttyS0 is
    // left out.
    const QStringList devices{"/dev/ttyACM0", "/dev/ttyAMA0", "/dev/ttyS40", "/dev/ttyUSB2",
                              "/dev/ttyUSB10"};
    QCOMPARE(FindSerialDevices(sys.path()), devices);

    // The stable names of the adapters that are there, after COM32 and
    // before the devices; a link whose adapter has gone is not offered.
    QTemporaryDir byId;
    QVERIFY(byId.isValid());
    // Two real pseudo-terminals give the stable-name links live targets. One link points at a
    // missing file and one entry is a plain folder, and neither is offered.
    PseudoTerminal first, second;
    QVERIFY(first.IsOpen() && second.IsOpen());
    const QString firstName = byId.filePath("usb-FTDI_FT232R_A1-if00-port0");
    const QString secondName = byId.filePath("usb-Prolific_PL2303-if00-port0");
    // The links are made in the reverse of their expected order, so the result's order must come
    // from sorting, not from creation.
    QVERIFY(QFile::link(PortPath(second), secondName));
    QVERIFY(QFile::link(PortPath(first), firstName));
    QVERIFY(QFile::link(byId.filePath("gone"), byId.filePath("usb-unplugged-if00-port0")));
    QVERIFY(root.mkpath(byId.filePath("plain-folder")));
    QCOMPARE(FindStableNames(byId.path()), (QStringList{firstName, secondName}));
    // The full list holds the standard COM names, then the stable names, then the devices.
    const QStringList expected = StandardPortNames() + QStringList{firstName, secondName} + devices;
    QCOMPARE(PortListItems(byId.path(), sys.path()), expected);
    QVERIFY(FindStableNames(byId.filePath("absent")).isEmpty());

    // The form's list: COM1 to COM32 first, whatever the machine has.
    Form form;
    auto* list = form.Get<QComboBox>(control::kPortList);
    // The list holds at least the 32 COM names, whatever devices this machine has.
    QVERIFY(list->count() >= 32);
    for (int n = 1; n <= 32; ++n) QCOMPARE(list->itemText(n - 1), QString("COM%1").arg(n));
    // Every item after the 32 COM names must be a path under /dev/.
    for (int i = 32; i < list->count(); ++i) QVERIFY(list->itemText(i).startsWith("/dev/"));
    QCOMPARE(list->currentIndex(), 0);
    // A device path the list lacks can be typed, and typing adds no item.
    const int count = list->count();
    // The box is editable, so setEditText shows a path without adding an item, and the count stays
    // the same.
    list->setEditText("/dev/pts/3");
    QCOMPARE(form.Text(control::kPortList), QString("/dev/pts/3"));
    QCOMPARE(list->count(), count);
}

void FormTest::portBoxShowsWholePaths() {
    MessageRecorder messages;
    Form form;
    auto* box = form.Get<QComboBox>(control::kPortList);
    const QString typed("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    form.SetPort(typed);
    // The tooltip follows the current text, so a path too long for the closed box can still be
    // read in full.
    QCOMPARE(box->toolTip(), typed);
    // Choosing a list item updates the tooltip too, not only typed text.
    box->setCurrentIndex(box->findText("COM3"));
    QCOMPARE(box->toolTip(), QString("COM3"));

    // Dropped, the list is as wide as its longest entry; closed, the box
    // keeps its size.
    const QString longest("/dev/serial/by-id/usb-Silicon_Labs_CP2102N_USB_to_UART-if00-port0");
    box->addItem(longest);
    // The geometry is taken before the form is shown, so the check after the popup closes shows
    // that the dropped list never resized the box.
    const QRect closed = box->geometry();
    form.view->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.view.get()));
    box->showPopup();
    QAbstractItemView* list = box->view();
    QTRY_VERIFY_WITH_TIMEOUT(list->isVisible(), kWaitMs);
    // Both the text width and the column's size hint must fit in the viewport, so no entry is cut
    // off.
    QVERIFY(list->viewport()->width() >= list->fontMetrics().horizontalAdvance(longest));
    QVERIFY(list->viewport()->width() >= list->sizeHintForColumn(0));
    box->hidePopup();
    QCOMPARE(box->geometry(), closed);
    QVERIFY(messages.Texts().isEmpty());
}

// Each row names a field that the open serial port or the running link disables.
void FormTest::disabledFieldsStayReadable_data() {
    QTest::addColumn<int>("number");
    QTest::newRow("port list") << control::kPortList;
    QTest::newRow("baud rate list") << control::kBaudRateList;
    QTest::newRow("parity list") << control::kParityList;
    QTest::newRow("protocol list") << control::kProtocolList;
    QTest::newRow("local address") << control::kLocalAddressField;
    QTest::newRow("local port") << control::kLocalPortBox;
    QTest::newRow("target address") << control::kTargetAddressField;
    QTest::newRow("target port") << control::kTargetPortBox;
}

void FormTest::disabledFieldsStayReadable() {
    QFETCH(int, number);
    MessageRecorder messages;
    PseudoTerminal terminal;
    LoopbackSocket peer(SOCK_DGRAM);
    Form form;
    form.view->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.view.get()));
    // OpenBothSides opens the serial port on the pseudo-terminal and starts the link to the peer,
    // and the two flags confirm both.
    OpenBothSides(*form.view, terminal, peer);
    QCOMPARE(form.doc->m_serialOpen.load(), uint8_t{1});
    QCOMPARE(form.doc->m_netOpen.load(), uint8_t{1});

    QWidget* field = form.view->Control(number);
    QVERIFY(!field->isEnabled());
    // The text only: the box's frame and a list's arrow stay out.
    if (auto* address = qobject_cast<IpAddressField*>(field)) field = address->Part(0);
    QRect text = field->rect().adjusted(3, 3, -3, -3);
    // For a drop-down list only the left half counts. In a list 120 pixels wide, the measured area
    // runs from x 3 to 60.
    if (qobject_cast<QComboBox*>(field) != nullptr) text.setRight(field->width() / 2);
    // The contrast is computed a second time only to print the measured ratio when the check
    // fails.
    QVERIFY2(DrawnContrast(field, text) >= 4.5,
             qPrintable(QString::number(DrawnContrast(field, text))));
    QVERIFY(messages.Texts().isEmpty());
}

QTEST_MAIN(FormTest)
#include "FormTest.moc"
