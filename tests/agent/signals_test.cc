#include "platform/signals.h"

#include <gtest/gtest.h>

#include "base/cancel.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace tarn::platform {
namespace {

#ifndef _WIN32
TEST(StopSignals, InterruptAndTerminationRequestAStop) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    CancelSource source;
    auto listener = ListenForStop(source);
    ASSERT_TRUE(listener) << listener.error().Message();
    auto second = ListenForStop(CancelSource());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(errc::kUnavailable));

    ASSERT_EQ(raise(sig), 0);  // would end the process without the listener
    // The listener thread requests the stop; SleepFor returns false once it has.
    EXPECT_FALSE(source.Token().SleepFor(std::chrono::seconds(20)));
    listener->reset();
  }
}
#endif

TEST(StopSignals, ListenerCanBeReplacedAfterItIsGone) {
  for (int i = 0; i < 2; ++i) {
    auto listener = ListenForStop(CancelSource());
    ASSERT_TRUE(listener) << listener.error().Message();
  }
}

}  // namespace
}  // namespace tarn::platform
