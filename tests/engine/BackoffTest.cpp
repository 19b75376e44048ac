// The pauses between attempts to reach something that is not there yet:
// each step doubles up to the longest, spread by at most a fifth either way,
// and a success starts the next run of failures from the first step again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/Backoff.h"

using namespace velmaro;
using std::chrono::milliseconds;

namespace {

struct Steps {
    const char* name;
    milliseconds first;
    milliseconds longest;
    std::vector<milliseconds> expected;  // the pause each attempt before jitter
};

class BackoffSteps : public ::testing::TestWithParam<Steps> {};

void ExpectWithinAFifth(milliseconds pause, milliseconds step, milliseconds longest, size_t at) {
    EXPECT_GE(pause, step - step / 5) << "attempt " << at;
    EXPECT_LE(pause, std::min(step + step / 5, longest)) << "attempt " << at;
}

}  // namespace

TEST_P(BackoffSteps, DoublesUpToTheLongestWithinAFifthAndStartsAgainAfterAReset) {
    const Steps& row = GetParam();
    Backoff backoff(row.first, row.longest);
    // No pause is ever longer than the longest step there is.
    const milliseconds ceiling = row.expected.back();
    // Two runs of failures: the reset puts the second back at the first step.
    for (int run = 0; run < 2; ++run) {
        for (size_t at = 0; at < row.expected.size(); ++at) {
            ExpectWithinAFifth(backoff.Next(), row.expected[at], ceiling, at);
        }
        backoff.Reset();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BackoffSteps,
    ::testing::Values(
        // The defaults: 1 s, 2, 4, 8, 16, then 30 s for ever.
        Steps{"Defaults",
              Backoff::kFirst,
              Backoff::kLongest,
              {milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000),
               milliseconds(16000), milliseconds(30000), milliseconds(30000), milliseconds(30000)}},
        // A longest below the first is raised to it: a constant pause.
        Steps{"LongestBelowFirst",
              milliseconds(500),
              milliseconds(100),
              {milliseconds(500), milliseconds(500), milliseconds(500)}},
        // A zero first step would retry in a loop; it is taken as 1 ms.
        Steps{"ZeroFirst",
              milliseconds(0),
              milliseconds(4),
              {milliseconds(1), milliseconds(2), milliseconds(4), milliseconds(4)}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Backoff, PausesAreSpreadSoThatBridgesStartedTogetherDoNotKnockAtOnce) {
    // Of many first pauses of 1 s, some fall on each side of the step; the
    // odds that 64 draws all land on one side are 2^-63.
    int below = 0, above = 0;
    for (int draw = 0; draw < 64; ++draw) {
        const milliseconds pause = Backoff().Next();
        if (pause < Backoff::kFirst) ++below;
        if (pause > Backoff::kFirst) ++above;
    }
    EXPECT_GT(below, 0);
    EXPECT_GT(above, 0);
}
