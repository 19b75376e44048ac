#pragma once
// The formats a trace file can be written in, and the one place that picks
// the functions for each.
// Thread contract: pure functions; any thread.
#include "support/TraceRecord.h"
#include "support/Types.h"

namespace velmaro {

enum class TraceFormat { PlainText, Pcapng };

// What every file of the trace starts with (a new one after each rotation).
ByteArray TraceFileStart(TraceFormat format);
// One record in the format, appended to `out`.
void AppendTraceRecord(TraceFormat format, const TraceRecord& record, ByteArray& out);

}  // namespace velmaro
