#include "app/headless/HeadlessTrace.h"

#include <cstdio>

#include "bridge/SerialPacking.h"
#include "support/Version.h"

namespace velmaro {
namespace {

// A frame is handed to the trace when it is sent, stamped when its first
// byte came: up to the longest hold later, or a tick later on a fixed tick.
// The trace waits that long (and a margin for a busy machine) before it
// writes a record, so that the file stays in time order.
std::chrono::milliseconds ReorderWindow(const HeadlessOptions& options) {
    const PackingTimes times =
        PackingTimesFor({options.baud, options.parityName, options.dataBits, options.stopBits},
                        options.gapCharacters, options.packMaxMs);
    auto window = std::chrono::ceil<std::chrono::milliseconds>(times.longest) +
                  std::chrono::milliseconds(250);
    if (options.packing == PackingMode::FixedTick) {
        window += std::chrono::milliseconds(options.flushMs);
    }
    return window;
}

}  // namespace

bool StartTrace(CVelmaroDoc& doc, const HeadlessOptions& options) {
    if (options.tracePath.empty()) return true;
    doc.m_trace.SetReorderWindow(ReorderWindow(options));
    if (options.traceRotateMb != 0) {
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
    if (!line.empty() && line.back() == '\n') line.pop_back();
    doc.TraceEvent("stopped: " + line);
    doc.m_trace.Stop();
}

}  // namespace velmaro
