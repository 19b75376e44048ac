// The soak: velmaro-headless relays random data both ways at full speed
// between a pseudo-terminal and a loopback peer, in each protocol, while
// faults are injected; see SoakRun.h. The run's length is shared by the
// three protocols: VELMARO_SOAK_SECONDS, 120 s by default (the short run of
// the test suite); scripts/soak.sh runs the long one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "NetTestSupport.h"
#include "SoakRun.h"
#include "transport/NetSocket.h"

using namespace velmaro;
using namespace velmaro::soak;

namespace {

constexpr long kShortRunSeconds = 120;

std::chrono::seconds LengthPerProtocol() {
    long seconds = kShortRunSeconds;
    if (const char* text = std::getenv("VELMARO_SOAK_SECONDS")) {
        char* end = nullptr;
        const long asked = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && asked > 0) seconds = asked;
    }
    return std::chrono::seconds(std::max(seconds / 3, 10L));
}

class SoakTest : public testing::TestWithParam<int32_t> {};

}  // namespace

TEST_P(SoakTest, RelaysExactlyThroughFaultsAndEndsAsItBegan) {
    const SoakFigures figures = RunSoak(GetParam(), LengthPerProtocol());
    const std::string report = Report(figures);
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);
    RecordProperty("figures", report);
    EXPECT_GT(figures.exactToNetwork, 0u);
    EXPECT_GT(figures.exactToSerial, 0u);
    for (const auto& [name, tally] : figures.faults) {
        EXPECT_EQ(tally.survived, tally.injected) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, SoakTest,
                         testing::Values(ProtocolUdp, ProtocolTcpClient, ProtocolTcpServer),
                         [](const auto& row) { return nettest::ProtocolRowName(row.param); });
