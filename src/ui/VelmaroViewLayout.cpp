// The form's controls: what they are, where they sit, the font that draws
// their captions, the tab order and the wiring of their commands.
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include "ui/FormTexts.h"
#include "ui/IpAddressField.h"
#include "ui/VelmaroView.h"

namespace velmaro {
namespace {

using namespace control;

enum class Kind {
    GroupBox,
    Label,
    DropDownList,
    PushButton,
    CheckBox,
    PortBox,
    CounterBox,
    AddressField,
    Pane
};

struct ControlSpec {
    int number;  // 0: a label or group box that no command addresses
    Kind kind;
    const char* text;
    int x, y, width, height;  // dialog units
};

// Group boxes come first: created first, they lie below the controls they frame.
constexpr ControlSpec kControlSpecs[] = {
    {0, Kind::GroupBox, "软件信息", 6, 0, 800, 23},
    {0, Kind::GroupBox, "串口参数配置", 5, 25, 98, 173},
    {0, Kind::GroupBox, "网络参数配置", 695, 25, 111, 173},
    {0, Kind::GroupBox, "串口数据接收", 108, 25, 289, 273},
    {0, Kind::GroupBox, "网络数据发送", 400, 25, 289, 273},
    {0, Kind::GroupBox, "串口数据发送", 108, 302, 289, 99},
    {0, Kind::GroupBox, "网络数据接收", 400, 302, 289, 99},
    {0, Kind::GroupBox, "串口接收区设置", 5, 200, 98, 98},
    {0, Kind::GroupBox, "串口发送区设置", 5, 302, 98, 99},
    {0, Kind::GroupBox, "网络发送区设置", 695, 200, 111, 98},
    {0, Kind::GroupBox, "网络接收区设置", 695, 302, 111, 99},

    {kStateLine, Kind::Label, text::kDescription, 14, 10, 628, 8},
    {kReconnectNowButton, Kind::PushButton, text::kReconnectNow, 646, 8, 50, 12},
    {0, Kind::Label, "问题与建议：见 README", 703, 10, 91, 8},

    {kSerialRxPane, Kind::Pane, "", 116, 35, 273, 257},
    {kNetTxPane, Kind::Pane, "", 408, 35, 273, 257},
    {kSerialTxPane, Kind::Pane, "", 116, 313, 273, 83},
    {kNetRxPane, Kind::Pane, "", 408, 313, 273, 83},

    {0, Kind::Label, "串口号", 14, 43, 25, 8},
    {kPortList, Kind::DropDownList, "", 41, 40, 50, 136},
    {0, Kind::Label, "波特率", 14, 65, 25, 8},
    {kBaudRateList, Kind::DropDownList, "", 41, 62, 50, 143},
    {0, Kind::Label, "数据位", 14, 88, 25, 8},
    {kDataBitsList, Kind::DropDownList, "", 41, 85, 50, 144},
    {0, Kind::Label, "停止位", 14, 111, 25, 8},
    {kStopBitsList, Kind::DropDownList, "", 41, 108, 50, 162},
    {0, Kind::Label, "校验位", 14, 133, 25, 8},
    {kParityList, Kind::DropDownList, "", 41, 131, 50, 161},
    {0, Kind::Label, "流控制", 14, 156, 25, 8},
    {kFlowControlList, Kind::DropDownList, "", 41, 154, 50, 159},
    {kSerialButton, Kind::PushButton, "打开串口", 41, 177, 50, 14},

    {0, Kind::Label, "协议类型", 703, 37, 33, 8},
    {kProtocolList, Kind::DropDownList, "", 703, 48, 100, 143},
    {0, Kind::Label, "本地IP地址", 703, 64, 40, 8},
    {kLocalAddressField, Kind::AddressField, "", 703, 75, 100, 15},
    {0, Kind::Label, "本地端口", 703, 93, 33, 8},
    {kLocalPortBox, Kind::PortBox, "", 703, 104, 100, 14},
    {0, Kind::Label, "目标IP地址", 703, 121, 40, 8},
    {kTargetAddressField, Kind::AddressField, "", 703, 132, 100, 15},
    {0, Kind::Label, "目标端口", 703, 150, 33, 8},
    {kTargetPortBox, Kind::PortBox, "", 703, 161, 100, 14},
    {kLinkButton, Kind::PushButton, "启动通信", 741, 178, 50, 14},
    {kAutoLocalAddressBox, Kind::CheckBox, "自动获取本地IP", 702, 180, 71, 10},

    {kSerialRxSaveBox, Kind::CheckBox, "接收保存文件", 27, 217, 64, 10},
    {kSerialRxHexBox, Kind::CheckBox, "十六进制显示", 27, 233, 64, 10},
    {kSerialRxPauseBox, Kind::CheckBox, "暂停接收显示", 27, 249, 64, 10},
    {kSerialRxClearButton, Kind::PushButton, "清除显示", 41, 265, 50, 14},
    {kSerialTxSaveBox, Kind::CheckBox, "发送保存文件", 27, 318, 64, 10},
    {kSerialTxHexBox, Kind::CheckBox, "十六进制显示", 27, 334, 64, 10},
    {kSerialTxPauseBox, Kind::CheckBox, "暂停发送显示", 27, 350, 64, 10},
    {kSerialTxClearButton, Kind::PushButton, "清除显示", 41, 366, 50, 14},
    {kNetTxSaveBox, Kind::CheckBox, "发送保存文件", 707, 218, 64, 10},
    {kNetTxHexBox, Kind::CheckBox, "十六进制显示", 707, 234, 64, 10},
    {kNetTxPauseBox, Kind::CheckBox, "暂停发送显示", 707, 250, 64, 10},
    {kNetTxClearButton, Kind::PushButton, "清除显示", 741, 266, 50, 14},
    {kNetRxSaveBox, Kind::CheckBox, "接收保存文件", 707, 319, 64, 10},
    {kNetRxHexBox, Kind::CheckBox, "十六进制显示", 707, 335, 64, 10},
    {kNetRxPauseBox, Kind::CheckBox, "暂停接收显示", 707, 351, 64, 10},
    {kNetRxClearButton, Kind::PushButton, "清除显示", 741, 367, 50, 14},

    {0, Kind::Label, "软件版本 V2.1.16.0419", 27, 408, 79, 8},
    {0, Kind::Label, "串口接收", 375, 408, 33, 8},
    {kSerialRxCounter, Kind::CounterBox, "", 408, 406, 40, 14},
    {0, Kind::Label, "网络发送", 452, 408, 33, 8},
    {kNetTxCounter, Kind::CounterBox, "", 485, 406, 40, 14},
    {0, Kind::Label, "网络接收", 529, 408, 33, 8},
    {kNetRxCounter, Kind::CounterBox, "", 562, 406, 40, 14},
    {0, Kind::Label, "串口发送", 606, 408, 33, 8},
    {kSerialTxCounter, Kind::CounterBox, "", 639, 406, 40, 14},
    {kResetCountersButton, Kind::PushButton, "复位计数", 688, 406, 50, 14},
    {kClearAllButton, Kind::PushButton, "一键清除", 741, 406, 50, 14},
};

// A drop-down list's closed box; its dialog-unit height is that of the list
// when it drops down.
constexpr int kClosedListHeight = 12;

// A drop-down list whose dropped list is as wide as its longest entry (a
// device path under /dev/serial/by-id/ is far wider than the form's box); the
// closed box keeps its place and size on the form.
class DropDownList : public QComboBox {
public:
    using QComboBox::QComboBox;

    void showPopup() override {
        QAbstractItemView* list = view();
        // The entries' own width as drawn there, then the frame and the
        // scroll bar beside them.
        int entries = list->sizeHintForColumn(0);
        if (count() > maxVisibleItems()) {
            entries += list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list);
        }
        list->setMinimumWidth(entries + 2 * list->frameWidth());
        QComboBox::showPopup();
    }
};

// A field that is disabled while its side is open still shows what the side
// uses: its text keeps most of the enabled contrast (the style's own
// disabled grey on grey was hard to read), while its background still says
// that it cannot be changed.
void KeepDisabledTextReadable(QWidget* field) {
    QPalette palette = field->palette();
    const QColor text = palette.color(QPalette::Active, QPalette::Text);
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    constexpr double kTextShare = 0.65;
    const QColor readable =
        QColor::fromRgbF(float(kTextShare * text.redF() + (1 - kTextShare) * window.redF()),
                         float(kTextShare * text.greenF() + (1 - kTextShare) * window.greenF()),
                         float(kTextShare * text.blueF() + (1 - kTextShare) * window.blueF()));
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, readable);
    }
    field->setPalette(palette);
}

// Nine points at 96 DPI, where Chinese captions are still easy to read; the
// form takes a smaller size only when some caption would not fit its control.
constexpr int kLargestFontPixels = 12;
constexpr int kSmallestFontPixels = 8;

}  // namespace

CVelmaroView::CVelmaroView(CVelmaroDoc& doc, QWidget* parent)
    : QWidget(parent), m_doc(doc), m_units(logicalDpiX(), logicalDpiY()) {
    m_serialTimer = new QTimer(this);
    m_networkTimer = new QTimer(this);
    m_serialTimer->setInterval(kRefreshPeriodMs);
    m_networkTimer->setInterval(kRefreshPeriodMs);
    // The window never waits on the network: a TCP client's first connect
    // runs on the link's own thread.
    m_doc.m_net.SetConnectInBackground(true);
    CreateControls();
    ChooseFormFont();
    SetTabOrder();
    ConnectCommands();
    setMinimumSize(sizeHint());
}

CVelmaroView::~CVelmaroView() {
    // The trace ends with the form, which ends with the program: the file is
    // complete, its last event saying why it ends.
    if (IsTracing()) m_doc.TraceEvent("trace stopped: the program ends");
    m_doc.m_trace.Stop();
}

QSize CVelmaroView::sizeHint() const { return m_units.Size(kFormWidth, kFormHeight); }

QWidget* CVelmaroView::Control(int number) const {
    const auto found = m_controls.find(number);
    return found != m_controls.end() ? found->second : nullptr;
}

QPlainTextEdit* CVelmaroView::Pane(StreamId stream) const {
    return ControlAs<QPlainTextEdit>(ControlsOf(stream).pane);
}

QTimer* CVelmaroView::Timer(int identity) const {
    if (identity == kSerialRefreshTimer) return m_serialTimer;
    if (identity == kNetworkRefreshTimer) return m_networkTimer;
    return nullptr;
}

bool CVelmaroView::IsTimerRunning(int identity) const {
    const QTimer* timer = Timer(identity);
    return timer != nullptr && timer->isActive();
}

void CVelmaroView::CreateControls() {
    const QStyle* style = QApplication::style();
    const int checkIndicator = style->pixelMetric(QStyle::PM_IndicatorWidth) +
                               style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
    const int buttonMargins = 2 * style->pixelMetric(QStyle::PM_ButtonMargin);
    for (const ControlSpec& entry : kControlSpecs) {
        const QString text = QString::fromUtf8(entry.text);
        QRect area = m_units.Rect(entry.x, entry.y, entry.width, entry.height);
        QWidget* widget = nullptr;
        int captionWidth = 0;
        switch (entry.kind) {
            case Kind::GroupBox:
                widget = new QGroupBox(text, this);
                // The caption sits on the frame line, as the layout expects:
                // the controls inside start just below that line, not below a
                // caption drawn above the frame. Only the group boxes get a
                // style sheet: on the form it would override the form's font.
                widget->setStyleSheet(
                    QStringLiteral("QGroupBox { border: 1px solid palette(mid); border-radius: 2px;"
                                   " margin-top: 0.6em; }"
                                   "QGroupBox::title { subcontrol-origin: margin;"
                                   " subcontrol-position: top left; left: 6px; padding: 0 2px; }"));
                captionWidth = area.width() - 2 * m_units.X(4);
                break;
            case Kind::Label:
                widget = new QLabel(text, this);
                captionWidth = area.width();
                break;
            case Kind::DropDownList: {
                auto* list = new DropDownList(this);
                // Only the port list takes typing: a device path such as
                // /dev/pts/3 or /dev/serial/by-id/... that the list lacks.
                // The box is narrow: its tooltip shows the whole path.
                if (entry.number == kPortList) {
                    list->setEditable(true);
                    list->setInsertPolicy(QComboBox::NoInsert);
                    connect(list, &QComboBox::editTextChanged, list, &QWidget::setToolTip);
                }
                const int closed = m_units.Y(kClosedListHeight);
                list->setMaxVisibleItems(std::max(1, (area.height() - closed) / closed));
                area.setHeight(closed);
                widget = list;
                break;
            }
            case Kind::PushButton:
                widget = new QPushButton(text, this);
                widget->setFocusPolicy(Qt::StrongFocus);
                captionWidth = area.width() - buttonMargins;
                break;
            case Kind::CheckBox:
                widget = new QCheckBox(text, this);
                captionWidth = area.width() - checkIndicator;
                break;
            case Kind::PortBox:
                widget = new QLineEdit(this);
                break;
            case Kind::CounterBox: {
                auto* box = new QLineEdit(this);
                box->setFrame(false);
                widget = box;
                break;
            }
            case Kind::AddressField:
                widget = new IpAddressField(this);
                break;
            case Kind::Pane: {
                auto* pane = new QPlainTextEdit(this);
                pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
                pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
                pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
                // Received data arrives without undo records, and Tab moves
                // on to the next control as everywhere else on the form.
                pane->setUndoRedoEnabled(false);
                pane->setTabChangesFocus(true);
                widget = pane;
                break;
            }
        }
        widget->setGeometry(area);
        if (entry.kind == Kind::DropDownList || entry.kind == Kind::PortBox ||
            entry.kind == Kind::AddressField) {
            KeepDisabledTextReadable(widget);
        }
        if (entry.number != 0) {
            widget->setObjectName(QString::number(entry.number));
            m_controls[entry.number] = widget;
        }
        if (captionWidth > 0 && entry.number != kAutoLocalAddressBox) {
            m_captions.emplace_back(widget, captionWidth);
        }
    }
    // Marked at first display, disabled while a link runs, never shown.
    Control(kAutoLocalAddressBox)->hide();
    // Shown only while a TCP client waits to connect again.
    Control(kReconnectNowButton)->hide();
}

void CVelmaroView::ChooseFormFont() {
    QFont font = QApplication::font(this);
    const int largest = qRound(kLargestFontPixels * logicalDpiY() / 96.0);
    for (int pixels = largest; pixels >= kSmallestFontPixels; --pixels) {
        font.setPixelSize(pixels);
        const QFontMetrics metrics(font);
        bool fits = true;
        for (const auto& [widget, width] : m_captions) {
            QString caption;
            if (const auto* label = qobject_cast<QLabel*>(widget)) caption = label->text();
            if (const auto* button = qobject_cast<QAbstractButton*>(widget))
                caption = button->text();
            if (const auto* group = qobject_cast<QGroupBox*>(widget)) caption = group->title();
            if (metrics.horizontalAdvance(caption) > width) {
                fits = false;
                break;
            }
        }
        if (fits) break;
    }
    setFont(font);
    // A widget with a style sheet of its own does not inherit the form's font.
    for (QGroupBox* group : findChildren<QGroupBox*>()) group->setFont(font);
}

void CVelmaroView::SetTabOrder() {
    // An address field is chained part by part: Qt 6.4 misplaces a compound
    // widget given whole (the target field came before the target port).
    QWidgetList chain;
    for (int number : kTabOrder) {
        if (auto* field = ControlAs<IpAddressField>(number)) {
            for (int part = 0; part < 4; ++part) chain << field->Part(part);
        } else {
            chain << Control(number);
        }
    }
    for (qsizetype i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

void CVelmaroView::ConnectCommands() {
    connect(ControlAs<QPushButton>(kSerialButton), &QPushButton::clicked, this,
            &CVelmaroView::OnSerialCommand);
    connect(ControlAs<QPushButton>(kLinkButton), &QPushButton::clicked, this,
            &CVelmaroView::OnLinkCommand);
    // A choice of the user's only: filling the list at first display is no
    // protocol change.
    connect(ControlAs<QComboBox>(kProtocolList), &QComboBox::activated, this,
            &CVelmaroView::OnProtocolChange);
    for (const StreamControls& controls : kStreamControls) {
        const StreamId stream = controls.stream;
        connect(ControlAs<QCheckBox>(controls.hexBox), &QCheckBox::clicked, this,
                [this, stream] { OnHexBox(stream); });
        connect(ControlAs<QCheckBox>(controls.pauseBox), &QCheckBox::clicked, this,
                [this, stream] { OnPauseBox(stream); });
        connect(ControlAs<QCheckBox>(controls.saveBox), &QCheckBox::clicked, this,
                [this, stream] { OnSaveBox(stream); });
        connect(ControlAs<QPushButton>(controls.clearButton), &QPushButton::clicked, this,
                [this, stream] { OnClearButton(stream); });
    }
    connect(ControlAs<QPushButton>(kResetCountersButton), &QPushButton::clicked, this,
            &CVelmaroView::OnResetCounters);
    connect(ControlAs<QPushButton>(kReconnectNowButton), &QPushButton::clicked, this,
            &CVelmaroView::OnReconnectNow);
    connect(ControlAs<QPushButton>(kClearAllButton), &QPushButton::clicked, this,
            &CVelmaroView::OnClearAll);
    connect(m_serialTimer, &QTimer::timeout, this, [this] { OnTimer(kSerialRefreshTimer); });
    connect(m_networkTimer, &QTimer::timeout, this, [this] { OnTimer(kNetworkRefreshTimer); });
}

}  // namespace velmaro
