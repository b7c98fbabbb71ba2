// Cancellation: the system's cancellation token is std::stop_token (owned by a std::stop_source or
// a std::jthread). Long waits go through these helpers so that cancelling wakes them at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tarn {

// Waits for `d` or until `stop` is requested. Returns true when the full time passed, false when
// it was cancelled.
inline bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace tarn
