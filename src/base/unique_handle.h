// Move-only owner of an OS handle. Traits supply Native, Invalid(), Valid(h) and Close(h).
// Move-assignment closes the handle it replaces; copies are deleted so one handle has one owner.
#pragma once

#include <utility>

namespace tarn {

template <typename Traits>
class UniqueHandle {
 public:
  using Native = typename Traits::Native;
  UniqueHandle() = default;
  explicit UniqueHandle(Native h) : h_(h) {}  // adopts h
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  explicit operator bool() const { return Traits::Valid(h_); }
  Native Get() const { return h_; }
  [[nodiscard]] Native Release() { return std::exchange(h_, Traits::Invalid()); }
  void Reset(Native h = Traits::Invalid()) {
    Native old = std::exchange(h_, h);
    if (Traits::Valid(old)) Traits::Close(old);
  }

 private:
  Native h_ = Traits::Invalid();
};

}  // namespace tarn
