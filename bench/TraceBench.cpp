// The trace: what formatting one record costs the writer thread in each
// format, and what Add costs the relay thread that hands a record over while
// the writer keeps a real file in the temporary folder going (with how many
// records it had to drop: a writer that does not keep up shows there).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "BenchRig.h"
#include "support/TraceFormat.h"
#include "support/TraceWriter.h"

namespace velmaro::bench {
namespace {

// Arguments: format (0 text, 1 pcapng), bytes in the block.
void TraceFormatRecord(benchmark::State& state) {
    const auto format = state.range(0) == 0 ? TraceFormat::PlainText : TraceFormat::Pcapng;
    const TraceRecord record{TraceClock::now(), TraceKind::SerialToNet,
                             SampleBytes(static_cast<size_t>(state.range(1)))};
    ByteArray out;
    for (auto _ : state) {
        out.clear();
        AppendTraceRecord(format, record, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(TraceFormatRecord)->ArgNames({"pcapng", "bytes"})->ArgsProduct({{0, 1}, {8, 256, 4096}});

// Arguments: format, bytes in each block.
void TraceWriterAdd(benchmark::State& state) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmaro-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = pattern + "/trace";
    const ByteArray bytes = SampleBytes(static_cast<size_t>(state.range(1)));
    uint64_t dropped = 0;
    {
        TraceWriter writer;
        Text error;
        if (!writer.Start(path, state.range(0) == 0 ? TraceFormat::PlainText : TraceFormat::Pcapng,
                          &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        for (auto _ : state) {
            if (!writer.Add({TraceClock::now(), TraceKind::NetToSerial, bytes})) ++dropped;
        }
        writer.Stop();
    }
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(TraceWriterAdd)
    ->ArgNames({"pcapng", "bytes"})
    ->ArgsProduct({{0, 1}, {64, 4096}})
    ->UseRealTime();

}  // namespace
}  // namespace velmaro::bench
