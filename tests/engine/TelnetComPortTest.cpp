// The Telnet/COM-PORT session as a pure parser and encoder: a table of what
// a client sends and what the port and the client get, each case fed in
// pieces of every size (so every IAC sequence is also split across reads).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/Version.h"
#include "telnet/ComPortSession.h"
#include "telnet/TelnetCodec.h"

using namespace velmaro;
using namespace velmaro::telnet;

namespace {

// A port that takes what it is asked (9600 8N1 at first), except 7 data bits
// (it keeps 8, as a pseudo-terminal does), and logs every call in order.
class FakeHost : public ComPortHost {
public:
    // Everything the session sends to the client, appended in the order sent; the table test
    // compares it byte for byte with the case's toClient.
    std::string toNetwork;
    // Data runs and port calls in the order they happened; data runs that
    // follow each other are joined, whatever pieces they came in.
    std::vector<std::string> log;
    // Counts Report calls; the tests compare it with the number of refusals a case expects.
    int reports = 0;
    // Returned as is by ModemLines; tests set it before PollPortState to simulate a line change.
    uint8_t modemLines = 0;
    // Copied out by LineErrors; tests raise single counters between polls to simulate new errors.
    LineErrorCounts lineErrors;
    // Return value of LineErrors; false simulates a port that keeps no error counters.
    bool keepsLineErrors = true;

    // Rebuilds the run from the raw bytes and checks whether the last entry starts with "data:". A
    // run that directly follows another data run is appended to it, so feeding one payload in many
    // small pieces leaves the same single log entry as feeding it whole.
    void ToSerial(const uint8_t* data, size_t length) override {
        const std::string run(reinterpret_cast<const char*>(data), length);
        if (!log.empty() && log.back().rfind("data:", 0) == 0) {
            log.back() += run;
        } else {
            log.push_back("data:" + run);
        }
    }
    void ToNetwork(const uint8_t* data, size_t length) override {
        toNetwork.append(reinterpret_cast<const char*>(data), length);
    }
    void Report(const Text&) override { ++reports; }
    // A rate of 0 leaves the stored rate alone and returns it, so a query logs "baud 0" and
    // answers with whatever was set last (9600 at first).
    uint32_t SetBaudRate(uint32_t rate) override {
        if (rate != 0) m_baud = rate;
        log.push_back("baud " + std::to_string(rate));
        return m_baud;
    }
    // Logs the request but always returns 8, so a request for 7 bits is answered with 8.
    uint8_t SetDataSize(uint8_t bits) override {
        log.push_back("data size " + std::to_string(bits));
        return 8;
    }
    // Whatever parity is asked for, the answer is always none.
    uint8_t SetParity(uint8_t parity) override {
        log.push_back("parity " + std::to_string(parity));
        return kParityNone;
    }
    // As with the baud rate, 0 only reads back the stored stop size.
    uint8_t SetStopSize(uint8_t stopSize) override {
        if (stopSize != 0) m_stop = stopSize;
        log.push_back("stop " + std::to_string(stopSize));
        return m_stop;
    }
    bool SetDtr(bool on) override { return Line("dtr", m_dtr, on); }
    bool SetRts(bool on) override { return Line("rts", m_rts, on); }
    bool SetBreak(bool on) override { return Line("break", m_break, on); }
    bool Dtr() override { return m_dtr; }
    bool Rts() override { return m_rts; }
    bool Break() override { return m_break; }
    void Purge(bool receive, bool transmit) override {
        log.push_back(std::string("purge") + (receive ? " rx" : "") + (transmit ? " tx" : ""));
    }
    uint8_t ModemLines() override { return modemLines; }
    bool LineErrors(LineErrorCounts& counts) override {
        counts = lineErrors;
        return keepsLineErrors;
    }

private:
    // Shared by DTR, RTS and break: logs the request, stores it, and returns the new state the
    // session answers with.
    bool Line(const char* name, bool& line, bool on) {
        log.push_back(std::string(name) + (on ? " on" : " off"));
        line = on;
        return line;
    }
    uint32_t m_baud = 9600;
    uint8_t m_stop = 1;
    bool m_dtr = false;
    bool m_rts = false;
    bool m_break = false;
};

// One three-byte Telnet command: IAC, the verb, the option.
std::string Iac(uint8_t verb, uint8_t option) {
    return {'\xff', static_cast<char>(verb), static_cast<char>(option)};
}
// IAC SB COM-PORT-OPTION payload IAC SE, with 0xFF in the payload doubled.
std::string Sb(const std::string& payload) {
    // The opening bytes of every subnegotiation these tests send.
    std::string out = "\xff\xfa\x2c";
    for (const char c : payload) {
        out.push_back(c);
        // A payload byte of 0xFF is written twice, so {1,0,0,0xFF,0xFF} goes out with four 0xFF
        // bytes in its value.
        if (c == '\xff') out.push_back(c);
    }
    return out + "\xff\xf0";
}
// Turns small integer lists into byte strings; values above 127 become negative chars but keep
// their bit pattern.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (const int b : bytes) out.push_back(static_cast<char>(b));
    return out;
}

// What pyserial sends first, and what this side answers to it.
const std::string kClientHello = Iac(kDo, kOptionEcho) + Iac(kWill, kOptionSuppressGoAhead) +
                                 Iac(kDo, kOptionSuppressGoAhead) + Iac(kDo, kOptionComPort) +
                                 Iac(kWill, kOptionComPort);
// Sent on the first input even with no hello, as the UnknownOptionsRefused and
// RequestBeforeAgreement cases show by starting their expected output with it.
const std::string kServerOffer = Iac(kWill, kOptionBinary) + Iac(kDo, kOptionBinary) +
                                 Iac(kWill, kOptionSuppressGoAhead) +
                                 Iac(kDo, kOptionSuppressGoAhead);
// Agreed on the COM-PORT option, the session tells the modem lines once.
const std::string kServerHello = kServerOffer + Iac(kWont, kOptionEcho) +
                                 Iac(kWill, kOptionComPort) + Sb(Bytes({107, 0})) +
                                 Iac(kDo, kOptionComPort);

// One row of the table: what the client sends, the exact bytes it should get back, the port calls
// in order, and how many refusals are reported.
struct SessionCase {
    const char* name;
    std::string fromClient;
    std::string toClient;
    std::vector<std::string> log;
    int reports;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const SessionCase& c, std::ostream* out) { *out << c.name; }

class ComPortSessionTable : public testing::TestWithParam<SessionCase> {};

// Each piece size from 1 up to the whole input gets a fresh host and session. The last piece can
// be short: 10 bytes in pieces of 3 are fed as 3, 3, 3 and 1. Every case input must be non-empty,
// or the loop never runs.
TEST_P(ComPortSessionTable, SameOutcomeInPiecesOfEverySize) {
    const SessionCase& c = GetParam();
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.fromClient.data());
    for (size_t piece = 1; piece <= c.fromClient.size(); ++piece) {
        FakeHost host;
        ComPortSession session(host);
        session.Begin();
        for (size_t at = 0; at < c.fromClient.size(); at += piece) {
            session.FromNetwork(bytes + at, std::min(piece, c.fromClient.size() - at));
        }
        EXPECT_EQ(host.toNetwork, c.toClient) << "pieces of " << piece;
        EXPECT_EQ(host.log, c.log) << "pieces of " << piece;
        EXPECT_EQ(host.reports, c.reports) << "pieces of " << piece;
    }
}

using Log = std::vector<std::string>;

// A request's reply carries its command plus 100 (1 becomes 101, 4 becomes 104). In
// SetBaudRateThenQuery, 0,0,0xE1,0 is read big-endian as 0x0000E100 = 57600; the all-zero value
// that follows is a query, answered with 57600. In ModemLinesAndBreak, queries such as 5,10 and
// 5,4 leave the log unchanged and are answered with the current state (11 and 5).
INSTANTIATE_TEST_SUITE_P(
    Cases, ComPortSessionTable,
    testing::Values(
        // A raw client: not one Telnet byte back, 0xFF IAC IAC read as one 0xFF.
        SessionCase{"RawClientDoubledIac",
                    "a\xff\xff"
                    "b\xff\xff\xff\xff",
                    "",
                    Log{"data:a\xff"
                        "b\xff\xff"},
                    0},
        SessionCase{"PyserialHello", kClientHello, kServerHello, Log{}, 0},
        // The client's answers to our offer change nothing and get no answer.
        SessionCase{"AnswersToOurOfferAreNotAnswered",
                    kClientHello + Iac(kDo, kOptionBinary) + Iac(kWill, kOptionBinary) +
                        Iac(kDo, kOptionBinary),
                    kServerHello, Log{}, 0},
        SessionCase{"UnknownOptionsRefused",
                    Iac(kWill, 24) + Iac(kDo, 31) + Iac(kWont, 24) + Iac(kDont, 31),
                    kServerOffer + Iac(kDont, 24) + Iac(kWont, 31), Log{}, 0},
        SessionCase{"SwitchedOffAnswered", kClientHello + Iac(kDont, kOptionComPort),
                    kServerHello + Iac(kWont, kOptionComPort), Log{}, 0},
        SessionCase{
            "SetBaudRateThenQuery",
            kClientHello + Sb(Bytes({1, 0, 0, 0xE1, 0})) + Sb(Bytes({1, 0, 0, 0, 0})),
            kServerHello + Sb(Bytes({101, 0, 0, 0xE1, 0})) + Sb(Bytes({101, 0, 0, 0xE1, 0})),
            Log{"baud 57600", "baud 0"}, 0},
        // A value with 0xFF in it is escaped both ways inside the subnegotiation.
        SessionCase{"EscapedValueInSubnegotiation", kClientHello + Sb(Bytes({1, 0, 0, 0xFF, 0xFF})),
                    kServerHello + Sb(Bytes({101, 0, 0, 0xFF, 0xFF})), Log{"baud 65535"}, 0},
        SessionCase{"DataAroundARequestKeepsItsOrder",
                    kClientHello + "ab" + Sb(Bytes({4, 2})) + "c\xff\xff",
                    kServerHello + Sb(Bytes({104, 2})), Log{"data:ab", "stop 2", "data:c\xff"}, 0},
        SessionCase{"DataSizeThePortCannotKeep", kClientHello + Sb(Bytes({2, 7})),
                    kServerHello + Sb(Bytes({102, 8})), Log{"data size 7"}, 0},
        SessionCase{"ModemLinesAndBreak",
                    kClientHello + Sb(Bytes({5, 8})) + Sb(Bytes({5, 9})) + Sb(Bytes({5, 11})) +
                        Sb(Bytes({5, 10})) + Sb(Bytes({5, 5})) + Sb(Bytes({5, 4})),
                    kServerHello + Sb(Bytes({105, 8})) + Sb(Bytes({105, 9})) +
                        Sb(Bytes({105, 11})) + Sb(Bytes({105, 11})) + Sb(Bytes({105, 5})) +
                        Sb(Bytes({105, 5})),
                    Log{"dtr on", "dtr off", "rts on", "break on"}, 0},
        SessionCase{"FlowControlRefusedWithWhatThePortKeeps",
                    kClientHello + Sb(Bytes({5, 1})) + Sb(Bytes({5, 3})) + Sb(Bytes({5, 15})),
                    kServerHello + Sb(Bytes({105, 1})) + Sb(Bytes({105, 1})) + Sb(Bytes({105, 14})),
                    Log{}, 2},
        SessionCase{
            "PurgeAndMasks",
            kClientHello + Sb(Bytes({12, 1})) + Sb(Bytes({12, 3})) + Sb(Bytes({12, 4})) +
                Sb(Bytes({11, 0x30})) + Sb(Bytes({7})) + Sb(Bytes({10, 0xFF})) + Sb(Bytes({6})),
            kServerHello + Sb(Bytes({112, 1})) + Sb(Bytes({112, 3})) + Sb(Bytes({111, 0x30})) +
                Sb(Bytes({107, 0})) + Sb(Bytes({110, 0xFF})) + Sb(Bytes({106, 0})),
            Log{"purge rx", "purge rx tx"}, 1},
        SessionCase{"SignatureAsked",
                    kClientHello + Sb(Bytes({0})) + Sb(std::string("\0pyserial", 9)),
                    kServerHello + Sb(std::string("\x64Velmaro ") + kVersion), Log{}, 0},
        // Before the option is agreed a request is refused, and not answered.
        SessionCase{"RequestBeforeAgreement", Sb(Bytes({1, 0, 0, 0x25, 0x80})) + "x", kServerOffer,
                    Log{"data:x"}, 1},
        SessionCase{"WrongValueSizeRefused", kClientHello + Sb(Bytes({1, 0, 0x25, 0x80})),
                    kServerHello, Log{}, 1},
        // A lost SE: the subnegotiation is dropped, and what follows the IAC
        // is read as a command; data after it flows again.
        SessionCase{"UnterminatedSubnegotiation",
                    kClientHello + "\xff\xfa\x2c\x01\x00\x00" + Iac(kDo, 24) + "ok",
                    kServerHello + Iac(kWont, 24), Log{"data:ok"}, 1},
        SessionCase{"OverlongSubnegotiationDropped",
                    kClientHello + Sb(std::string(1, '\0') + std::string(300, 'x')) + "z",
                    kServerHello, Log{"data:z"}, 1},
        SessionCase{"OtherCommandsCarryNothing",
                    "a\xff\xf1"
                    "b\xff\xf0"
                    "c\xff\xf3",
                    kServerOffer, Log{"data:abc"}, 0}));

// 200 requests whose value is too short each count as a refusal, but reports stop at kReportLimit
// plus one per connection.
TEST(ComPortSession, RefusalsPerConnectionAreBounded) {
    FakeHost host;
    ComPortSession session(host);
    session.Begin();
    std::string flood;
    for (int i = 0; i < 200; ++i) flood += Sb(Bytes({1, 0}));
    session.FromNetwork(reinterpret_cast<const uint8_t*>(flood.data()), flood.size());
    // The input holds 200 refusals, far more than the limit allows.
    EXPECT_EQ(host.reports, ComPortSession::kReportLimit + 1);
    session.Begin();
    // Seven bytes are exactly one Sb(Bytes({1,0})): three opening bytes, two of payload and the
    // two-byte end. Begin resets the cap, so this single refusal is reported again.
    session.FromNetwork(reinterpret_cast<const uint8_t*>(flood.data()), 7);
    EXPECT_EQ(host.reports, ComPortSession::kReportLimit + 2) << "a new connection reports again";
}

// Feeds a whole string in one call, for tests that are not about splitting.
void Feed(ComPortSession& session, const std::string& bytes) {
    session.FromNetwork(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Lines that are up before agreement are not sent then. On agreement they go out once as the 107
// notification, and they become the base that later polls compare against.
TEST(ComPortSession, AgreementTellsTheModemLinesOnce) {
    FakeHost host;
    ComPortSession session(host);
    session.Begin();
    host.modemLines = kModemCts | kModemDsr;
    session.PollPortState();
    EXPECT_EQ(host.toNetwork, "") << "nothing before the option is agreed";
    Feed(session, kClientHello);
    const std::string told = Sb(Bytes({107, kModemCts | kModemDsr}));
    EXPECT_NE(host.toNetwork.find(told), std::string::npos) << "the lines as they are, unasked";
    host.toNetwork.clear();
    session.PollPortState();
    // Nothing changed since the notification, so nothing is sent.
    EXPECT_EQ(host.toNetwork, "") << "what the client was told is no change";
    Feed(session, Iac(kWill, kOptionComPort) + Iac(kDo, kOptionComPort));
    // Agreeing on the option again does not resend the lines.
    EXPECT_EQ(host.toNetwork, "") << "told once per agreement, not per negotiation";
}

// NOTIFY-MODEMSTATE: on any change, the new lines with their deltas under the
// client's mask, sent whenever that is not empty.
struct ModemCase {
    const char* name;
    uint8_t mask;
    uint8_t before;
    uint8_t after;
    // Any other value is the exact byte expected after 107.
    int told;  // -1: nothing
};

void PrintTo(const ModemCase& c, std::ostream* out) { *out << c.name; }

class ModemStateNotification : public testing::TestWithParam<ModemCase> {};

// The mask is set with command 11 before the change, and the hello's output is cleared so that
// only the poll's output is compared. The second poll checks that the base moved to the new lines.
TEST_P(ModemStateNotification, NewStateAndDeltasUnderTheMask) {
    const ModemCase& c = GetParam();
    FakeHost host;
    ComPortSession session(host);
    session.Begin();
    host.modemLines = c.before;
    Feed(session, kClientHello + Sb(Bytes({11, c.mask})));
    host.toNetwork.clear();
    host.modemLines = c.after;
    session.PollPortState();
    EXPECT_EQ(host.toNetwork, c.told < 0 ? "" : Sb(Bytes({107, c.told})));
    host.toNetwork.clear();
    session.PollPortState();
    EXPECT_EQ(host.toNetwork, "") << "a change is told once";
}

// The upper four bits are lines and the lower four their deltas, which is why 0xF0 and 0x0F are
// named lines-only and deltas-only. In EveryLineAndDelta, CTS|ring becomes DSR: DSR stays set and
// the deltas 0x01, 0x02 and 0x04 are added. In WatchedLineDroppedLeavesNothing, CTS falls under a
// CTS-only mask: the masked state is 0 and its delta is outside the mask, so nothing is sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModemStateNotification,
    testing::Values(
        // CTS dropped, DSR rose, ring ended (the ring's delta is its trailing edge).
        ModemCase{"EveryLineAndDelta", 0xFF, kModemCts | kModemRing, kModemDsr,
                  kModemDsr | 0x01 | 0x02 | 0x04},
        ModemCase{"LinesOnlyMaskStillTold", 0xF0, 0, kModemCts, kModemCts},
        ModemCase{"RingLeadingEdgeUnderALinesMask", kModemRing, 0, kModemRing, kModemRing},
        ModemCase{"DeltasOnlyMask", 0x0F, 0, kModemCts, 0x01},
        ModemCase{"CarrierRoseUnderCarrierBits", kModemCarrier | 0x08, kModemCts,
                  kModemCts | kModemCarrier, kModemCarrier | 0x08},
        ModemCase{"WatchedLineDroppedLeavesNothing", kModemCts, kModemCts, 0, -1},
        ModemCase{"ChangeOutsideTheMask", kModemCarrier | 0x08, 0, kModemCts, -1},
        ModemCase{"NoChangeWithLinesUp", 0xFF, kModemCts | kModemDsr, kModemCts | kModemDsr, -1}));

// Line errors are told by comparing each counter with the last poll, not by their absolute values.
// A change is sent only for bits in the mask the client set with command 10.
TEST(ComPortSession, LineErrorsAreNotifiedUnderTheMaskAsTheyCome) {
    FakeHost host;
    ComPortSession session(host);
    session.Begin();
    session.FromNetwork(reinterpret_cast<const uint8_t*>(kClientHello.data()), kClientHello.size());
    host.toNetwork.clear();
    // This poll records the current counters as the base for later comparisons.
    session.PollPortState();  // the base
    // The mask starts empty: errors are counted but not told.
    host.lineErrors.framing = 1;
    // The framing counter moved while the mask was still empty: it is counted, but nothing is
    // sent.
    session.PollPortState();
    EXPECT_EQ(host.toNetwork, "");
    // The mask watches break, framing and parity, but not overrun.
    const std::string mask = Sb(Bytes({10, kLineBreak | kLineFraming | kLineParity}));
    session.FromNetwork(reinterpret_cast<const uint8_t*>(mask.data()), mask.size());
    host.toNetwork.clear();
    session.PollPortState();
    // Raising the mask does not replay the framing error seen before it.
    EXPECT_EQ(host.toNetwork, "") << "an error already told is not told again";

    // One poll: the counters the port reports, and the notification expected for them.
    struct Step {
        const char* what;
        LineErrorCounts counts;
        std::string told;
    };
    // The counters are given as break, framing, parity, overrun, as the steps show: {0,2,0,0} is
    // told as framing. Change is tested by inequality, so framing going from 2 to 0xFFFFFFFF still
    // counts.
    const Step steps[] = {
        {"a framing error", {0, 2, 0, 0}, Sb(Bytes({106, kLineFraming}))},
        {"a break and a parity error", {1, 2, 3, 0}, Sb(Bytes({106, kLineBreak | kLineParity}))},
        {"nothing new", {1, 2, 3, 0}, ""},
        {"an overrun, outside the mask", {1, 2, 3, 7}, ""},
        // A counter that wrapped still changed.
        {"a framing counter that wrapped", {1, 0xFFFFFFFFu, 3, 7}, Sb(Bytes({106, kLineFraming}))},
    };
    // Output is cleared after each step, so each step checks only its own poll.
    for (const Step& step : steps) {
        host.lineErrors = step.counts;
        session.PollPortState();
        EXPECT_EQ(host.toNetwork, step.told) << step.what;
        host.toNetwork.clear();
    }

    // A new connection takes a new base and the empty mask again.
    session.Begin();
    // After Begin the old counters, framing among them at 0xFFFFFFFF, become the new base on the
    // first poll.
    session.FromNetwork(reinterpret_cast<const uint8_t*>(kClientHello.data()), kClientHello.size());
    session.FromNetwork(reinterpret_cast<const uint8_t*>(mask.data()), mask.size());
    host.toNetwork.clear();
    session.PollPortState();
    EXPECT_EQ(host.toNetwork, "") << "errors of an earlier connection are not told";

    // A port that keeps no counters never tells any.
    host.keepsLineErrors = false;
    // The counter changes, but LineErrors returns false, so the session ignores it.
    host.lineErrors.framing += 5;
    session.PollPortState();
    EXPECT_EQ(host.toNetwork, "");
}

// Random data with many 0xFF bytes is escaped and then decoded in random pieces, so doubled pairs
// are often split across calls. Seed 2217 makes every run the same.
TEST(TelnetCodec, EscapedRandomDataRoundTripsInRandomPieces) {
    std::mt19937 random(2217);
    ByteArray data(100000);
    // About one byte in four is 0xFF; otherwise a second draw supplies the byte.
    for (uint8_t& b : data) b = static_cast<uint8_t>(random() % 4 == 0 ? 0xFF : random());
    ByteArray wire;
    AppendEscaped(data.data(), data.size(), wire);
    // Any event other than data counts as a failure, since escaped data must never decode as a
    // Telnet command.
    struct Collect : TelnetEvents {
        ByteArray got;
        int commands = 0;
        void OnData(const uint8_t* d, size_t n) override { got.insert(got.end(), d, d + n); }
        void OnNegotiation(uint8_t, uint8_t) override { ++commands; }
        void OnSubnegotiation(uint8_t, const uint8_t*, size_t) override { ++commands; }
        void OnCommand(uint8_t) override { ++commands; }
        void OnMalformed(uint8_t, const char*) override { ++commands; }
    } collect;
    TelnetDecoder decoder;
    for (size_t at = 0; at < wire.size();) {
        // Pieces of 1 to 700 bytes, with the last one cut to what is left.
        const size_t piece = std::min<size_t>(1 + random() % 700, wire.size() - at);
        decoder.Feed(wire.data() + at, piece, collect);
        at += piece;
    }
    EXPECT_EQ(collect.commands, 0);
    // Data split across many OnData calls must join back to exactly the original bytes.
    EXPECT_TRUE(collect.got == data);
}

}  // namespace
