#include "agent/schedule.h"

#include "base/cancel.h"

namespace tarn::agent {
namespace {

class Steady final : public LoopClock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::stop_token stop, SteadyTime deadline) override {
    // Polls the token (see base/cancel.h): no stop callback is registered.
    SleepFor(stop, deadline - std::chrono::steady_clock::now());
    return !stop.stop_requested();
  }
};

}  // namespace

LoopClock& SteadyClock() {
  static Steady clock;
  return clock;
}

}  // namespace tarn::agent
