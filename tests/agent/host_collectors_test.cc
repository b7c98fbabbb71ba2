// The host sampler, time-sync and session probes as the built-in collectors wire them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/probes.h"
#include "support/fake_platform.h"

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;

// Checks that a stop reaches a tool that is already running, and that Sample then returns no
// documents and leaves the error counter alone.
TEST(HostCollectors, StoppingCollectionEndsTheSampleToolRunWithinASecond) {
  tarn::testing::FakePlatform os;
  os.flavor = platform::PathFlavor::kWindows;
  std::promise<void> started;
  // Stands in for RunTool's enforcement: the child runs until the run's token fires.
  os.tool_handler = [&](const platform::ToolRun& run) -> Result<platform::ToolOutput> {
    // A promise can be set only once, so a second tool run in this test would throw here.
    started.set_value();
    // SleepFor returns false once the token is cancelled, so the loop ends about 10 ms after the
    // stop at the latest.
    while (run.cancel.SleepFor(10ms)) {
    }
    return Fail(errc::kCancelled, run.argv.at(0) + ": cancelled");
  };
  Collectors c = BuiltInCollectors(os);
  ASSERT_TRUE(c.newSampler);
  ASSERT_TRUE(c.collectorErrors);
  const int64_t errorsBefore = c.collectorErrors();
  auto sampler = c.newSampler();
  CancelSource stop;
  // Sample blocks until the tool ends, so it needs its own thread. With a deferred launch it would
  // not start until the future was waited on, and started would never be set.
  auto sample = std::async(std::launch::async, [&] {
    return sampler->Sample(std::chrono::system_clock::now(), stop.Token());
  });
  // Cancelling earlier could end Sample before the tool had started.
  started.get_future().wait();
  const auto t0 = std::chrono::steady_clock::now();
  stop.Cancel();
  ASSERT_EQ(sample.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(sample.get().empty());
  EXPECT_EQ(c.collectorErrors(), errorsBefore);  // a stop is not a failed sample
  ASSERT_EQ(os.tool_runs.size(), 1u);
  // With a 50 s limit on the run, an end within 1 s must have come from the stop.
  EXPECT_EQ(os.tool_runs[0].limit, 50s);
}

// Nobody asks for a stop here, so the empty result is a real failure and adds exactly one to the
// counter.
TEST(HostCollectors, FailedSampleIsCounted) {
  tarn::testing::FakePlatform os;
  os.flavor = platform::PathFlavor::kWindows;  // no powershell in the fake: not found
  Collectors c = BuiltInCollectors(os);
  const int64_t before = c.collectorErrors();
  EXPECT_TRUE(c.newSampler()->Sample(std::chrono::system_clock::now(), {}).empty());
  EXPECT_EQ(c.collectorErrors(), before + 1);
}

TEST(HostCollectors, TimeSyncAndUsersProbes) {
  tarn::testing::FakePlatform os;
  os.flavor = platform::PathFlavor::kWindows;
  os.tool_handler = [](const platform::ToolRun& run) -> Result<platform::ToolOutput> {
    if (run.argv.at(0) == "w32tm") return platform::ToolOutput{"State Machine: 2 (Sync)\r\n", 0};
    return platform::ToolOutput{
        " USERNAME              SESSIONNAME        ID  STATE\r\n"
        ">bob                   console             1  Active\r\n",
        0};
  };
  Collectors c = BuiltInCollectors(os);
  const auto now = std::chrono::system_clock::now();
  auto time = c.probes->TimeSyncDoc(now, {});
  ASSERT_TRUE(time);
  EXPECT_EQ(time->String("event.dataset"), "tarn.system.time");
  auto users = c.probes->UsersDoc(now, {});
  ASSERT_TRUE(users);
  EXPECT_EQ(users->String("event.dataset"), "tarn.system.users");
  // ElementsAre fixes the number, order and arguments of the runs: each probe starts one tool, and
  // BuiltInCollectors itself starts none.
  EXPECT_THAT(os.runs, ::testing::ElementsAre(
                           std::vector<std::string>{"w32tm", "/query", "/status", "/verbose"},
                           std::vector<std::string>{"quser"}));
}

}  // namespace
}  // namespace tarn::agent
