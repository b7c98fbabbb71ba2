#include "platform/signals.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#ifndef _WIN32
#include <signal.h>
#endif

namespace tarn::platform {
namespace {

#ifndef _WIN32
TEST(StopSignals, InterruptAndTerminationRequestAStop) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::stop_source source;
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    std::stop_callback onStop(source.get_token(), [&] {
      std::lock_guard lock(m);
      stopped = true;
      cv.notify_all();
    });
    auto listener = ListenForStop(source);
    ASSERT_TRUE(listener) << listener.error().Message();
    auto second = ListenForStop(std::stop_source());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(errc::kUnavailable));

    ASSERT_EQ(raise(sig), 0);  // would end the process without the listener
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return stopped; }));
    lock.unlock();
    listener->reset();
  }
}
#endif

TEST(StopSignals, ListenerCanBeReplacedAfterItIsGone) {
  for (int i = 0; i < 2; ++i) {
    auto listener = ListenForStop(std::stop_source());
    ASSERT_TRUE(listener) << listener.error().Message();
  }
}

}  // namespace
}  // namespace tarn::platform
