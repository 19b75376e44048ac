#pragma once
// The main form: serial parameters on the left, network parameters on the
// right, the four monitor panes in the middle with a settings group beside
// each, the counters and two buttons along the bottom. It writes the user's
// choices into the document, opens and closes the two sides, starts and stops
// the trace (telling it what the user opened and closed), and moves the
// streams' texts into the panes on two refresh timers.
// Thread contract: UI thread only; it shares the document's streams with the
// worker threads only through each stream's lock.
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <map>

#include "bridge/VelmaroDoc.h"
#include "support/LocalAddress.h"
#include "ui/ControlIds.h"
#include "ui/DialogUnits.h"
#include "ui/PaneDecoder.h"
#include "ui/StateLine.h"

class QPlainTextEdit;
class QTimer;

namespace velmaro {

class CVelmaroView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFormWidth = 811;  // dialog units
    static constexpr int kFormHeight = 425;
    // A pane is emptied at a refresh when its stream recorded more bytes than
    // this since the pane was last emptied.
    static constexpr uint32_t kPaneBound = 2560;
    // What a pane holds at most, in characters; of a larger batch (a stream
    // whose display was paused for long, or a flood) only the newest part is
    // shown. Qt lays out a line without breaks in a time that grows with the
    // square of its length: 256 Ki characters of one line kept the UI thread
    // busy for seconds at every tick, 16 Ki take a few tens of milliseconds.
    static constexpr int kPaneCapacity = 16 * 1024;

    using LocalAddressLookupFunction = std::function<LocalAddressLookup()>;
    // How the first display finds the machine's address; an empty function
    // restores LookUpLocalAddress. For tests.
    static void SetLocalAddressLookup(LocalAddressLookupFunction lookup);

    explicit CVelmaroView(CVelmaroDoc& doc, QWidget* parent = nullptr);
    ~CVelmaroView() override;

    // First display: fills the lists, finds the local address, sets the
    // default ports, and marks the hex and save boxes as the document's
    // flags stand. Runs again whenever the document is renewed.
    void OnInitialUpdate();

    // Reads the port boxes, then the counter boxes, into the form's values.
    // A box that refuses its text shows why and ends the reading; the values
    // after it keep what they held. Returns the refusing box's number, or 0.
    int ReadFormValues();
    void WriteFormValues();

    void OnSerialCommand();
    void OnLinkCommand();
    void OnProtocolChange();
    // 22222: serial refresh; 33333: network refresh; any other: nothing.
    void OnTimer(int identity);
    void OnHexBox(StreamId stream);
    void OnPauseBox(StreamId stream);
    // Marked: asks for a file, creates or empties it, then captures the
    // stream into it with the display paused and the path in the pane; a file
    // that cannot be created is reported and the box unmarked. Unmarked: ends
    // the capture and gives the pane back to the data.
    void OnSaveBox(StreamId stream);
    // Asks for a capture file, proposing capturePath. 1: confirmed, and
    // capturePath holds the file's full path; 0: cancelled, capturePath unchanged.
    int32_t ChooseCaptureFile(Text& capturePath);
    // The trace of both directions (the tray's and the receive group's menu
    // entry): while none runs, asks for a file, proposing a new name in the
    // folder of the last trace, and starts the text trace there with its first
    // event; a file that cannot be written is told and nothing starts. While
    // one runs, stops it with a last event.
    void OnTraceCommand();
    bool IsTracing() const { return m_doc.m_trace.IsRunning(); }
    // Ends a running trace, its last event saying why; the form's end does
    // this, so the file is complete.
    void StopTrace(const char* why);
    void OnClearButton(StreamId stream);
    // "立即重连": a TCP client waiting to connect again connects now.
    void OnReconnectNow();
    void OnResetCounters();
    void OnClearAll();

    QWidget* Control(int number) const;
    template <class T>
    T* ControlAs(int number) const {
        return qobject_cast<T*>(Control(number));
    }
    QPlainTextEdit* Pane(StreamId stream) const;
    void EmptyPane(StreamId stream);
    bool IsTimerRunning(int identity) const;

    CVelmaroDoc& Document() { return m_doc; }
    int32_t GetLocalPort() const { return m_localPort; }
    int32_t GetTargetPort() const { return m_targetPort; }
    int16_t GetProtocolIndex() const { return m_protocolIndex; }
    uint32_t GetShownCount(StreamId stream) const { return View(stream).shownCount; }
    bool IsDisplayPaused(StreamId stream) const { return View(stream).displayPaused != 0; }
    // A capture pauses the display without touching the pause box.
    void SetDisplayPaused(StreamId stream, bool paused);

    QSize sizeHint() const override;

    // What the top strip says is not working; empty while all is well.
    QString StateLine() const { return m_stateLine; }
    // What the top strip shows: the problems and what the link is doing.
    QString StripText() const { return m_strip.text; }
    bool IsStripShowingSideDown() const { return m_strip.sideDown; }

signals:
    // The state line changed (empty: all is well again).
    void StateLineChanged(const QString& line);
    // A trace was started or stopped from the form.
    void TraceStateChanged(bool running);

private:
    struct StreamView {
        uint8_t displayPaused = 0;
        uint32_t shownCount = 0;
        Text takenText;
        Text counterText;
        PaneDecoder decoder;
    };

    // Building the form.
    void CreateControls();
    void ChooseFormFont();
    void SetTabOrder();
    void ConnectCommands();
    void FillParameterLists();
    uint32_t FindLocalAddress();
    void ShrinkWindowToForm();
    void ShowDocumentFlags();

    // Exchange with the boxes.
    bool ReadPort(int box, int32_t& value);
    bool ReadCount(int box, uint32_t& value);
    void RefuseBox(int box, const char* message);

    // Commands.
    // The line as the form's lists stand.
    SerialLineTexts FormLine() const;
    void CopySerialSettings();
    void CopyNetworkSettings();
    void SetSerialListsEnabled(bool enabled);
    void SetNetworkFieldsEnabled(bool enabled);
    void StopLink();
    // While a TCP client's first connect is under way: the button becomes
    // the stop button once it is connected; a failure is told and stops the link.
    void FollowLinkStart();
    void UpdateStateLine();
    void StartCapture(StreamId stream, const Text& chosen);
    void StopCapture(StreamId stream);
    void StartTrace(const QString& chosen);
    // What the user did to a side, as an event of the trace.
    void TraceSerialEvent(const char* what);
    void TraceLinkEvent(const Text& what);

    // Panes and counters.
    void ShowStream(StreamId stream);
    void InsertIntoPane(StreamId stream, const Text& bytes);
    void WriteCounter(StreamId stream);

    StreamView& View(StreamId stream) { return m_views[static_cast<size_t>(stream)]; }
    const StreamView& View(StreamId stream) const { return m_views[static_cast<size_t>(stream)]; }
    QTimer* Timer(int identity) const;

    CVelmaroDoc& m_doc;
    DialogUnits m_units;
    std::map<int, QWidget*> m_controls;
    // The controls whose captions must fit, with the width they have for it.
    std::vector<std::pair<QWidget*, int>> m_captions;
    QTimer* m_serialTimer = nullptr;
    QTimer* m_networkTimer = nullptr;
    std::array<StreamView, kStreamCount> m_views;
    int32_t m_localPort = 0;
    int32_t m_targetPort = 0;
    int16_t m_protocolIndex = 0;
    QString m_stateLine;
    StateStrip m_strip;
    // Where the last trace was written: the next one is proposed there.
    QString m_traceFolder;
};

}  // namespace velmaro
