#pragma once
// A pseudo-terminal standing in for a serial port: the code under test opens
// the slave path, the test holds the master. The slave is set to raw mode and
// closed again at once: the kernel keeps its settings while the master lives,
// so bytes written before the port is opened are not echoed back, and no
// descriptor of the test competes with the code under test for its input.
// Shared by the engine and desktop suites, so it knows neither GoogleTest nor
// Qt. One thread uses an object at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HangBound.h"
#include "transport/SerialTermios.h"

namespace velmaro::test {

class PseudoTerminal {
public:
    using Bytes = std::vector<uint8_t>;
    using Milliseconds = std::chrono::milliseconds;

    PseudoTerminal();
    ~PseudoTerminal() { CloseMaster(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // False when the kernel gave no pseudo-terminal (the path is then empty).
    bool IsOpen() const { return m_master >= 0 && !m_slavePath.empty(); }
    const std::string& SlavePath() const { return m_slavePath; }
    int Master() const { return m_master; }

    // Writes every byte to the master; false if that took longer than the bound.
    bool Write(const void* data, size_t length, Milliseconds bound = kHangBound);
    bool Write(const Bytes& bytes, Milliseconds bound = kHangBound) {
        return Write(bytes.data(), bytes.size(), bound);
    }
    bool Write(const std::string& text) { return Write(text.data(), text.size()); }

    // Reads from the master until `done` holds for what came, or the bound has
    // passed; returns what came either way.
    Bytes ReadUntil(const std::function<bool(const Bytes&)>& done, Milliseconds bound = kHangBound);
    Bytes Read(size_t count, Milliseconds bound = kHangBound);
    // Reads until what came ends with `tail`.
    Bytes ReadThrough(const Bytes& tail, Milliseconds bound = kHangBound);

    // Bytes the slave side has written that the test has not read yet.
    int Pending() const;

    // The slave's line settings now, read through a descriptor of the test's
    // own that never reads data; nothing if they could not be read.
    std::optional<SerialLineState> SlaveState() const;

    // The far end goes away: the slave sees a hang-up.
    void CloseMaster();

private:
    int m_master = -1;
    std::string m_slavePath;
};

// The same device again: a new pseudo-terminal that got `path`'s number. The
// kernel hands out the lowest free number, so once the port has given the old
// one back the next gets it, unless another program's (another test's under
// ctest -j) came first: nullptr then. The others made on the way stay open in
// `others`, so that the kernel does not hand their numbers out again.
std::unique_ptr<PseudoTerminal> SameNumberAgain(
    const std::string& path, std::vector<std::unique_ptr<PseudoTerminal>>& others);

}  // namespace velmaro::test
