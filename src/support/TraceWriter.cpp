#include "support/TraceWriter.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <deque>
#include <system_error>

#include "support/CaptureFile.h"
#include "support/Notifier.h"
#include "support/PosixWait.h"
#include "support/PresentPages.h"
#include "support/SystemError.h"
#include "support/TraceRotation.h"

namespace velmaro {
namespace {

// Formatted records are written once about this much is waiting, and in
// writes no larger: few system calls for a flood, a reader of the file sees
// a burst soon after it, and no write keeps the writer long in the kernel.
// On a kernel without preemption a relay thread woken on the writer's core
// waits until the writer leaves the kernel, so a megabyte block traced as
// five megabytes of text in one write held up the relay's wakes by
// milliseconds (a quarter of its speed into the port at full pace).
constexpr size_t kWriteAt = 32u << 10;

// How often a writer that is taking records looks for more.
constexpr std::chrono::milliseconds kTakeEvery{20};

Text Counted(uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

TraceWriter::~TraceWriter() { Stop(); }

void TraceWriter::SetRotation(uint64_t sizeBytes, int keep) {
    m_rotateBytes = sizeBytes;
    m_keep = keep > 0 ? keep : 0;
}

bool TraceWriter::Start(const Text& path, TraceFormat format, Text* error) {
    Text why;
    if (!StartFile(path, format, why)) {
        if (error != nullptr) *error = why;
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_queue.clear();
        m_queuedBytes = 0;
        m_drops = Drops{};
        m_asleep = false;
        m_running = true;
        m_stopping = false;
    }
    try {
        m_thread = std::thread(&TraceWriter::Run, this);
    } catch (const std::system_error& failure) {
        // No thread to be had (the process's limit): nothing is traced.
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_running = false;
        }
        CloseFile();
        if (error != nullptr) *error = Text("No thread for the trace: ") + failure.what();
        return false;
    }
    return true;
}

bool TraceWriter::StartFile(const Text& path, TraceFormat format, Text& error) {
    if (m_thread.joinable()) {
        error = m_path + ": the trace is running already";
        return false;
    }
    Text resolved;
    if (!ResolveCapturePath(path, resolved, error)) return false;
    // The resolved path is absolute and has no links, so its folder is the
    // part before the last slash.
    const size_t slash = resolved.find_last_of('/');
    const Text folder = slash == 0 ? Text("/") : resolved.substr(0, slash);
    m_folder = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_folder < 0) {
        const int saved = errno;
        error = folder + ": " + DescribeErrno(saved);
        return false;
    }
    m_fd = OpenCaptureDescriptor(resolved, true, error);
    if (m_fd < 0) {
        CloseFile();
        return false;
    }
    m_path = resolved;
    m_name = resolved.substr(slash + 1);
    m_format = format;
    m_buffer = TraceFileStart(format);
    m_fileBytes = m_startBytes = m_buffer.size();
    return true;
}

void TraceWriter::CloseFile() {
    if (m_fd >= 0) close(m_fd);
    if (m_folder >= 0) close(m_folder);
    m_fd = -1;
    m_folder = -1;
    m_buffer.clear();
}

bool TraceWriter::Fits(size_t size) const {
    return m_queue.empty() || (m_queue.size() < m_limits.queueRecords &&
                               m_queuedBytes + size + kRecordOverhead <= m_limits.queueBytes);
}

void TraceWriter::CountDrop(TraceClock::time_point time, size_t size) {
    if (m_drops.records == 0) m_drops.first = time;
    ++m_drops.records;
    m_drops.bytes += size;
}

ByteArray TraceWriter::TakeSpare(size_t size) {
    // The smallest that fits, so that a short block does not take the room a
    // long one needs next.
    size_t best = m_spares.size();
    for (size_t i = 0; i < m_spares.size(); ++i) {
        const size_t room = m_spares[i].capacity();
        if (room >= size && (best == m_spares.size() || room < m_spares[best].capacity())) best = i;
    }
    if (best == m_spares.size()) return {};
    ByteArray spare = std::move(m_spares[best]);
    m_spares[best] = std::move(m_spares.back());
    m_spares.pop_back();
    m_spareBytes -= spare.capacity();
    return spare;
}

void TraceWriter::KeepSpares(std::vector<ByteArray>& buffers) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (ByteArray& buffer : buffers) {
            const size_t room = buffer.capacity();
            if (room < kSmallestSpare || m_spares.size() >= kMostSpares ||
                m_spareBytes + room > m_limits.queueBytes)
                continue;
            buffer.clear();
            m_spareBytes += room;
            m_spares.push_back(std::move(buffer));
        }
    }
    // Those not kept are freed here, outside the lock.
    buffers.clear();
}

size_t TraceWriter::LargestBlock(const std::vector<Entry>& batch) {
    size_t largest = 0;
    for (const Entry& entry : batch) {
        if (entry.record.kind != TraceKind::Event)
            largest = std::max(largest, entry.record.bytes.size());
    }
    return largest;
}

void TraceWriter::StockSpares(size_t largest) {
    // Blocks worth a spare came: the stock is filled to its bound, each spare
    // as large as the largest block (rounded up to a power of two, so that
    // the next ones, a little larger, fit too). A flood then copies into
    // pages that are there already, from its second look on; a trickle of
    // small blocks stocks nothing.
    if (largest < kSmallestSpare) return;
    const size_t size = std::bit_ceil(largest);
    size_t wanted = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const size_t room = m_limits.queueBytes - std::min(m_limits.queueBytes, m_spareBytes);
        wanted = std::min(kMostSpares - m_spares.size(), room / size);
    }
    std::vector<ByteArray> fresh(wanted);
    for (ByteArray& buffer : fresh) ReservePresent(buffer, size);
    KeepSpares(fresh);
}

bool TraceWriter::AddBlock(TraceClock::time_point time, TraceKind direction, const uint8_t* data,
                           size_t length) {
    ByteArray bytes;
    {
        // A look first, so that a record that cannot fit is never copied;
        // Add looks again, as another thread may have filled the room since.
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_running) return false;
        if (!Fits(length)) {
            CountDrop(time, length);
            return false;
        }
        bytes = TakeSpare(length);
    }
    // No spare held it: fresh memory, its pages asked for in one call
    // rather than faulted in one by one by the copy.
    if (bytes.capacity() < length) ReservePresent(bytes, length);
    bytes.assign(data, data + length);
    return Add(TraceRecord{time, direction, std::move(bytes)});
}

bool TraceWriter::Add(TraceRecord record) {
    const size_t size = record.bytes.size();
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_running) return false;
        if (!Fits(size)) {
            CountDrop(record.time, size);
            return false;
        }
        // The writer is woken when it sleeps with nothing in hand, and when
        // the queue is a quarter full; otherwise it comes for the records
        // itself.
        const bool quarterBefore =
            m_queuedBytes * 4 >= m_limits.queueBytes || m_queue.size() * 4 >= m_limits.queueRecords;
        wake = m_asleep;
        m_asleep = false;
        m_queue.push_back(Entry{std::move(record), m_drops});
        m_drops = Drops{};
        m_queuedBytes += size + kRecordOverhead;
        wake |= !quarterBefore && (m_queuedBytes * 4 >= m_limits.queueBytes ||
                                   m_queue.size() * 4 >= m_limits.queueRecords);
    }
    if (wake) m_wake.notify_one();
    return true;
}

void TraceWriter::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_thread.joinable()) return;
        m_running = false;
        m_stopBy = std::chrono::steady_clock::now() + m_limits.stopGrace;
        m_stopping.store(true, std::memory_order_release);
    }
    m_wake.notify_one();
    m_thread.join();
    CloseFile();
    std::lock_guard<std::mutex> guard(m_lock);
    m_spares.clear();
    m_spareBytes = 0;
}

bool TraceWriter::IsRunning() const { return m_running.load(std::memory_order_relaxed); }

void TraceWriter::Run() {
    // The relay comes first: the writer runs only on a core the relay's
    // threads leave idle, so where the two would compete the trace falls
    // behind and drops (and says so) rather than slow the relay. Writing a
    // file costs the kernel far more than the bytes' relay (a text trace is
    // ten bytes a byte). Failing leaves the thread at the program's own
    // priority.
    const sched_param idle{};
    static_cast<void>(sched_setscheduler(static_cast<pid_t>(gettid()), SCHED_IDLE, &idle));
    m_share = CpuShare(m_limits.coreShare, m_limits.burst);
    m_lastCpu = CpuTime();
    m_lastPace = std::chrono::steady_clock::now();
    // The header goes out at once: a file being followed shows what it is.
    if (!Flush()) return;
    std::vector<Entry> batch;
    // Records taken from the queue that wait out the reorder window, in time
    // order. Writer thread only.
    std::deque<Entry> waiting;
    size_t waitingBytes = 0;
    std::vector<ByteArray> recycled;
    // Records came at the last look: more are likely on the way.
    bool active = false;
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock<std::mutex> guard(m_lock);
            const auto ready = [this] {
                return !m_queue.empty() || m_drops.records > 0 ||
                       m_stopping.load(std::memory_order_relaxed);
            };
            // While records wait out their window, new ones are taken only
            // when the queue fills up: a flood must not wake the writer for
            // every record (and each wake cost it a pass over what waits).
            const auto filling = [this] {
                return m_queuedBytes * 4 >= m_limits.queueBytes ||
                       m_queue.size() * 4 >= m_limits.queueRecords || m_drops.records > 0 ||
                       m_stopping.load(std::memory_order_relaxed);
            };
            if (waiting.empty() && !active) {
                // Nothing in hand: the next record wakes the writer.
                m_asleep = true;
                m_wake.wait(guard, ready);
                m_asleep = false;
            } else {
                // While records come, the writer looks for them now and then
                // rather than being woken for each: a wake is a system call
                // and an interrupt that the relay thread handing the record
                // over would pay for. The oldest waiting record is due once
                // its window is over.
                auto until = active ? std::chrono::steady_clock::now() + kTakeEvery
                                    : std::chrono::steady_clock::time_point::max();
                if (!waiting.empty()) until = std::min(until, DueAt(waiting.front()));
                m_wake.wait_until(guard, until, filling);
            }
            stopping = m_stopping.load(std::memory_order_relaxed);
            if (stopping && m_queue.empty() && m_drops.records == 0 && waiting.empty()) break;
        }
        if (m_wakeHook) m_wakeHook();
        Drops drops;
        batch.clear();
        {
            // The emptied vector keeps its room for the records to come.
            std::lock_guard<std::mutex> guard(m_lock);
            batch.swap(m_queue);
            m_queuedBytes = 0;
            active = !batch.empty();
            drops = m_drops;
            m_drops = Drops{};
        }
        const size_t largest = LargestBlock(batch);
        // Drops after the last record taken: nothing queued came after them.
        if (drops.records > 0) {
            batch.push_back(Entry{TraceRecord{drops.first, TraceKind::Event, {}}, drops, true});
        }
        // In the order the records happened, not the order they were handed
        // over: a frame is stamped when its first byte came, and handed over
        // only when it is sent. Equal times keep their order. The batch is
        // sorted alone and merged in where it begins: what waits is sorted
        // already, and a record comes late by a frame's hold at most.
        const auto earlier = [](const Entry& a, const Entry& b) {
            return a.record.time < b.record.time;
        };
        std::stable_sort(batch.begin(), batch.end(), earlier);
        const auto from = batch.empty() ? waiting.end()
                                        : std::upper_bound(waiting.begin(), waiting.end(),
                                                           batch.front(), earlier);
        const ptrdiff_t mergeFrom = from - waiting.begin();
        const ptrdiff_t sorted = static_cast<ptrdiff_t>(waiting.size());
        for (Entry& entry : batch) {
            waitingBytes += entry.record.bytes.size() + kRecordOverhead;
            waiting.push_back(std::move(entry));
        }
        if (mergeFrom < sorted) {
            std::inplace_merge(waiting.begin() + mergeFrom, waiting.begin() + sorted, waiting.end(),
                               earlier);
        }
        size_t written = 0;
        const TraceClock::time_point now = TraceClock::now();
        for (; written < waiting.size(); ++written) {
            const Entry& entry = waiting[written];
            // Written when its window is over, at once when stopping, and
            // past the memory bound however young (order may then suffer,
            // memory never).
            const bool due = stopping || now - entry.record.time >= m_reorderWindow ||
                             waitingBytes > m_limits.queueBytes;
            if (!due) break;
            if (PastStopGrace()) {
                GiveUp(waiting.size() - written);
                Flush();
                return;
            }
            if (entry.dropsBefore.records > 0 && !AppendDrops(entry.dropsBefore)) return;
            if (!entry.onlyDrops && !Append(entry.record)) return;
            waitingBytes -= entry.record.bytes.size() + kRecordOverhead;
        }
        for (size_t i = 0; i < written; ++i) recycled.push_back(std::move(waiting[i].record.bytes));
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(written));
        KeepSpares(recycled);
        // Fresh memory for a block costs the relay thread the kernel's work
        // of finding its pages: the writer, at idle priority, readies the
        // buffers the next blocks will be copied into, once those just
        // written are back.
        StockSpares(largest);
        if (!Flush()) return;
        Pace();
    }
    Flush();
}

std::chrono::steady_clock::time_point TraceWriter::DueAt(const Entry& entry) const {
    // On the steady clock, so that a change of the wall clock cannot hold
    // records back for long or write them early.
    const auto age = TraceClock::now() - entry.record.time;
    return std::chrono::steady_clock::now() -
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(age) + m_reorderWindow;
}

bool TraceWriter::PastStopGrace() const {
    return m_stopping.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() > m_stopBy;
}

void TraceWriter::GiveUp(size_t left) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        left += m_queue.size();
        m_queue.clear();
    }
    NotifyDiagnostic("The trace " + m_path + " stopped with " + Counted(left, "record", "records") +
                     " not written: the disk did not keep up within the stop's grace");
}

bool TraceWriter::AppendDrops(const Drops& drops) {
    const Text text = Counted(drops.records, "record", "records") + " (" +
                      Counted(drops.bytes, "byte", "bytes") +
                      ") dropped: the trace did not keep up";
    return Append(TraceRecord::Event(drops.first, text));
}

bool TraceWriter::Append(const TraceRecord& record) {
    const size_t before = m_buffer.size();
    AppendTraceRecord(m_format, record, m_buffer);
    const size_t size = m_buffer.size() - before;
    if (m_rotateBytes > 0 && m_fileBytes > m_startBytes && m_fileBytes + size > m_rotateBytes) {
        // The record opens the next file: the full one is written out first.
        ByteArray formatted(m_buffer.begin() + static_cast<ptrdiff_t>(before), m_buffer.end());
        m_buffer.resize(before);
        if (!Flush() || !Rotate()) return false;
        m_buffer.insert(m_buffer.end(), formatted.begin(), formatted.end());
    }
    m_fileBytes += size;
    if (m_buffer.size() < kWriteAt) return true;
    if (!Flush()) return false;
    Pace();
    return true;
}

bool TraceWriter::Rotate() {
    close(m_fd);
    m_fd = -1;
    Text error;
    if (!ShiftTraceFiles(m_folder, m_name, m_keep, error)) {
        Fail(error);
        return false;
    }
    m_fd = OpenCaptureDescriptor(m_path, true, error);
    if (m_fd < 0) {
        Fail(error);
        return false;
    }
    m_buffer = TraceFileStart(m_format);
    m_fileBytes = m_startBytes = m_buffer.size();
    return true;
}

bool TraceWriter::Flush() {
    const uint8_t* next = m_buffer.data();
    size_t left = m_buffer.size();
    while (left > 0) {
        const ssize_t written = write(m_fd, next, std::min(left, kWriteAt));
        if (written < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            Fail(m_path + ": " + DescribeErrno(saved));
            return false;
        }
        next += written;
        left -= static_cast<size_t>(written);
    }
    m_buffer.clear();
    return true;
}

void TraceWriter::Pace() {
    if (!m_share.IsLimited()) return;
    const std::chrono::nanoseconds cpu = CpuTime();
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds rest = m_share.Spend(cpu - m_lastCpu, now - m_lastPace);
    m_lastCpu = cpu;
    m_lastPace = now;
    if (rest <= std::chrono::nanoseconds(0)) return;
    // Records go on queueing meanwhile, and what does not fit is dropped and
    // counted; Stop ends the rest at once.
    std::unique_lock<std::mutex> guard(m_lock);
    m_wake.wait_for(guard, rest, [this] { return m_stopping.load(std::memory_order_relaxed); });
}

std::chrono::nanoseconds TraceWriter::CpuTime() const {
    if (m_cpuClock) return m_cpuClock();
    timespec used{};
    // Cannot fail for the calling thread's own clock; were it to, the time
    // reads as zero and the writer never rests.
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used) != 0) return {};
    return FromTimespec(used);
}

void TraceWriter::Fail(const Text& why) {
    // What is queued, and all that comes, could only fail the same way.
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_running = false;
        m_queue.clear();
        m_queuedBytes = 0;
    }
    m_buffer.clear();
    NotifyUser("The trace has stopped (the relay goes on): " + why);
}

}  // namespace velmaro
