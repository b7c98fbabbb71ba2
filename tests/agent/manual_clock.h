// A LoopClock that moves only when the test moves it. Loops block in WaitUntil until Advance
// reaches their deadline; AwaitIdle lets the test wait until a given number of loops are blocked
// on deadlines still in the future, that is until every step that was due has run.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "agent/schedule.h"
#include "base/cancel.h"

namespace tarn::agent::testing {

class ManualClock final : public LoopClock {
 public:
  SteadyTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool WaitUntil(const CancelToken& stop, SteadyTime deadline) override {
    std::unique_lock lock(mu_);
    auto it = waiting_.emplace(deadline, 0);
    cv_.notify_all();
    const bool reached = tarn::WaitUntil(cv_, lock, stop, std::chrono::steady_clock::time_point::max(),
                                         [&] { return now_ >= deadline; });
    waiting_.erase(it);
    cv_.notify_all();
    return reached && !stop.Cancelled();
  }

  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }

  // Waits (up to 20 s of real time) until exactly `n` threads are inside WaitUntil, whatever
  // their deadlines. False on time-out.
  bool AwaitWaiters(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_.size() == n; });
  }

  // Waits (up to a generous real-time limit) until exactly `n` threads wait on deadlines after
  // the current time. False on time-out.
  bool AwaitIdle(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      size_t blocked = 0;
      for (const auto& [deadline, unused] : waiting_) blocked += deadline > now_ ? 1 : 0;
      return blocked == n && waiting_.size() == n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  SteadyTime now_{};
  std::multimap<SteadyTime, int> waiting_;
};

}  // namespace tarn::agent::testing
