/*
 * Supplies the real monotonic clock as one shared instance, whose waits run through the cancel
 * token so that a stop ends them early.
 */
#include "agent/schedule.h"

#include "base/cancel.h"

namespace tarn::agent {
namespace {

class Steady final : public LoopClock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(const CancelToken& stop, SteadyTime deadline) override {
    return stop.SleepUntil(deadline);
  }
};

}  // namespace

LoopClock& SteadyClock() {
  static Steady clock;
  return clock;
}

}  // namespace tarn::agent
