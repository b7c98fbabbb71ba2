// A thread that receives a CancelToken, cancelled and joined on destruction (the CancelToken
// counterpart of std::jthread).
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include "base/cancel.h"

namespace tarn::testing {

class CancelThread {
 public:
  CancelThread() = default;
  template <typename F>
  explicit CancelThread(F&& fn)
      : thread_([fn = std::forward<F>(fn), token = source_.Token()]() mutable { fn(token); }) {}
  CancelThread(CancelThread&& o) noexcept = default;
  CancelThread& operator=(CancelThread&& o) noexcept {
    if (this != &o) {
      stopAndJoin();
      source_ = std::move(o.source_);
      thread_ = std::move(o.thread_);
    }
    return *this;
  }
  ~CancelThread() { stopAndJoin(); }

  void Cancel() { source_.Cancel(); }
  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }
  CancelToken Token() const { return source_.Token(); }

 private:
  void stopAndJoin() {
    if (thread_.joinable()) {
      source_.Cancel();
      thread_.join();
    }
  }

  CancelSource source_;  // declared first: the thread's lambda holds its token
  std::thread thread_;
};

}  // namespace tarn::testing
