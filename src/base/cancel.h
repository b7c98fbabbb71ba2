// Cancellation: the system's cancellation token is std::stop_token (owned by a std::stop_source or
// a std::jthread). Long waits go through these helpers so that cancelling wakes them promptly.
//
// The helpers poll the token in short slices instead of registering a std::stop_callback: with
// the MinGW GCC 12 runtime, destroying a stop_callback while another thread is still running it
// can block forever (a missed wake-up in its atomic wait), which would hang a Windows service at
// stop. The same goes for condition_variable_any's stop_token overloads, which register one
// internally: use WaitUntil below instead.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tarn {

// How late a cancelled wait may notice the request at most.
inline constexpr std::chrono::milliseconds kStopPollInterval{50};

// Waits on `cv` (with `lock` held) until `pred()` holds, `stop` is requested or `deadline` passes.
// Returns pred() at the end, like condition_variable::wait_until with a predicate.
template <typename CondVar, typename Lock, typename Clock, typename Duration, typename Pred>
bool WaitUntil(CondVar& cv, Lock& lock, std::stop_token stop,
               std::chrono::time_point<Clock, Duration> deadline, Pred pred) {
  while (!pred()) {
    if (stop.stop_requested()) return pred();
    const auto now = Clock::now();
    if (now >= deadline) return pred();
    const auto slice = std::min<typename Clock::duration>(
        deadline - now, std::chrono::duration_cast<typename Clock::duration>(kStopPollInterval));
    cv.wait_for(lock, slice);
  }
  return true;
}

template <typename CondVar, typename Lock, typename Rep, typename Period, typename Pred>
bool WaitFor(CondVar& cv, Lock& lock, std::stop_token stop, std::chrono::duration<Rep, Period> d,
             Pred pred) {
  return WaitUntil(cv, lock, stop, std::chrono::steady_clock::now() + d, pred);
}

// Waits for `d` or until `stop` is requested. Returns true when the full time passed, false when
// it was cancelled.
inline bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (stop.stop_requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        deadline - now, kStopPollInterval));
  }
}

}  // namespace tarn

namespace tarn {

namespace detail {
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
};
}  // namespace detail

// The receiving side of a CancelSource: copies share one flag. A default-constructed token is
// never cancelled. Waits block on a plain mutex and condition variable (not the runtime's atomic
// wait, see above), so they cost nothing until their deadline or the cancellation.
class CancelToken {
 public:
  CancelToken() = default;

  bool Cancelled() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return s_->cancelled;
  }
  // Waits until `deadline` or cancellation. True when the full time passed.
  bool SleepUntil(std::chrono::steady_clock::time_point deadline) const {
    if (!s_) {
      std::this_thread::sleep_until(deadline);
      return true;
    }
    std::unique_lock lock(s_->mu);
    return !s_->cv.wait_until(lock, deadline, [&] { return s_->cancelled; });
  }
  bool SleepFor(std::chrono::nanoseconds d) const {
    return SleepUntil(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<detail::CancelState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> s_;
};

// Owns a cancellation flag; Cancel wakes every wait of every token at once.
class CancelSource {
 public:
  CancelSource() : s_(std::make_shared<detail::CancelState>()) {}

  void Cancel() {
    {
      std::lock_guard lock(s_->mu);
      s_->cancelled = true;
    }
    s_->cv.notify_all();
  }
  bool Cancelled() const { return Token().Cancelled(); }
  CancelToken Token() const { return CancelToken(s_); }

 private:
  std::shared_ptr<detail::CancelState> s_;
};

}  // namespace tarn
