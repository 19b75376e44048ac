/*
 * The send panel reads the typed line and its options, builds a block with SendBytes, and hands it
 * to SendBlock. SendBlock checks that the chosen side is open and has a peer. Blocks for the port
 * go to SerialSender, whose reports come back queued to OnSerialWritten. Blocks for the link go
 * through the document. Two timers drive the rest: m_repeatTimer resends the line, and m_fileTimer
 * feeds m_file out in pieces. Either one stops when a send is refused, a port write fails, or its
 * side closes. Up and Down walk m_history through the event filter.
 */
#include "ui/SendPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <algorithm>

#include "bridge/VelmaroDoc.h"
#include "transport/NetProtocol.h"
#include "ui/FileChooser.h"
#include "ui/FormTexts.h"
#include "ui/MessageBox.h"

namespace velmaro {
namespace {

QString Words(const char* text) { return QString::fromUtf8(text); }

}  // namespace

SendPanel::SendPanel(CVelmaroDoc& doc, QWidget* owner) : QWidget(owner, Qt::Tool), m_doc(doc) {
    setWindowTitle(Words(text::kSendPanelTitle));
    m_line = new QLineEdit(this);
    // The filter catches Up and Down before the line edit gets them, so they walk the history.
    m_line->installEventFilter(this);
    m_hexBox = new QCheckBox(Words(text::kHexSend), this);
    m_target = new QComboBox(this);
    m_target->addItems({Words(text::kSendToSerial), Words(text::kSendToNetwork)});
    m_ending = new QComboBox(this);
    m_ending->addItems({Words(text::kNoLineEnding), QStringLiteral("CR"), QStringLiteral("LF"),
                        QStringLiteral("CR LF")});
    m_crcBox = new QCheckBox(Words(text::kAppendCrc), this);
    m_repeatBox = new QCheckBox(Words(text::kRepeatEvery), this);
    m_period = new QSpinBox(this);
    m_period->setRange(kShortestRepeatMs, kLongestRepeatMs);
    m_period->setValue(1000);
    m_sendButton = new QPushButton(Words(text::kSendButton), this);
    m_fileButton = new QPushButton(Words(text::kSendFileButton), this);

    auto* grid = new QGridLayout(this);
    grid->addWidget(m_line, 0, 0, 1, 5);
    grid->addWidget(m_sendButton, 0, 5);
    grid->addWidget(new QLabel(Words(text::kSendTarget), this), 1, 0);
    grid->addWidget(m_target, 1, 1);
    grid->addWidget(new QLabel(Words(text::kLineEnding), this), 1, 2);
    grid->addWidget(m_ending, 1, 3);
    grid->addWidget(m_hexBox, 1, 4);
    grid->addWidget(m_fileButton, 1, 5);
    grid->addWidget(m_crcBox, 2, 0, 1, 2);
    grid->addWidget(m_repeatBox, 2, 2);
    grid->addWidget(m_period, 2, 3);
    grid->addWidget(new QLabel(Words(text::kRepeatUnit), this), 2, 4);

    connect(m_sendButton, &QPushButton::clicked, this, [this] { SendLine(); });
    connect(m_line, &QLineEdit::returnPressed, this, [this] { SendLine(); });
    connect(m_fileButton, &QPushButton::clicked, this, &SendPanel::OnFileButton);
    connect(m_repeatBox, &QCheckBox::clicked, this, &SendPanel::OnRepeatBox);
    // Changing the period while a repeat runs takes effect from the next tick.
    connect(m_period, &QSpinBox::valueChanged, &m_repeatTimer,
            [this](int ms) { m_repeatTimer.setInterval(ms); });
    connect(&m_repeatTimer, &QTimer::timeout, this, &SendPanel::OnRepeatTick);
    m_fileTimer.setInterval(kFileTickMs);
    connect(&m_fileTimer, &QTimer::timeout, this, &SendPanel::OnFileTick);

    SerialSender::Interrupt interrupt{[this] { m_doc.m_serial.InterruptWrites(); },
                                      [this] { m_doc.m_serial.ResumeWrites(); }};
    // The write lambda runs on the sender's thread and counts as written only when WriteToSerial
    // returns 1. The report is posted back so that OnSerialWritten runs on the UI thread.
    m_serialSender = std::make_unique<SerialSender>(
        [this](const QByteArray& block) {
            return m_doc.WriteToSerial(reinterpret_cast<const uint8_t*>(block.constData()),
                                       static_cast<int32_t>(block.size())) == 1;
        },
        [this](bool written) {
            QMetaObject::invokeMethod(
                this, [this, written] { OnSerialWritten(written); }, Qt::QueuedConnection);
        },
        std::move(interrupt));
}

// The sender goes first: its thread calls back into this panel.
SendPanel::~SendPanel() { m_serialSender.reset(); }

// The list's item order matches the Target values, so the index is the value.
void SendPanel::SetTarget(Target target) { m_target->setCurrentIndex(static_cast<int>(target)); }

SendPanel::Target SendPanel::CurrentTarget() const {
    // Any index other than 1, including -1 for no selection, means the port.
    return m_target->currentIndex() == 1 ? Target::Network : Target::Serial;
}

bool SendPanel::BuildBlock(QByteArray& block) {
    QByteArray bytes;
    if (m_hexBox->isChecked()) {
        QString error;
        if (!ParseHexBytes(m_line->text(), bytes, error)) {
            ShowMessageBox(window(), error);
            return false;
        }
    } else {
        bytes = m_line->text().toUtf8();
    }
    // The ending list's item order matches LineEnding. max(0, ...) turns a missing selection (-1)
    // into None.
    block = FinishBlock(bytes, m_crcBox->isChecked(),
                        static_cast<LineEnding>(std::max(0, m_ending->currentIndex())));
    // An empty block happens only with no text, no CRC and no ending. With the CRC box checked, an
    // empty line still gives FF FF.
    if (block.isEmpty()) {
        ShowMessageBox(window(), Words(text::kNothingToSend));
        return false;
    }
    return true;
}

bool SendPanel::IsSideOpen(Target target) const {
    return target == Target::Serial ? m_doc.m_serialOpen.load() == 1 : m_doc.m_netOpen.load() == 1;
}

QString SendPanel::SendBlock(const QByteArray& block, Target target) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(block.constData());
    const auto length = static_cast<int32_t>(block.size());
    if (target == Target::Serial) {
        if (!IsSideOpen(target)) return Words(text::kSerialNotOpen);
        // For the port this returns as soon as the block is queued. It fails only when 64 blocks
        // already wait. The write's outcome arrives later in OnSerialWritten.
        return m_serialSender->Queue(block) ? QString() : Words(text::kSerialSendBusy);
    }
    if (!IsSideOpen(target)) return Words(text::kLinkNotStarted);
    // Only the TCP client and the two server protocols can lack a peer. Any other protocol sends
    // without this check.
    const int32_t protocol = m_doc.m_netProtocol;
    // A TCP link without its peer has nobody to send to: said as such, not
    // as a failure of the network.
    const bool noPeer =
        protocol == ProtocolTcpClient
            ? m_doc.m_net.GetLinkState().phase != LinkPhase::Connected
            : (protocol == ProtocolTcpServer || protocol == ProtocolRfc2217Server) &&
                  m_doc.m_net.GetClientCount() == 0;
    if (noPeer) return Words(text::kNoNetworkPeer);
    if (m_doc.m_comPort.IsActive()) {
        // The link speaks Telnet: the data goes escaped, as the port's does.
        m_doc.m_comPort.SendSerialBlock(bytes, length);
        return {};
    }
    return m_doc.SendToNetwork(bytes, length) == 1 ? QString() : Words(text::kNetworkSendFailed);
}

void SendPanel::OnSerialWritten(bool written) {
    if (written) return;
    // A failure stops only the activity that was sending to the port. A repeat whose target has
    // since changed to the link goes on.
    if (CurrentTarget() == Target::Serial) StopRepeat();
    if (m_fileTarget == Target::Serial) StopFile();
    // A port the user closed ended the write: no fault of the line's, and a
    // repeat or a file ends with the side as it does on a tick.
    if (IsSideOpen(Target::Serial)) ShowMessageBox(window(), Words(text::kSerialSendFailed));
}

bool SendPanel::SendLine() {
    QByteArray block;
    if (!BuildBlock(block)) return false;
    const QString refused = SendBlock(block, CurrentTarget());
    if (!refused.isEmpty()) {
        // Any refusal ends a running repeat, so it does not reappear on every tick.
        StopRepeat();
        ShowMessageBox(window(), refused);
        return false;
    }
    // Only a line that went is added to the history.
    Remember(m_line->text());
    return true;
}

void SendPanel::Remember(const QString& line) {
    // A line equal to the newest entry is not stored twice. Past 20 entries the oldest is dropped.
    if (!line.isEmpty() && (m_history.isEmpty() || m_history.last() != line)) {
        m_history << line;
        while (m_history.size() > kHistoryLength) m_history.removeFirst();
    }
    // This points just past the newest entry, so the first Up shows the newest line.
    m_historyAt = m_history.size();
}

bool SendPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_line && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Example, with history [a, b] and the position at 2. Up shows b, Up again shows a, and a
        // third Up does nothing. Down from a shows b, and the next Down clears the line.
        if (key == Qt::Key_Up && m_historyAt > 0) {
            m_line->setText(m_history.at(--m_historyAt));
            // The key is consumed, so the line edit does not also move its cursor.
            return true;
        }
        if (key == Qt::Key_Down && m_historyAt < m_history.size()) {
            ++m_historyAt;
            m_line->setText(m_historyAt < m_history.size() ? m_history.at(m_historyAt) : QString());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SendPanel::OnRepeatBox(bool on) {
    if (!on) {
        StopRepeat();
        return;
    }
    // The first copy goes at once; a refused one ends the repeat there.
    if (!SendLine()) return;
    // Passing the period here also sets the interval from the spin box's current value.
    m_repeatTimer.start(m_period->value());
}

void SendPanel::OnRepeatTick() {
    // The side it sends to was closed: the repeat ends with it, silently,
    // since the user closed it.
    if (!IsSideOpen(CurrentTarget())) {
        StopRepeat();
        return;
    }
    // The last copy is still going to a slow port: this tick is skipped
    // rather than piling copies up behind it.
    if (CurrentTarget() == Target::Serial && !m_serialSender->IsIdle()) return;
    SendLine();
}

void SendPanel::StopRepeat() {
    m_repeatTimer.stop();
    m_repeatBox->setChecked(false);
}

int SendPanel::SerialPiece() const {
    // What the line carries in one tick, ten bits a byte; a port whose rate
    // is not a number gets the slowest list rate's pace.
    bool number = false;
    int rate = QString::fromStdString(m_doc.m_serialSettings.line.baudRate).toInt(&number);
    // 1200 is used when the rate text is not a positive number.
    if (!number || rate <= 0) rate = 1200;
    // The division by 10 comes first, in integers. At 9600 that gives 960 × 20 / 1000 = 19 bytes;
    // at 115200 it gives 230; at 300 it gives 0, which is raised to 1.
    return std::max(1, rate / 10 * kFileTickMs / 1000);
}

void SendPanel::OnFileButton() {
    if (IsSendingFile()) {
        StopFile();
        return;
    }
    FileQuestion question;
    question.purpose = FileQuestion::Purpose::Open;
    const QString chosen = ChooseFile(window(), question);
    // An empty name means the dialog was cancelled.
    if (chosen.isEmpty()) return;
    QFile file(chosen);
    if (!file.open(QIODevice::ReadOnly)) {
        ShowMessageBox(window(), Words(text::kSendFileFailed).arg(chosen, file.errorString()));
        return;
    }
    // The size is checked before readAll, so an oversized file is never loaded.
    if (file.size() > kLargestFile) {
        ShowMessageBox(window(),
                       Words(text::kSendFileFailed).arg(chosen, Words(text::kFileTooLarge)));
        return;
    }
    m_file = file.readAll();
    if (m_file.isEmpty()) {
        ShowMessageBox(window(), Words(text::kNothingToSend));
        return;
    }
    m_fileSent = 0;
    m_fileTarget = CurrentTarget();
    if (!IsSideOpen(m_fileTarget)) {
        // SendBlock checks whether the side is open before it touches the block, so an empty block
        // only fetches the right refusal text.
        ShowMessageBox(window(), SendBlock({}, m_fileTarget));
        m_file.clear();
        return;
    }
    m_fileButton->setText(Words(text::kStopSendingFile));
    m_fileTimer.start();
    // The first piece goes at once instead of waiting a whole tick.
    OnFileTick();
}

void SendPanel::OnFileTick() {
    // The last piece is still going: the port sets the pace, not the timer.
    if (m_fileTarget == Target::Serial && !m_serialSender->IsIdle()) return;
    const qsizetype piece = m_fileTarget == Target::Serial ? SerialPiece() : kNetworkPiece;
    // The last piece is whatever remains, which may be shorter than a full piece.
    const QByteArray next = m_file.mid(m_fileSent, piece);
    const QString refused = SendBlock(next, m_fileTarget);
    if (!refused.isEmpty()) {
        StopFile();
        ShowMessageBox(window(), refused);
        return;
    }
    // A piece for the port counts as sent once it is queued. A later write failure stops the file
    // through OnSerialWritten.
    m_fileSent += next.size();
    if (m_fileSent >= m_file.size()) StopFile();
}

void SendPanel::StopFile() {
    m_fileTimer.stop();
    m_file.clear();
    m_fileSent = 0;
    // StopFile runs on completion, refusal, port failure and the stop button, and every path
    // resets the button text.
    m_fileButton->setText(Words(text::kSendFileButton));
}

}  // namespace velmaro
