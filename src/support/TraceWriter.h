#pragma once
// Thread contract: Add from any thread, also several at once; SetLimits,
// SetRotation, Start and Stop from the one thread that owns the writer, never
// at the same time as each other. The writer's own thread does all the
// formatting and every write; Add only copies the record into the queue.
//
// A trace file and the thread that writes it. A trace is one long file, so
// its descriptor is opened once, by the capture rules (a regular file, no
// symbolic link on the way, a FIFO or device refused without waiting), and
// kept until Stop. Records wait in a bounded queue; when the disk does not
// keep up, or the writer has used its share of a core, what does not fit is
// dropped and counted, and the file says how many records went missing where
// they went missing. A write that fails
// (disk full) is told once and ends the trace; nothing else stops.
// The queue lock is a leaf: nothing is called out, and no other lock taken,
// under it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/CpuShare.h"
#include "support/TraceFormat.h"
#include "support/TraceRecord.h"
#include "support/Types.h"

namespace velmaro {

struct TraceLimits {
    // Memory the queued records may hold (each counted with kRecordOverhead
    // beside its bytes), and how many of them may wait. The buffers kept for
    // reuse hold no more than queueBytes beside it. A record larger than
    // the whole bound still goes into an empty queue.
    size_t queueBytes = 8u << 20;
    size_t queueRecords = 65536;
    // How long Stop lets the writer go on with what is queued; what is left
    // then is not written (and a diagnostic says how much).
    std::chrono::milliseconds stopGrace{5000};
    // The share of one core the writer may take, and how much CPU time it
    // may spend at once beyond it. Past that it rests and the queue fills, so
    // that a flood is traced in part, with the drops counted, rather than the
    // relay paying for the whole of it: on a virtual machine even a thread at
    // idle priority costs the relay beside it (every wake of a busy core is
    // an interrupt, and the writer's page faults and page cache are the
    // kernel's work too). A text trace takes about 6 ms of a core per MB
    // relayed, so a twentieth of a core still traces some 8 MB/s whole (40
    // MB/s of text), several times the fastest serial line; pcapng about 30
    // MB/s. 1: no limit.
    double coreShare = 0.05;
    std::chrono::milliseconds burst{20};
};

class TraceWriter {
public:
    // What a queued record costs beside its bytes: the vector's header and the
    // allocator's rounding, so that a flood of 1-byte blocks is bounded too.
    static constexpr size_t kRecordOverhead = 64;
    // Buffers kept for reuse, and the smallest worth keeping: a small block
    // is cheap to copy into fresh memory.
    static constexpr size_t kMostSpares = 32;
    static constexpr size_t kSmallestSpare = 4096;

    TraceWriter() = default;
    ~TraceWriter();
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    // Before Start.
    void SetLimits(const TraceLimits& limits) { m_limits = limits; }
    // Before Start. Records are written in time order once they are older
    // than `window`: a record handed over up to that late (a frame stamped
    // when its first byte came, handed over when it is sent) still takes its
    // place among the others. 0: written in the order they came.
    void SetReorderWindow(std::chrono::milliseconds window) { m_reorderWindow = window; }
    // Before Start. A record that would take the file past `sizeBytes`
    // starts a new file (with its own header or section), and the full one
    // becomes FILE.1, older ones moving up to FILE.keep and the oldest
    // removed; a record larger than that has a file of its own. 0 bytes: one
    // file without end. The first file is emptied at Start, not moved.
    void SetRotation(uint64_t sizeBytes, int keep);

    // Opens (emptying) the file at `path` and starts the writer thread. False
    // (error names the path and the reason, when given) when the folder does
    // not exist, the path is not a regular file or cannot be opened, or the
    // trace is running already.
    bool Start(const Text& path, TraceFormat format, Text* error = nullptr);
    // Queues a record; never waits for the disk. False when the trace is not
    // running, or the queue was full and the record was dropped (and counted).
    bool Add(TraceRecord record);
    // The same for a block of relayed bytes, copied only once it has a place:
    // a relay flooding a trace that cannot keep up pays for no copy it drops.
    // The copy goes into a buffer a written record left behind when one is
    // big enough: a relay at full speed hands over blocks of up to a megabyte,
    // and copying each into fresh memory cost more in page faults than the
    // copy itself (a third of the relay's speed on a virtual machine).
    bool AddBlock(TraceClock::time_point time, TraceKind direction, const uint8_t* data,
                  size_t length);
    // Writes what is queued (within the limits' stop grace), joins the thread
    // and closes the file. Does nothing when not started.
    void Stop();
    // Started, not stopped, and no write has failed since; any thread, without
    // a lock (a hint: Add still says whether it took the record).
    bool IsRunning() const;

    // Tests: called on the writer thread each time it wakes for records,
    // before it takes them, with no lock held. Before Start.
    void SetWakeHook(std::function<void()> hook) { m_wakeHook = std::move(hook); }
    // Tests: what the writer reads as the CPU time its thread has used (the
    // thread's own CPU clock by default). Before Start.
    void SetCpuClock(std::function<std::chrono::nanoseconds()> clock) {
        m_cpuClock = std::move(clock);
    }

private:
    // Records dropped in a row, while the queue was full.
    struct Drops {
        uint64_t records = 0;
        uint64_t bytes = 0;
        TraceClock::time_point first{};
    };
    // A queued record, and the drops that came just before it (onlyDrops:
    // no record, the drops came last).
    struct Entry {
        TraceRecord record;
        Drops dropsBefore;
        bool onlyDrops = false;
    };

    // Under m_lock: whether a record of `size` bytes fits the queue.
    bool Fits(size_t size) const;
    // Under m_lock: counts a record that did not fit.
    void CountDrop(TraceClock::time_point time, size_t size);
    // Under m_lock: a kept buffer that holds `size` bytes without growing,
    // or an empty one.
    ByteArray TakeSpare(size_t size);
    // The buffers of written records, kept for the blocks to come within
    // the bound; the rest are freed.
    void KeepSpares(std::vector<ByteArray>& buffers);
    static size_t LargestBlock(const std::vector<Entry>& batch);
    // Writer thread: adds spares, their pages touched, for blocks up to
    // `largest`, within the bounds of the spares.
    void StockSpares(size_t largest);
    bool StartFile(const Text& path, TraceFormat format, Text& error);
    void CloseFile();
    void Run();
    bool PastStopGrace() const;
    // When a record's reorder window is over, on the steady clock.
    std::chrono::steady_clock::time_point DueAt(const Entry& entry) const;
    // Stop's grace is over: `left` records of the batch, and what is queued,
    // are not written.
    void GiveUp(size_t left);
    // Appends the record, first starting a new file when it would not fit the
    // rotation size; false when a write failed.
    bool Append(const TraceRecord& record);
    bool AppendDrops(const Drops& drops);
    bool Rotate();
    bool Flush();
    // After a write: rests while the writer has taken more than its share
    // of a core (not while stopping, whose grace is short).
    void Pace();
    std::chrono::nanoseconds CpuTime() const;
    void Fail(const Text& why);

    TraceLimits m_limits;
    std::chrono::milliseconds m_reorderWindow{0};
    uint64_t m_rotateBytes = 0;
    int m_keep = 0;
    std::function<void()> m_wakeHook;
    std::function<std::chrono::nanoseconds()> m_cpuClock;

    // Writer thread (and Start and Stop while it does not run).
    Text m_path;
    Text m_name;
    TraceFormat m_format = TraceFormat::PlainText;
    int m_fd = -1;
    int m_folder = -1;
    uint64_t m_fileBytes = 0;   // written to the current file and buffered for it
    uint64_t m_startBytes = 0;  // of those, the file's header
    ByteArray m_buffer;
    CpuShare m_share{1.0, {}};
    std::chrono::nanoseconds m_lastCpu{};
    std::chrono::steady_clock::time_point m_lastPace{};
    std::thread m_thread;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<Entry> m_queue;
    size_t m_queuedBytes = 0;
    Drops m_drops;  // since the last record queued
    // The writer waits for the next record, with no time set to look again.
    bool m_asleep = false;
    // Buffers of written records, for AddBlock to copy into: at most
    // kMostSpares, holding no more room in all than the queue's byte bound.
    std::vector<ByteArray> m_spares;
    size_t m_spareBytes = 0;
    // Written under the lock; read without it by IsRunning, so that a relay
    // that traces nothing pays no lock (nor a copy) for each block.
    std::atomic<bool> m_running{false};
    // Set under the lock, after m_stopBy; read by the writer between records.
    std::atomic<bool> m_stopping{false};
    std::chrono::steady_clock::time_point m_stopBy{};
};

}  // namespace velmaro
