// FlushSerialBuffer with a large buffer: the swap, the block's send over a
// loopback TCP link whose far end a thread keeps reading, and its recording in
// NetTx. The buffer is filled outside the timing.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "BenchRig.h"
#include "bridge/VelmaroDoc.h"
#include "transport/NetSocket.h"
#include "transport/SocketCalls.h"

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
    // NetTx follows the send thread: give it a moment to report the last block.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (doc->Stream(StreamId::NetTx).GetByteCount() != static_cast<uint32_t>(expected) &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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

// The timed flush (the desktop's UI thread) against a TCP peer that stopped
// reading: a listener whose small window fills and which never accepts or
// reads. The flush hands the block to the send thread and returns, whether
// the block waits, or the peer is ended as too slow and the block refused.
// Reports the 99th percentile and the longest single flush.
void FlushToAPeerThatStoppedReading(benchmark::State& state) {
    const auto fill = static_cast<std::size_t>(state.range(0));
    SocketDescriptor listener;
    sockaddr_in local{};
    const int smallWindow = 4096;
    if (OpenSocket(SOCK_STREAM, &listener) != 0 || !MakeEndpoint("127.0.0.1", 0, false, &local) ||
        setsockopt(listener.Get(), SOL_SOCKET, SO_RCVBUF, &smallWindow, sizeof smallWindow) != 0 ||
        BindSocket(listener.Get(), local) != 0 || ListenOn(listener.Get(), 1) != 0) {
        state.SkipWithError("no loopback listener");
        return;
    }
    auto doc = NewDocument();
    doc->m_netProtocol = ProtocolTcpClient;
    doc->m_netLocalAddress = "127.0.0.1";
    doc->m_netLocalPort = 0;
    doc->m_netRemoteAddress = "127.0.0.1";
    doc->m_netRemotePort = static_cast<uint16_t>(BoundPort(listener.Get()));
    if (doc->OpenNetworkSide() != 1) {
        state.SkipWithError("no loopback link");
        return;
    }
    const ByteArray bytes = SampleBytes(fill);
    std::vector<double> micros;
    for (auto _ : state) {
        state.PauseTiming();
        CVelmaroDoc::OnSerialBlock(bytes.data(), static_cast<int32_t>(bytes.size()), doc.get());
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        doc->FlushSerialBuffer();
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
        state.counters["max_us"] = micros.back();
    }
}
// 64 KiB a tick for 200 ticks: 12.5 MiB, past what the kernel and the send
// queue hold, so the run covers waiting blocks and the peer's end.
BENCHMARK(FlushToAPeerThatStoppedReading)
    ->Arg(65536)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmaro::bench
