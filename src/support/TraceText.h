#pragma once
// The trace as text, for people and for grep and awk. A header comment line,
// then each block as one line "TIME DIRECTION LENGTH" followed by its bytes
// indented in the layout of `hexdump -C` (offset, two groups of eight hex
// bytes, the printable characters between bars); each event as a comment
// line "# TIME TEXT". Every line of a record starts with its kind: a digit
// (a block's line), two spaces (its bytes) or '#' (an event or the header).
// Thread contract: pure functions; any thread.
#include <chrono>

#include "support/TraceRecord.h"
#include "support/Types.h"

namespace velmaro {

// "2026-12-14T03:12:45.123456Z": UTC, to the microsecond (rounded down).
Text TraceTimestamp(TraceClock::time_point time);

// The first line of every text trace file, with its newline.
Text TraceTextHeader();

// One record's lines, each with its newline, appended to `out`. An event's
// text stays on its one line: a backslash is written "\\", a control
// character "\n", "\r", "\t" or "\xHH", so the text can be read back whole.
void AppendTraceTextRecord(const TraceRecord& record, ByteArray& out);
// The same lines as a string.
Text TraceTextRecord(const TraceRecord& record);

}  // namespace velmaro
