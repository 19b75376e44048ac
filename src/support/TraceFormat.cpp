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
    const Text lines = TraceTextRecord(record);
    out.insert(out.end(), lines.begin(), lines.end());
}

}  // namespace velmaro
