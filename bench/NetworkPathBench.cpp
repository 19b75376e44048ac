// Network to serial, a block at a time: the network device hands a received
// block under its lock to the document's OnNetworkBlock, which writes it to
// the serial port in one write and records it in SerialTx and NetRx. The
// serial port is a pseudo-terminal that a thread keeps reading, as the
// device on the far side of a cable would. In MB/s.
#include <benchmark/benchmark.h>

#include "BenchRig.h"
#include "bridge/VelmaroDoc.h"

namespace velmaro::bench {
namespace {

void SetHex(CVelmaroDoc& doc, bool hex, std::initializer_list<StreamId> streams) {
    for (const StreamId stream : streams) doc.Stream(stream).hexFlag = hex ? 1 : 0;
}

// Arguments: block size, hex form.
void NetworkBlockPath(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    DrainedTerminal terminal;
    auto doc = NewDocument();
    doc->m_serialSettings.portName = terminal.SlavePath();
    if (terminal.SlavePath().empty() || doc->OpenSerialSide() != 1) {
        state.SkipWithError("no pseudo-terminal to write to");
        return;
    }
    SetHex(*doc, state.range(1) != 0, {StreamId::SerialTx, StreamId::NetRx});
    doc->m_net.SetBlockReceiver(&CVelmaroDoc::OnNetworkBlock, doc.get());
    const ByteArray block = SampleBytes(size);
    const auto length = static_cast<int32_t>(size);
    // OnReceive is where the socket's receive thread hands each block over.
    for (auto _ : state) doc->m_net.OnReceive(block.data(), length);
    const uint64_t expected = static_cast<uint64_t>(state.iterations()) * size;
    if (doc->Stream(StreamId::SerialTx).GetByteCount() != static_cast<uint32_t>(expected)) {
        state.SkipWithError("a block did not reach the serial port");
    }
    state.SetBytesProcessed(static_cast<int64_t>(expected));
}
BENCHMARK(NetworkBlockPath)
    ->ArgNames({"block", "hex"})
    ->ArgsProduct({{1024, 65536, 1048576}, {0, 1}})
    ->UseRealTime();

// The same block recorded in both streams, without the serial write: what the
// monitoring costs on this path.
void BlockRecording(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto doc = NewDocument();
    SetHex(*doc, state.range(1) != 0, {StreamId::SerialTx, StreamId::NetRx});
    const ByteArray block = SampleBytes(size);
    const auto length = static_cast<int32_t>(size);
    for (auto _ : state) {
        doc->RecordBytes(StreamId::SerialTx, block.data(), length);
        doc->RecordBytes(StreamId::NetRx, block.data(), length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BlockRecording)->ArgNames({"block", "hex"})->ArgsProduct({{65536}, {0, 1}});

}  // namespace
}  // namespace velmaro::bench
