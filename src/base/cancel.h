// Cancellation: a CancelSource owns a flag that its CancelTokens observe. Long waits take a token
// so that cancelling wakes them at once.
//
// Everything here is a plain mutex and condition variable. The runtime's std::stop_token is not
// used: with the MinGW GCC 12 runtime its atomic wait (behind std::stop_callback and
// condition_variable_any's stop_token waits) can miss a wake-up and hang a Windows service at
// stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tarn {

class CancelToken;

namespace detail {
struct CancelCallback {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  CancelCallback* next = nullptr;
  CancelCallback* prev = nullptr;
};

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  // Written under mu; read without it so that a waiter holding its own mutex can test it (the
  // cancelling thread takes that mutex while holding mu). A plain load and store: no atomic wait.
  std::atomic<bool> cancelled{false};
  CancelCallback* callbacks = nullptr;  // run by Cancel under mu
};
}  // namespace detail

// Runs a callback once when the token is cancelled (at once, on the registering thread, when it
// already is) and unregisters it on destruction; once the destructor returns the callback is not
// running and will not run. The callback runs on the cancelling thread under the source's lock:
// it must be short and must not use the token itself. Do not create or destroy a registration
// while holding a lock the callback takes, and do not cancel while holding one.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  template <typename F>
  CancelRegistration(const CancelToken& token, F& fn);  // `fn` must outlive the registration
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }

 private:
  void add(std::shared_ptr<detail::CancelState> s);
  void reset();

  std::shared_ptr<detail::CancelState> s_;
  detail::CancelCallback cb_;
};

// The receiving side of a CancelSource: copies share one flag. A default-constructed token is
// never cancelled. Waits block on a plain mutex and condition variable (not the runtime's atomic
// wait, which the MinGW runtime can leave hanging), so they cost nothing until their deadline or
// the cancellation.
class CancelToken {
 public:
  CancelToken() = default;

  bool Cancelled() const { return s_ && s_->cancelled.load(std::memory_order_acquire); }
  // Tokens of the same source are equal.
  friend bool operator==(const CancelToken&, const CancelToken&) = default;
  // False for a default token: nothing can cancel it.
  bool CanBeCancelled() const { return s_ != nullptr; }
  // Waits until `deadline` or cancellation. True when the full time passed.
  bool SleepUntil(std::chrono::steady_clock::time_point deadline) const {
    if (!s_) {
      std::this_thread::sleep_until(deadline);
      return true;
    }
    std::unique_lock lock(s_->mu);
    return !s_->cv.wait_until(lock, deadline, [&] { return s_->cancelled.load(); });
  }
  bool SleepFor(std::chrono::nanoseconds d) const {
    return SleepUntil(SaturatingDeadline(d));
  }
  // Waits until cancellation.
  void Wait() const {
    if (!s_) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24 * 365));
    }
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->cancelled.load(); });
  }

  // now + d without overflow (an hours-long or "forever" wait).
  static std::chrono::steady_clock::time_point SaturatingDeadline(std::chrono::nanoseconds d) {
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::time_point::max() - now);
    if (d >= room) return std::chrono::steady_clock::time_point::max();
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  friend class CancelSource;
  friend class CancelRegistration;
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
      if (s_->cancelled.load()) return;
      s_->cancelled.store(true, std::memory_order_release);
      for (detail::CancelCallback* c = s_->callbacks; c != nullptr; c = c->next) c->fn(c->arg);
    }
    s_->cv.notify_all();
  }
  bool Cancelled() const { return s_->cancelled.load(std::memory_order_acquire); }
  CancelToken Token() const { return CancelToken(s_); }

 private:
  std::shared_ptr<detail::CancelState> s_;
};

template <typename F>
CancelRegistration::CancelRegistration(const CancelToken& token, F& fn) {
  cb_.fn = [](void* arg) { (*static_cast<F*>(arg))(); };
  cb_.arg = &fn;
  if (token.s_) add(token.s_);
}

inline void CancelRegistration::add(std::shared_ptr<detail::CancelState> s) {
  std::lock_guard lock(s->mu);
  if (s->cancelled.load()) {
    cb_.fn(cb_.arg);
    return;
  }
  cb_.next = s->callbacks;
  if (cb_.next != nullptr) cb_.next->prev = &cb_;
  s->callbacks = &cb_;
  s_ = std::move(s);
}

inline void CancelRegistration::reset() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  if (cb_.prev != nullptr) {
    cb_.prev->next = cb_.next;
  } else {
    s_->callbacks = cb_.next;
  }
  if (cb_.next != nullptr) cb_.next->prev = cb_.prev;
  cb_.next = cb_.prev = nullptr;
  s_.reset();
}

// Waits on `cv` with `lock` (a std::unique_lock<std::mutex> that is held) until `pred()` holds,
// `cancel` fires or `deadline` passes; returns pred() at the end. Cancellation wakes the wait at
// once: a registration notifies `cv` under the lock's mutex. The lock is released briefly to
// register, so `pred` is checked again afterwards.
template <typename Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               const CancelToken& cancel, std::chrono::steady_clock::time_point deadline,
               Pred pred) {
  if (pred()) return true;
  if (!cancel.CanBeCancelled()) {
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv.wait(lock, pred);
      return true;
    }
    return cv.wait_until(lock, deadline, pred);
  }
  std::mutex* mu = lock.mutex();
  auto wake = [mu, &cv] {
    { std::lock_guard g(*mu); }
    cv.notify_all();
  };
  lock.unlock();
  {
    CancelRegistration reg(cancel, wake);
    lock.lock();
    auto done = [&] { return pred() || cancel.Cancelled(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv.wait(lock, done);
    } else {
      cv.wait_until(lock, deadline, done);
    }
    lock.unlock();
  }
  lock.lock();
  return pred();
}

template <typename Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
             const CancelToken& cancel, std::chrono::nanoseconds d, Pred pred) {
  return WaitUntil(cv, lock, cancel, CancelToken::SaturatingDeadline(d), pred);
}

}  // namespace tarn
