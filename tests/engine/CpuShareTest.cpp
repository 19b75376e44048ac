#include <gtest/gtest.h>

#include <chrono>

#include "support/CpuShare.h"

using namespace velmaro;
using namespace std::chrono;

namespace {

// A thread that works in `slice`s of CPU, each taking as long on the wall
// clock, and rests whenever told: over a long run it takes its share of the
// core and no more, whatever the slice.
TEST(CpuShare, LongRunsTakeTheShareWhateverTheSlice) {
    struct Row {
        double share;
        microseconds slice;
    };
    for (const Row row : {Row{0.25, microseconds{30}}, Row{0.25, microseconds{5000}},
                          Row{0.5, microseconds{200}}, Row{0.05, microseconds{1000}}}) {
        CpuShare share(row.share, milliseconds{100});
        nanoseconds cpu{0};
        nanoseconds wall{0};
        nanoseconds rest{0};
        int rests = 0;
        for (int slice = 0; slice < 200000 && wall < seconds{100}; ++slice) {
            const nanoseconds elapsed = rest + row.slice;
            cpu += row.slice;
            wall += elapsed;
            rest = share.Spend(row.slice, elapsed);
            rests += rest > nanoseconds{0} ? 1 : 0;
        }
        const double taken = duration<double>(cpu) / duration<double>(wall);
        EXPECT_NEAR(taken, row.share, row.share * 0.03)
            << "share " << row.share << ", slices of " << row.slice.count() << " us";
        // Rests come a half burst of work apart, not after every slice.
        EXPECT_LE(rests, static_cast<int>(cpu / milliseconds{50}) + 1)
            << "share " << row.share << ", slices of " << row.slice.count() << " us";
    }
}

// A full bucket takes one burst at once; an idle hour saves no more than
// that; a rest brings it back to half a burst; a share of a whole core never
// rests.
TEST(CpuShare, BurstIsAllThatIdleTimeSaves) {
    CpuShare share(0.25, milliseconds{100});
    EXPECT_EQ(share.Spend(milliseconds{100}, milliseconds{0}), nanoseconds{0});
    CpuShare idle(0.25, milliseconds{100});
    EXPECT_EQ(idle.Spend(milliseconds{0}, hours{1}), nanoseconds{0});
    // 150 ms taken at once: 50 ms in debt, and a rest that earns 100 ms.
    EXPECT_EQ(idle.Spend(milliseconds{150}, milliseconds{0}), milliseconds{400});
    // After the rest, half a burst is there to spend and no more.
    EXPECT_EQ(idle.Spend(milliseconds{50}, milliseconds{400}), nanoseconds{0});
    EXPECT_EQ(idle.Spend(milliseconds{1}, milliseconds{0}), milliseconds{204});

    CpuShare whole(1.0, milliseconds{100});
    EXPECT_FALSE(whole.IsLimited());
    EXPECT_EQ(whole.Spend(seconds{10}, milliseconds{1}), nanoseconds{0});
}

}  // namespace
