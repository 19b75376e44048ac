/*
 * Wraps the runner's start and stop around the document's trace. StartTrace does nothing without a
 * trace path. Otherwise it sizes the trace's reorder window from the packing times of the chosen
 * serial settings and from the flush tick, which is zero under idle-gap packing. It sets rotation
 * when asked, opens the file, and records the version and command line. StopTrace writes the final
 * counts as the last event and stops the trace.
 */
#include "app/headless/HeadlessTrace.h"

#include <cstdio>

#include "bridge/SerialPacking.h"
#include "support/Version.h"

namespace velmaro {

bool StartTrace(CVelmaroDoc& doc, const HeadlessOptions& options) {
    if (options.tracePath.empty()) return true;
    const PackingTimes times =
        PackingTimesFor({options.baud, options.parityName, options.dataBits, options.stopBits},
                        options.gapCharacters, options.packMaxMs);
    const std::chrono::milliseconds tick(options.packing == PackingMode::FixedTick ? options.flushMs
                                                                                   : 0);
    doc.m_trace.SetReorderWindow(TraceReorderWindow(times, tick));
    if (options.traceRotateMb != 0) {
        // Shifting by 20 turns megabytes into bytes, so 5 gives 5242880, and widening to 64 bits
        // first keeps a large value from overflowing.
        doc.m_trace.SetRotation(uint64_t{options.traceRotateMb} << 20,
                                static_cast<int>(options.traceKeep));
    }
    Text error;
    if (!doc.m_trace.Start(options.tracePath, options.traceFormat, &error)) {
        std::fprintf(stderr, "velmaro-headless: cannot start the trace: %s\n", error.c_str());
        return false;
    }
    doc.TraceEvent(Text("velmaro-headless ") + kVersion + " started: " + options.commandLine);
    return true;
}

void StopTrace(CVelmaroDoc& doc, const Text& counts) {
    Text line = counts;
    // The counts line ends with a newline for standard output; it is dropped so the event stays
    // one line.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    doc.TraceEvent("stopped: " + line);
    doc.m_trace.Stop();
}

}  // namespace velmaro
