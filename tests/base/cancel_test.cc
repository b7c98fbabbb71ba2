/*
 * Checks that blocking waits tied to a cancel token end soon after the cancel, and that without
 * one they run to their deadline or predicate. LateCancel supplies the cancel from a second thread
 * while the test thread blocks, and steady-clock times taken around both bound the delay. The
 * later tests cover callbacks registered on a token and the race between waiters that register and
 * the cancel itself.
 */
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Cancels `source` after `delay` on another thread; reports how long the waiter took after that.
class LateCancel {
 public:
  LateCancel(CancelSource& source, std::chrono::milliseconds delay)
      : thread_([&source, delay, this] {
          std::this_thread::sleep_for(delay);
          // Stamped before Cancel(), so the measured time covers the cancel call as well as the
          // waiter's wake-up.
          at_ = Clock::now();
          source.Cancel();
        }) {}
  ~LateCancel() {
    // Covers a path that never reached Since(): destroying a joinable std::thread ends the
    // program.
    if (thread_.joinable()) thread_.join();
  }
  // Time from the cancellation to now.
  Clock::duration Since() {
    // The join makes the thread's write of at_ visible to the read below. Call this once per
    // object, because a second join on the same thread throws.
    thread_.join();
    return Clock::now() - at_;
  }

 private:
  // Declared before thread_ so that it is initialised before the thread that writes it starts.
  Clock::time_point at_;
  std::thread thread_;
};

TEST(Cancel, EveryWaitEndsPromptlyOnCancel) {
  struct Case {
    const char* name;
    std::function<bool(const CancelToken&)> wait;  // true when it ran to its deadline
  };
  std::mutex mu;
  std::condition_variable cv;
  const std::vector<Case> cases = {
      {"SleepFor", [](const CancelToken& t) { return t.SleepFor(1h); }},
      {"SleepUntil max", [](const CancelToken& t) { return t.SleepUntil(Clock::time_point::max()); }},
      {"Wait",
       [](const CancelToken& t) {
         // Wait() has no deadline to report, so returning from it at all counts as ended by the
         // cancel.
         t.Wait();
         return false;
       }},
      {"WaitFor on own condition variable",
       [&](const CancelToken& t) {
         std::unique_lock lock(mu);
         return WaitFor(cv, lock, t, 1h, [] { return false; });
       }},
      {"WaitUntil without deadline",
       [&](const CancelToken& t) {
         std::unique_lock lock(mu);
         return WaitUntil(cv, lock, t, Clock::time_point::max(), [] { return false; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelSource source;
    // Declared after source, so its destructor joins the thread before the source it refers to
    // goes away.
    LateCancel late(source, 30ms);
    EXPECT_FALSE(c.wait(source.Token()));
    EXPECT_LT(late.Since(), 100ms);
    // Already cancelled: no wait at all.
    const auto start = Clock::now();
    EXPECT_FALSE(c.wait(source.Token()));
    EXPECT_LT(Clock::now() - start, 100ms);
  }
}

TEST(Cancel, WaitsRunToTheirDeadlineOrPredicate) {
  CancelSource source;
  const CancelToken token = source.Token();
  EXPECT_TRUE(token.SleepFor(5ms));
  EXPECT_TRUE(CancelToken().SleepFor(1ms));
  EXPECT_FALSE(CancelToken().Cancelled());

  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    std::lock_guard g(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(WaitFor(cv, lock, token, 1h, [&] { return ready; }));
  EXPECT_TRUE(lock.owns_lock());
  // WaitFor reports the predicate, not the deadline: 5ms pass without a cancel and the result is
  // still false, where SleepFor returns true.
  EXPECT_FALSE(WaitFor(cv, lock, token, 5ms, [] { return false; }));
  lock.unlock();
  setter.join();
  EXPECT_FALSE(token.Cancelled());
}

TEST(Cancel, RegistrationRunsOnceAndNeverAfterItsEnd) {
  CancelSource source;
  int ran = 0, gone = 0;
  auto count = [&] { ++ran; };
  auto never = [&] { ++gone; };
  {
    // Alive through both Cancel() calls yet counted once; `dropped` ends before the first of them
    // and must not run.
    CancelRegistration kept(source.Token(), count);
    { CancelRegistration dropped(source.Token(), never); }
    CancelRegistration empty(CancelToken(), never);  // a default token never fires
    source.Cancel();
    source.Cancel();
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(gone, 0);
  CancelRegistration late(source.Token(), count);  // registered after the cancel: runs at once
  EXPECT_EQ(ran, 2);
}

TEST(Cancel, ManyWaitersRegisteringWhileCancelling) {
  for (int round = 0; round < 50; ++round) {
    CancelSource source;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        for (;;) {
          std::unique_lock lock(mu);
          // False can also mean that the hour ran out, so the thread leaves only once the source
          // is really cancelled.
          if (!WaitFor(cv, lock, source.Token(), 1h, [] { return false; }) &&
              source.Cancelled()) {
            return;
          }
        }
      });
    }
    source.Cancel();
    for (auto& t : waiters) t.join();  // a missed wake-up would hang here
  }
}

}  // namespace
}  // namespace tarn
