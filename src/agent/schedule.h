// Timing of the collection loops. A loop keeps fixed-period tickers and one-shot timers on a
// LoopClock and waits for the earliest of them. Ticker semantics: ticks fall on a fixed grid
// (start + k x period); a tick that comes while the loop is busy stays pending (one at most) and
// further ticks are dropped, so after a long step the loop runs once at once and then back on
// the grid. A Timer fires once at its deadline and is set again by its owner after each pass.
// Tickers and timers are plain values owned by one loop; LoopClock implementations are
// thread-safe.
#pragma once

#include <algorithm>
#include <chrono>

#include "base/cancel.h"

namespace tarn::agent {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The monotonic clock the loops measure periods with; tests substitute a manual one.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual SteadyTime Now() = 0;
  // Blocks until Now() reaches `deadline` (true) or `stop` is requested (false; cancellation
  // wins when both hold).
  virtual bool WaitUntil(const CancelToken& stop, SteadyTime deadline) = 0;
};

// The real monotonic clock.
LoopClock& SteadyClock();

class Ticker {
 public:
  Ticker(SteadyTime start, Duration period) : period_(period), next_(start + period) {}
  SteadyTime Next() const { return next_; }
  bool Due(SteadyTime now) const { return now >= next_; }
  // Consumes the pending tick; the next one is the first grid point after `now`.
  void Take(SteadyTime now) {
    if (now < next_) return;
    next_ += period_ * ((now - next_) / period_ + 1);
  }

 private:
  Duration period_;
  SteadyTime next_;
};

class Timer {
 public:
  explicit Timer(SteadyTime at) : at_(at) {}
  SteadyTime Next() const { return at_; }
  bool Due(SteadyTime now) const { return now >= at_; }
  void Reset(SteadyTime at) { at_ = at; }

 private:
  SteadyTime at_;
};

// The earliest of the given deadlines.
template <typename... T>
SteadyTime Earliest(const T&... t) {
  return std::min({t.Next()...});
}

}  // namespace tarn::agent
