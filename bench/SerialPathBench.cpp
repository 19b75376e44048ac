// Serial to network, one read at a time: the port driver hands the bytes of
// each read to the serial device as one block, which the device delivers under
// its lock to the document's OnSerialBlock, which copies it into the double
// buffer and records it in SerialRx. The whole road, then its stages alone, so
// that a change shows where it saved; in nanoseconds per byte, so that the
// figures compare with the road of one delivery per byte that came before.
#include <benchmark/benchmark.h>

#include "BenchRig.h"
#include "bridge/VelmaroDoc.h"
#include "device/DeviceSerial.h"
#include "transport/SerialPort.h"

namespace velmaro::bench {
namespace {

// What one read() of a busy pseudo-terminal or USB adapter gives at most.
constexpr std::size_t kReadSize = 4096;

// Never opened: the benchmark hands it each "read" as the watch thread does.
class UnopenedPort : public CSerialPort {
public:
    using CSerialPort::DeliverBytes;
};

void ReportPerByte(benchmark::State& state, std::size_t bytesPerIteration) {
    const auto bytes =
        static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytesPerIteration);
    state.SetBytesProcessed(bytes);
    // Seconds per byte, shown with its unit (n = nanoseconds).
    state.counters["per_byte"] = benchmark::Counter(
        static_cast<double>(bytesPerIteration),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

bool IsHex(const benchmark::State& state) { return state.range(0) != 0; }

// The whole road, as the watch thread runs it after each read().
void SerialBlockPath(benchmark::State& state) {
    auto doc = NewDocument();
    doc->Stream(StreamId::SerialRx).hexFlag = IsHex(state) ? 1 : 0;
    doc->m_serial.SetBlockReceiver(&CVelmaroDoc::OnSerialBlock, doc.get());
    UnopenedPort port;
    port.SetBlockHandler(&CDeviceSerial::OnPortBlock, &doc->m_serial);
    const ByteArray bytes = SampleBytes(kReadSize);
    for (auto _ : state) port.DeliverBytes(bytes.data(), bytes.size());
    const uint64_t expected = static_cast<uint64_t>(state.iterations()) * kReadSize;
    if (doc->Stream(StreamId::SerialRx).GetByteCount() != static_cast<uint32_t>(expected) ||
        static_cast<uint32_t>(doc->m_serial.GetDeliveredCount()) !=
            static_cast<uint32_t>(expected)) {
        state.SkipWithError("a byte was not delivered or not recorded");
    }
    ReportPerByte(state, kReadSize);
}
BENCHMARK(SerialBlockPath)->ArgName("hex")->Arg(0)->Arg(1);

// Stage: the port driver and the serial device, up to a receiver that does
// nothing, registered in the block form or (for a receiver that asks for it)
// the byte form.
void IgnoreBlock(const uint8_t* data, int32_t length, void*) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(length);
}
void IgnoreByte(uint8_t byte, void*) { benchmark::DoNotOptimize(byte); }

void DeviceDelivery(benchmark::State& state) {
    CDeviceSerial device;
    if (state.range(0) != 0) {
        device.SetBlockReceiver(&IgnoreBlock, nullptr);
    } else {
        device.SetByteReceiver(&IgnoreByte, nullptr);
    }
    UnopenedPort port;
    port.SetBlockHandler(&CDeviceSerial::OnPortBlock, &device);
    const ByteArray bytes = SampleBytes(kReadSize);
    for (auto _ : state) port.DeliverBytes(bytes.data(), bytes.size());
    ReportPerByte(state, kReadSize);
}
BENCHMARK(DeviceDelivery)->ArgName("block")->Arg(1)->Arg(0);

// Stage: the document's receiver alone (double buffer and SerialRx).
void DocumentOnSerialBlock(benchmark::State& state) {
    auto doc = NewDocument();
    doc->Stream(StreamId::SerialRx).hexFlag = IsHex(state) ? 1 : 0;
    const ByteArray bytes = SampleBytes(kReadSize);
    for (auto _ : state) {
        CVelmaroDoc::OnSerialBlock(bytes.data(), static_cast<int32_t>(bytes.size()), doc.get());
    }
    ReportPerByte(state, kReadSize);
}
BENCHMARK(DocumentOnSerialBlock)->ArgName("hex")->Arg(0)->Arg(1);

// Stage: recording in a stream that nobody takes text from (the headless
// runner), so its bound trims it now and then: a read's block at once, and
// one byte at a time as a slow line that gives one byte per read records it.
void RecordRead(benchmark::State& state) {
    MonitorStream stream;
    stream.hexFlag = IsHex(state) ? 1 : 0;
    const ByteArray bytes = SampleBytes(kReadSize);
    for (auto _ : state) stream.RecordBytes(bytes.data(), static_cast<int32_t>(bytes.size()));
    ReportPerByte(state, kReadSize);
}
BENCHMARK(RecordRead)->ArgName("hex")->Arg(0)->Arg(1);

void RecordOneByte(benchmark::State& state) {
    MonitorStream stream;
    stream.hexFlag = IsHex(state) ? 1 : 0;
    const ByteArray bytes = SampleBytes(kReadSize);
    for (auto _ : state) {
        for (const uint8_t& byte : bytes) stream.RecordBytes(&byte, 1);
    }
    ReportPerByte(state, kReadSize);
}
BENCHMARK(RecordOneByte)->ArgName("hex")->Arg(0)->Arg(1);

}  // namespace
}  // namespace velmaro::bench
