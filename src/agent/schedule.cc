#include "agent/schedule.h"

#include <condition_variable>
#include <mutex>

namespace tarn::agent {
namespace {

class Steady final : public LoopClock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::stop_token stop, SteadyTime deadline) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

LoopClock& SteadyClock() {
  static Steady clock;
  return clock;
}

}  // namespace tarn::agent
