/*
 * Picks the writer for each trace format: pcapng gets its section start and packet records, and
 * every other format gets the plain-text header and records, with the header copied in as bytes.
 */
#include "support/TraceFormat.h"

#include "support/TracePcapng.h"
#include "support/TraceText.h"

namespace velmaro {

ByteArray TraceFileStart(TraceFormat format) {
    if (format == TraceFormat::Pcapng) return PcapngSectionStart();
    const Text header = TraceTextHeader();
    return ByteArray(header.begin(), header.end());
}

void AppendTraceRecord(TraceFormat format, const TraceRecord& record, ByteArray& out) {
    if (format == TraceFormat::Pcapng) {
        AppendPcapngRecord(record, out);
        return;
    }
    AppendTraceTextRecord(record, out);
}

}  // namespace velmaro
