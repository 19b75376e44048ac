#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "HangBound.h"
#include "RecordingNotifier.h"
#include "ReturnsWithin.h"
#include "TempFolder.h"
#include "TraceFileReaders.h"
#include "support/TraceText.h"
#include "support/TraceWriter.h"

using namespace velmaro;
using namespace std::chrono;
using velmaro::test::ExpectReturnsWithin;
using velmaro::test::kHangBound;
using velmaro::test::ReadRecord;
using velmaro::test::ReadWholeFile;
using velmaro::test::TempFolder;

namespace {

const TraceClock::time_point kTime = sys_days{year{2026} / December / 14} + hours{3};

// What a trace file of either format holds, as records; the test fails on a
// malformed file.
std::vector<ReadRecord> ReadTrace(const std::string& path, TraceFormat format) {
    const std::string file = ReadWholeFile(path);
    std::vector<ReadRecord> records;
    std::string error;
    if (format == TraceFormat::PlainText) {
        EXPECT_TRUE(velmaro::test::ReadTextTrace(file, records, error)) << path << ": " << error;
        return records;
    }
    velmaro::test::PcapngFile pcapng;
    EXPECT_TRUE(velmaro::test::ReadPcapng(file, pcapng, error)) << path << ": " << error;
    EXPECT_EQ(pcapng.sections, 1) << path;
    return velmaro::test::RecordsOf(pcapng);
}

// Record `n` of a sequence: its bytes name it (and are at least `length`
// long), its time is n microseconds on.
TraceRecord Numbered(int n, TraceKind kind = TraceKind::SerialToNet, size_t length = 8) {
    std::string bytes = "#" + std::to_string(n) + ":";
    if (bytes.size() < length) bytes.resize(length, static_cast<char>('a' + n % 26));
    return TraceRecord{kTime + microseconds{n}, kind, ByteArray(bytes.begin(), bytes.end())};
}

// Holds the writer at its first wake until Release, so that a test can fill
// its queue; a hold that outlasts the hang bound lets go by itself.
class WriterHold {
public:
    explicit WriterHold(TraceWriter& writer) {
        writer.SetWakeHook([this] {
            if (!m_held.exchange(true)) m_released.wait_for(kHangBound);
        });
    }
    void Release() { m_release.set_value(); }

private:
    std::atomic<bool> m_held{false};
    std::promise<void> m_release;
    std::shared_future<void> m_released = m_release.get_future().share();
};

class TraceWriterFormats : public testing::TestWithParam<TraceFormat> {};

INSTANTIATE_TEST_SUITE_P(TraceFormats, TraceWriterFormats,
                         testing::Values(TraceFormat::PlainText, TraceFormat::Pcapng),
                         [](const testing::TestParamInfo<TraceFormat>& row) {
                             return row.param == TraceFormat::PlainText ? "Text" : "Pcapng";
                         });

TEST_P(TraceWriterFormats, FileHoldsWhatEachThreadAddedInItsOrder) {
    TempFolder folder;
    const std::string path = folder.Path("trace");
    TraceWriter writer;
    Text error;
    ASSERT_TRUE(writer.Start(path, GetParam(), &error)) << error;
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t) {
        adders.emplace_back([&writer, t] {
            const TraceKind kinds[] = {TraceKind::SerialToNet, TraceKind::NetToSerial,
                                       TraceKind::Event};
            for (int i = 0; i < kEach; ++i) {
                TraceRecord record = Numbered(t * kEach + i, kinds[t % 3], 1 + (i * 7) % 40);
                ASSERT_TRUE(writer.Add(std::move(record)));
            }
        });
    }
    for (std::thread& adder : adders) adder.join();
    writer.Stop();

    const std::vector<ReadRecord> records = ReadTrace(path, GetParam());
    ASSERT_EQ(records.size(), size_t{kThreads * kEach});
    // Each thread's records come in the order it added them, whole, with
    // their times; the threads interleave freely.
    std::vector<int> next(kThreads, 0);
    for (const ReadRecord& record : records) {
        const int n = std::stoi(record.bytes.substr(1));
        const int t = n / kEach;
        ASSERT_EQ(n % kEach, next[t]) << "thread " << t << " out of order";
        ++next[t];
        const TraceKind kinds[] = {TraceKind::SerialToNet, TraceKind::NetToSerial,
                                   TraceKind::Event};
        EXPECT_EQ(record,
                  velmaro::test::Expected(Numbered(n, kinds[t % 3], 1 + (n % kEach * 7) % 40)));
    }
}

// The queue takes 3 records or 300 bytes (each record counts 64 beside its
// bytes). A record too big for the room left is dropped while a small one
// after it still fits; the count bound drops the last two. Each drop note
// sits where the records went missing, stamped with the first one's time.
// The relay's blocks (AddBlock, copied only when they fit) and whole records
// share the one bound.
TEST_P(TraceWriterFormats, DroppedRecordsAreCountedWhereTheyWentMissing) {
    TempFolder folder;
    const std::string path = folder.Path("trace");
    TraceWriter writer;
    writer.SetLimits({.queueBytes = 300, .queueRecords = 3});
    WriterHold hold(writer);
    ASSERT_TRUE(writer.Start(path, GetParam()));
    const auto addBlock = [&writer](const TraceRecord& record) {
        return writer.AddBlock(record.time, record.kind, record.bytes.data(), record.bytes.size());
    };
    EXPECT_TRUE(writer.Add(Numbered(1)));
    EXPECT_FALSE(addBlock(Numbered(2, TraceKind::NetToSerial, 200)));
    EXPECT_TRUE(addBlock(Numbered(3)));
    EXPECT_TRUE(writer.Add(Numbered(4)));
    EXPECT_FALSE(addBlock(Numbered(5)));
    EXPECT_FALSE(writer.Add(TraceRecord::Event(kTime + microseconds{6}, "link down")));
    hold.Release();
    writer.Stop();

    const std::string time2 = TraceTimestamp(kTime + microseconds{2});
    const std::string time5 = TraceTimestamp(kTime + microseconds{5});
    const std::vector<ReadRecord> expected = {
        velmaro::test::Expected(Numbered(1)),
        {TraceKind::Event, time2, "1 record (200 bytes) dropped: the trace did not keep up"},
        velmaro::test::Expected(Numbered(3)),
        velmaro::test::Expected(Numbered(4)),
        {TraceKind::Event, time5, "2 records (17 bytes) dropped: the trace did not keep up"},
    };
    EXPECT_EQ(ReadTrace(path, GetParam()), expected);
}

// A frame is stamped when its first byte came and handed over when it is
// sent: records handed over late, within the window, still take their place
// in time, also across the writer's wakes.
TEST_P(TraceWriterFormats, LateRecordsTakeTheirPlaceInTime) {
    TempFolder folder;
    const std::string path = folder.Path("trace");
    TraceWriter writer;
    writer.SetReorderWindow(std::chrono::minutes(1));
    ASSERT_TRUE(writer.Start(path, GetParam()));
    const TraceClock::time_point now = TraceClock::now();
    const auto at = [&](int n, TraceKind kind) {
        TraceRecord record = Numbered(n, kind);
        record.time = now + milliseconds{n};
        return record;
    };
    // Handed over in this order, in two wakes of the writer.
    ASSERT_TRUE(writer.Add(at(3, TraceKind::NetToSerial)));
    ASSERT_TRUE(writer.Add(at(5, TraceKind::NetToSerial)));
    std::this_thread::sleep_for(milliseconds{50});
    ASSERT_TRUE(writer.Add(at(1, TraceKind::SerialToNet)));
    ASSERT_TRUE(writer.Add(at(4, TraceKind::SerialToNet)));
    writer.Stop();
    const std::vector<ReadRecord> expected = {
        velmaro::test::Expected(at(1, TraceKind::SerialToNet)),
        velmaro::test::Expected(at(3, TraceKind::NetToSerial)),
        velmaro::test::Expected(at(4, TraceKind::SerialToNet)),
        velmaro::test::Expected(at(5, TraceKind::NetToSerial)),
    };
    EXPECT_EQ(ReadTrace(path, GetParam()), expected);
}

// The relay's blocks are copied into the buffers of records already
// written: a long block after a short one, and a short one into a long
// buffer, each comes out whole and alone.
TEST_P(TraceWriterFormats, BlocksInReusedBuffersComeOutExact) {
    TempFolder folder;
    const std::string path = folder.Path("trace");
    TraceWriter writer;
    ASSERT_TRUE(writer.Start(path, GetParam()));
    constexpr int kBlocks = 120;
    const auto block = [](int n) {
        // From 5 000 to some 40 000 bytes and back, each with its own bytes.
        return Numbered(n, n % 2 == 0 ? TraceKind::SerialToNet : TraceKind::NetToSerial,
                        5000 + static_cast<size_t>((n * 7919) % 36000));
    };
    for (int n = 0; n < kBlocks; ++n) {
        const TraceRecord record = block(n);
        ASSERT_TRUE(
            writer.AddBlock(record.time, record.kind, record.bytes.data(), record.bytes.size()));
        // Now and then the writer catches up, so later blocks find buffers.
        if (n % 10 == 9) std::this_thread::sleep_for(milliseconds{5});
    }
    writer.Stop();
    const std::vector<ReadRecord> records = ReadTrace(path, GetParam());
    ASSERT_EQ(records.size(), size_t{kBlocks});
    for (int n = 0; n < kBlocks; ++n) EXPECT_EQ(records[n], velmaro::test::Expected(block(n)));
}

TEST_P(TraceWriterFormats, StopWritesWhatIsStillQueued) {
    TempFolder folder;
    const std::string path = folder.Path("trace");
    TraceWriter writer;
    WriterHold hold(writer);
    ASSERT_TRUE(writer.Start(path, GetParam()));
    std::vector<ReadRecord> expected;
    for (int n = 0; n < 1000; ++n) {
        ASSERT_TRUE(writer.Add(Numbered(n)));
        expected.push_back(velmaro::test::Expected(Numbered(n)));
    }
    hold.Release();
    ExpectReturnsWithin("Stop", [&] { writer.Stop(); });
    EXPECT_FALSE(writer.Add(Numbered(1000))) << "a stopped trace took a record";
    EXPECT_EQ(ReadTrace(path, GetParam()), expected);
}

// A writer that has taken more than its share of a core rests, and the
// relay's records meanwhile fill the queue and are dropped, counted where
// they went missing; Stop ends the rest at once and writes what is queued.
TEST_P(TraceWriterFormats, WriterPastItsShareRestsAndTheQueueDrops) {
    TempFolder folder;
    const std::string path = folder.Path("trace");
    TraceWriter writer;
    writer.SetLimits({.queueRecords = 3, .coreShare = 0.25, .burst = milliseconds{100}});
    // Each look at the clock finds ten more seconds of CPU used: the first
    // write leaves the writer far past its share.
    std::atomic<int> looks{0};
    std::promise<void> resting;
    writer.SetCpuClock([&] {
        const int look = looks++;
        if (look == 1) resting.set_value();
        return nanoseconds{seconds{10} * look};
    });
    ASSERT_TRUE(writer.Start(path, GetParam()));
    ASSERT_TRUE(writer.Add(Numbered(1)));
    ASSERT_EQ(resting.get_future().wait_for(kHangBound), std::future_status::ready);
    for (int n = 2; n <= 4; ++n) EXPECT_TRUE(writer.Add(Numbered(n))) << n;
    EXPECT_FALSE(writer.Add(Numbered(5))) << "a resting writer's queue took a fourth record";
    ExpectReturnsWithin("Stop", [&] { writer.Stop(); });

    const std::vector<ReadRecord> expected = {
        velmaro::test::Expected(Numbered(1)),
        velmaro::test::Expected(Numbered(2)),
        velmaro::test::Expected(Numbered(3)),
        velmaro::test::Expected(Numbered(4)),
        {TraceKind::Event, TraceTimestamp(kTime + microseconds{5}),
         "1 record (8 bytes) dropped: the trace did not keep up"},
    };
    EXPECT_EQ(ReadTrace(path, GetParam()), expected);
}

// Stop does not wait on a disk that takes no more: past the grace what is
// queued is given up, and a diagnostic says how much.
TEST(TraceWriter, StopGivesUpWhatIsQueuedPastItsGrace) {
    TempFolder folder;
    const std::string path = folder.Path("trace");
    velmaro::test::RecordingNotifier notifier;
    TraceWriter writer;
    writer.SetLimits({.stopGrace = milliseconds{0}});
    WriterHold hold(writer);
    ASSERT_TRUE(writer.Start(path, TraceFormat::PlainText));
    for (int n = 0; n < 10; ++n) ASSERT_TRUE(writer.Add(Numbered(n)));
    std::thread stopper([&] { writer.Stop(); });
    // The writer is held with all ten queued until Stop has begun.
    EXPECT_TRUE(velmaro::test::WaitUntil([&] { return !writer.IsRunning(); }));
    hold.Release();
    stopper.join();
    EXPECT_EQ(ReadWholeFile(path), TraceTextHeader());
    const std::vector<Text> diagnostics = notifier.Diagnostics();
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_NE(diagnostics[0].find("10 records not written"), Text::npos) << diagnostics[0];
    EXPECT_TRUE(notifier.Messages().empty());
}

// With room for four records a file, the trace goes on in a new file (with
// its own header or section) and keeps only the newest two full ones.
TEST_P(TraceWriterFormats, RotationKeepsTheNewestFilesEachWhole) {
    TempFolder folder;
    const std::string path = folder.Path("trace");
    const auto record = [](int n) { return Numbered(n, TraceKind::NetToSerial, 20); };
    ByteArray one;
    AppendTraceRecord(GetParam(), record(0), one);
    const uint64_t limit = TraceFileStart(GetParam()).size() + 4 * one.size() + one.size() / 2;
    TraceWriter writer;
    writer.SetRotation(limit, 2);
    ASSERT_TRUE(writer.Start(path, GetParam()));
    constexpr int kRecords = 42;
    for (int n = 0; n < kRecords; ++n) ASSERT_TRUE(writer.Add(record(n)));
    writer.Stop();

    EXPECT_FALSE(std::filesystem::exists(path + ".3"));
    std::vector<ReadRecord> kept;
    for (const std::string& file : {path + ".2", path + ".1", path}) {
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_LE(std::filesystem::file_size(file), limit) << file;
        kept.push_back({});  // a marker between files
        const std::vector<ReadRecord> records = ReadTrace(file, GetParam());
        kept.insert(kept.end(), records.begin(), records.end());
    }
    // The end of the trace, four records in each full file, the last two in
    // the one being written, nothing missing in between.
    std::vector<ReadRecord> expected;
    for (int n = 32; n < kRecords; ++n) {
        if (n == 32 || n == 36 || n == 40) expected.push_back({});
        expected.push_back(velmaro::test::Expected(record(n)));
    }
    EXPECT_EQ(kept, expected);
}

TEST(TraceWriter, FifoAtThePathIsRefusedWithoutWaiting) {
    TempFolder folder;
    const std::string path = folder.Path("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    TraceWriter writer;
    Text error;
    ExpectReturnsWithin("Start on a FIFO",
                        [&] { EXPECT_FALSE(writer.Start(path, TraceFormat::PlainText, &error)); });
    EXPECT_NE(error.find(path), Text::npos) << error;
    EXPECT_NE(error.find("FIFO"), Text::npos) << error;
    EXPECT_FALSE(writer.IsRunning());
    EXPECT_FALSE(writer.Add(Numbered(1)));
}

TEST(TraceWriter, MissingFolderIsAClearErrorAndCreatesNothing) {
    TempFolder folder;
    const std::string path = folder.Path("no-such-folder/trace.pcapng");
    TraceWriter writer;
    Text error;
    EXPECT_FALSE(writer.Start(path, TraceFormat::Pcapng, &error));
    EXPECT_NE(error.find(folder.Path("no-such-folder")), Text::npos) << error;
    EXPECT_NE(error.find("No such file or directory"), Text::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(folder.Path("no-such-folder")));
}

// A write the file system refuses (here the file size limit, as a full disk
// would) ends the trace and is told once; adding goes on without effect.
TEST(TraceWriter, FailedWriteIsToldOnceAndEndsTheTrace) {
    TempFolder folder;
    const std::string path = folder.Path("trace");
    velmaro::test::RecordingNotifier notifier;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Past the limit the kernel sends SIGXFSZ, which ends the process unless
    // ignored; ignored, write fails with EFBIG.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    TraceWriter writer;
    ASSERT_TRUE(writer.Start(path, TraceFormat::PlainText));
    const bool ended = velmaro::test::WaitUntil([&] {
        for (int n = 0; n < 100; ++n) writer.Add(Numbered(n, TraceKind::SerialToNet, 256));
        return !writer.IsRunning();
    });
    writer.Stop();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_TRUE(ended) << "the trace went on past the file size limit";
    const std::vector<Text> messages = notifier.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(path), Text::npos) << messages[0];
    EXPECT_NE(messages[0].find("EFBIG"), Text::npos) << messages[0];
    EXPECT_FALSE(writer.Add(Numbered(1)));
}

}  // namespace
