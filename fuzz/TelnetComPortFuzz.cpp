// libFuzzer target for what an RFC 2217 client can send: the Telnet decoder
// and the COM-PORT session behind it, fed the input in pieces whose sizes
// the input's first byte chooses, with a port that answers like a real one.
// Built and run by scripts/fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "telnet/ComPortSession.h"

namespace {

using namespace velmaro;
using namespace velmaro::telnet;

class FuzzHost : public ComPortHost {
public:
    size_t toSerial = 0;
    size_t toNetwork = 0;
    void ToSerial(const uint8_t*, size_t length) override { toSerial += length; }
    void ToNetwork(const uint8_t* data, size_t length) override {
        // Every reply is a whole Telnet command.
        if (length < 3 || data[0] != kIac) std::abort();
        toNetwork += length;
    }
    void Report(const Text& line) override {
        if (line.empty()) std::abort();
    }
    uint32_t SetBaudRate(uint32_t rate) override { return rate == 0 ? 9600 : rate; }
    uint8_t SetDataSize(uint8_t bits) override { return bits >= 5 && bits <= 8 ? bits : 8; }
    uint8_t SetParity(uint8_t parity) override {
        return parity >= 1 && parity <= 5 ? parity : kParityNone;
    }
    uint8_t SetStopSize(uint8_t stopSize) override {
        return stopSize >= 1 && stopSize <= 3 ? stopSize : kStopOne;
    }
    bool SetDtr(bool on) override { return m_dtr = on; }
    bool SetRts(bool on) override { return m_rts = on; }
    bool SetBreak(bool on) override { return m_break = on; }
    bool Dtr() override { return m_dtr; }
    bool Rts() override { return m_rts; }
    bool Break() override { return m_break; }
    void Purge(bool, bool) override {}
    uint8_t ModemLines() override { return m_lines += 0x10; }
    // Counters that move on most polls, and now and then a port without any.
    bool LineErrors(LineErrorCounts& counts) override {
        ++m_polls;
        counts = LineErrorCounts{m_polls / 2, m_polls / 3, m_polls / 5, m_polls / 7};
        return m_polls % 11 != 0;
    }

private:
    bool m_dtr = false;
    bool m_rts = false;
    bool m_break = false;
    uint8_t m_lines = 0;
    uint32_t m_polls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    FuzzHost host;
    ComPortSession session(host);
    session.Begin();
    for (size_t at = 0; at < size; at += piece) {
        const size_t length = size - at < piece ? size - at : piece;
        session.FromNetwork(data + at, length);
        session.PollPortState();
    }
    // Data never grows on the way in: IAC IAC becomes one byte, commands none.
    if (host.toSerial > size) std::abort();
    // A new connection on the same session starts clean.
    session.Begin();
    session.FromNetwork(data, size);
    return 0;
}
