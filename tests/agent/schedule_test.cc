#include "agent/schedule.h"

#include <gtest/gtest.h>

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, TicksOnTheGridAndDropsTicksMissedWhileBusy) {
  SteadyTime t0{};
  Ticker tick(t0, 60s);
  EXPECT_EQ(tick.Next(), t0 + 60s);
  EXPECT_FALSE(tick.Due(t0 + 59s));

  // Taken on time: the next tick is one period later.
  ASSERT_TRUE(tick.Due(t0 + 60s));
  tick.Take(t0 + 60s);
  EXPECT_EQ(tick.Next(), t0 + 120s);

  // A step ran until 250 s: the ticks at 120, 180 and 240 s collapse into one pending tick,
  // taken at once; the following tick stays on the grid.
  ASSERT_TRUE(tick.Due(t0 + 250s));
  tick.Take(t0 + 250s);
  EXPECT_EQ(tick.Next(), t0 + 300s);
  EXPECT_FALSE(tick.Due(t0 + 250s));

  // Taken a little late: still on the grid.
  tick.Take(t0 + 301s);
  EXPECT_EQ(tick.Next(), t0 + 360s);
}

TEST(Timer, FiresOnceUntilSetAgainAfterThePass) {
  SteadyTime t0{};
  Timer posture(t0 + 30s);
  EXPECT_FALSE(posture.Due(t0 + 29s));
  EXPECT_TRUE(posture.Due(t0 + 30s));
  // A pass that took 5 s: the next one is 900 s after its end, not after its start.
  posture.Reset(t0 + 35s + 900s);
  EXPECT_FALSE(posture.Due(t0 + 930s));
  EXPECT_TRUE(posture.Due(t0 + 935s));
}

TEST(Earliest, PicksTheSoonestDeadline) {
  SteadyTime t0{};
  Ticker sample(t0, 60s);
  Timer posture(t0 + 30s);
  Ticker host(t0, 3600s);
  EXPECT_EQ(Earliest(sample, posture, host), t0 + 30s);
}

}  // namespace
}  // namespace tarn::agent
