#pragma once
// The send panel: a tool window beside the form that sends a typed line, or
// a file, to the serial port or over the link, the way relayed bytes go: to
// the port they are serial-tx, to the link net-tx (counted, shown, captured).
// A line is text or hex, with an optional Modbus CRC-16 and line ending;
// it can repeat every N ms until the side it goes to closes. A file goes in
// pieces on a timer, at the port's pace when it goes to the port. Writes to
// the port go through a sender thread (ui/SerialSender), so the UI thread
// never waits on a line that cannot take them; a failed one is told when the
// sender says so.
// Thread contract: UI thread only (the sender's report is queued to it).
#include <QByteArray>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "ui/SendBytes.h"
#include "ui/SerialSender.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace velmaro {

class CVelmaroDoc;

class SendPanel : public QWidget {
    Q_OBJECT
public:
    enum class Target { Serial = 0, Network = 1 };
    static constexpr int kHistoryLength = 20;
    static constexpr int kShortestRepeatMs = 10;
    static constexpr int kLongestRepeatMs = 60000;
    // How often a file's next piece goes; a piece to the port is what the
    // line carries in that time, one to the link at most kNetworkPiece bytes.
    static constexpr int kFileTickMs = 20;
    static constexpr int kNetworkPiece = 1024;
    // A file is read whole before it is sent: larger ones are refused.
    static constexpr qint64 kLargestFile = 16 * 1024 * 1024;

    SendPanel(CVelmaroDoc& doc, QWidget* owner);
    ~SendPanel() override;

    void SetTarget(Target target);
    // The typed line, once; true when it went (to the port: when it was
    // queued for the port). A refusal is told.
    bool SendLine();
    // Asks for a file and starts sending it; while one is being sent, stops it.
    void OnFileButton();
    bool IsSendingFile() const { return m_fileTimer.isActive(); }
    // Nothing waiting for the port and nothing being written to it.
    bool IsSerialIdle() const { return m_serialSender->IsIdle(); }

    QLineEdit* Line() const { return m_line; }
    QCheckBox* HexBox() const { return m_hexBox; }
    QComboBox* TargetList() const { return m_target; }
    QComboBox* EndingList() const { return m_ending; }
    QCheckBox* CrcBox() const { return m_crcBox; }
    QCheckBox* RepeatBox() const { return m_repeatBox; }
    QSpinBox* PeriodBox() const { return m_period; }
    QPushButton* SendButton() const { return m_sendButton; }
    QPushButton* FileButton() const { return m_fileButton; }
    const QStringList& History() const { return m_history; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Target CurrentTarget() const;
    // The line as bytes to send; false (told) when it cannot be read.
    bool BuildBlock(QByteArray& block);
    // Empty when the side took the block (the port: queued for it); else
    // why not.
    QString SendBlock(const QByteArray& block, Target target);
    // The sender's word on a write to the port, on the UI thread.
    void OnSerialWritten(bool written);
    bool IsSideOpen(Target target) const;
    void Remember(const QString& line);
    void OnRepeatBox(bool on);
    void OnRepeatTick();
    void StopRepeat();
    void OnFileTick();
    void StopFile();
    int SerialPiece() const;

    CVelmaroDoc& m_doc;
    QLineEdit* m_line;
    QCheckBox* m_hexBox;
    QComboBox* m_target;
    QComboBox* m_ending;
    QCheckBox* m_crcBox;
    QCheckBox* m_repeatBox;
    QSpinBox* m_period;
    QPushButton* m_sendButton;
    QPushButton* m_fileButton;
    QTimer m_repeatTimer;
    QTimer m_fileTimer;
    QByteArray m_file;
    qsizetype m_fileSent = 0;
    Target m_fileTarget = Target::Serial;
    std::unique_ptr<SerialSender> m_serialSender;
    QStringList m_history;
    // Where Up and Down stand in the history; its size: the line being typed.
    qsizetype m_historyAt = 0;
};

}  // namespace velmaro
