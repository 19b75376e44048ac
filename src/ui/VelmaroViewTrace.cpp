// The trace of both directions into a file the user chooses, and the events
// the form adds to it: the trace's start and end, and the sides the user
// opens and closes.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "bridge/SerialPacking.h"
#include "support/Version.h"
#include "transport/NetProtocol.h"
#include "ui/FileChooser.h"
#include "ui/MessageBox.h"
#include "ui/VelmaroView.h"

namespace velmaro {
namespace {

// A typed name without an extension takes ".trace".
const QStringList kTraceFilters = {
    QStringLiteral("Trace Files (*.trace)"),
    QStringLiteral("All Files (*.*)"),
};

QString PathText(const Text& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

}  // namespace

void CVelmaroView::OnTraceCommand() {
    if (IsTracing()) {
        StopTrace("trace stopped");
        return;
    }
    FileQuestion question;
    question.purpose = FileQuestion::Purpose::Save;
    // Each trace under a name of its own, so none empties an earlier one
    // unless the user says so.
    const QString name = QStringLiteral("velmaro-%1.trace")
                             .arg(QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss"));
    const QString folder = m_traceFolder.isEmpty() ? QDir::currentPath() : m_traceFolder;
    question.proposed = QDir(folder).absoluteFilePath(name);
    question.filters = kTraceFilters;
    const QString chosen = ChooseFile(window(), question);
    if (chosen.isEmpty()) return;
    StartTrace(chosen);
}

void CVelmaroView::StartTrace(const QString& chosen) {
    TraceWriter& trace = m_doc.m_trace;
    // A trace whose write failed has ended but keeps its thread until
    // stopped; a new one cannot start before.
    trace.Stop();
    // The line may be slower than the one open now by the time the port is
    // opened again; the form's lists and the open line (which a client may
    // have changed) both count.
    const PackingTimes formTimes =
        PackingTimesFor(FormLine(), m_doc.m_packGapCharacters, m_doc.m_packLongestMs);
    const auto longest = std::max(formTimes.longest, m_doc.GetPackingTimes().longest);
    // The form's tick, whichever packing runs: the user may switch to it.
    trace.SetReorderWindow(TraceReorderWindow(
        PackingTimes{{}, longest}, std::chrono::milliseconds(control::kRefreshPeriodMs)));
    Text error;
    if (!trace.Start(QFile::encodeName(chosen).toStdString(), TraceFormat::PlainText, &error)) {
        ShowMessageBox(window(), PathText(error));
        return;
    }
    m_traceFolder = QFileInfo(chosen).absolutePath();
    m_doc.TraceEvent(Text("velmaro ") + kVersion + " trace started");
    // What is open already, so the file tells where its bytes went.
    if (m_doc.m_serialOpen.load() == 1) TraceSerialEvent("open");
    if (m_doc.m_netOpen.load() == 1) TraceLinkEvent("open");
    emit TraceStateChanged(true);
}

void CVelmaroView::StopTrace(const char* why) {
    const bool running = IsTracing();
    m_doc.TraceEvent(why);
    // Writes what is queued (bounded by the writer's stop grace) and closes
    // the file; joins the thread of a trace that ended by itself too.
    m_doc.m_trace.Stop();
    if (running) emit TraceStateChanged(false);
}

void CVelmaroView::TraceSerialEvent(const char* what) {
    if (!IsTracing()) return;
    const SerialSettingsRecord& settings = m_doc.m_serialSettings;
    const SerialLineTexts& line = settings.line;
    m_doc.TraceEvent("serial port " + settings.portName + " " + what + " (" + line.baudRate +
                     " baud, " + line.dataBits + " data bits, parity " + line.parity + ", " +
                     line.stopBits + " stop bits)");
}

void CVelmaroView::TraceLinkEvent(const Text& what) {
    if (!IsTracing()) return;
    Text text = Text(NetProtocolName(m_doc.m_netProtocol)) + " link " + what;
    if (m_doc.m_netOpen.load() == 1) {
        text += ", local port " + std::to_string(m_doc.m_net.GetLocalPort());
    }
    if (m_doc.m_netProtocol == ProtocolUdp || m_doc.m_netProtocol == ProtocolTcpClient) {
        text +=
            ", target " + m_doc.m_netRemoteAddress + ":" + std::to_string(m_doc.m_netRemotePort);
    }
    m_doc.TraceEvent(text);
}

}  // namespace velmaro
