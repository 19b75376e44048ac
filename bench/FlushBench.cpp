// FlushSerialBuffer with a large buffer: the swap, the block's send over a
// loopback TCP link whose far end a thread keeps reading, and its recording in
// NetTx. The buffer is filled outside the timing.
#include <benchmark/benchmark.h>

#include "BenchRig.h"
#include "bridge/VelmaroDoc.h"
#include "transport/NetSocket.h"

namespace velmaro::bench {
namespace {

// Arguments: bytes in the buffer, hex form of NetTx.
void FlushSerialBuffer(benchmark::State& state) {
    const auto fill = static_cast<std::size_t>(state.range(0));
    DrainedListener listener;
    auto doc = NewDocument();
    doc->m_netProtocol = ProtocolTcpClient;
    doc->m_netLocalAddress = "127.0.0.1";
    doc->m_netLocalPort = 0;
    doc->m_netRemoteAddress = "127.0.0.1";
    doc->m_netRemotePort = listener.Port();
    if (listener.Port() == 0 || doc->OpenNetworkSide() != 1) {
        state.SkipWithError("no loopback link");
        return;
    }
    doc->Stream(StreamId::NetTx).hexFlag = state.range(1) != 0 ? 1 : 0;
    const ByteArray bytes = SampleBytes(fill);
    for (auto _ : state) {
        state.PauseTiming();
        CVelmaroDoc::OnSerialBlock(bytes.data(), static_cast<int32_t>(bytes.size()), doc.get());
        state.ResumeTiming();
        doc->FlushSerialBuffer();
    }
    const uint64_t expected = static_cast<uint64_t>(state.iterations()) * fill;
    if (doc->Stream(StreamId::NetTx).GetByteCount() != static_cast<uint32_t>(expected)) {
        state.SkipWithError("a block was not sent");
    }
    state.SetBytesProcessed(static_cast<int64_t>(expected));
}
// 900,000 bytes: nearly full, the largest block a timed flush sends (the
// 921,600th byte flushes on the watch thread by itself).
BENCHMARK(FlushSerialBuffer)
    ->ArgNames({"fill", "hex"})
    ->ArgsProduct({{65536, 900000}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmaro::bench
