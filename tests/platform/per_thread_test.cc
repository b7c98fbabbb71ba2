// Objects kept per thread: one per thread and use, destroyed once when the thread ends, with their
// memory still intact then (a thread_local object's is not in the Windows build).
#include "platform/per_thread.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::platform {
namespace {

// A Tracked's size and a pointer: what a runtime allocates for a thread's copy of one.
using Scribble = std::array<uint64_t, 13>;

// Records its own destruction, and whether its memory still held what it was made with then. Its
// destructor then takes and fills memory of its own size, as other work at the thread's end (or
// another thread) may: memory already handed back would be written over.
struct Tracked {
  static constexpr uint64_t kFill = 0x5a5a5a5a5a5a5a5aull;
  std::array<uint64_t, 8> fill;
  std::string text = std::string(200, 't');
  Tracked() { fill.fill(kFill); }
  ~Tracked() {
    bool intact = text == std::string(200, 't');
    for (uint64_t v : fill) intact = intact && v == kFill;
    std::lock_guard lock(mu);
    ended.push_back(intact);
    for (int i = 0; i < 4; ++i) {
      scribbles.push_back(std::make_unique<Scribble>());
      scribbles.back()->fill(~kFill);
    }
  }
  static inline std::mutex mu;
  static inline std::vector<bool> ended;  // one entry per destroyed object: intact or not
  static inline std::vector<std::unique_ptr<Scribble>> scribbles;
};
static_assert(sizeof(Scribble) == sizeof(Tracked) + sizeof(void*));

struct OtherUse;

TEST(PerThread, EachThreadGetsItsOwnObjectDestroyedIntactWhenItEnds) {
  {
    std::lock_guard lock(Tracked::mu);
    Tracked::ended.clear();
    Tracked::scribbles.clear();
  }
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([] {
      Tracked& mine = PerThread<Tracked>();
      EXPECT_EQ(&PerThread<Tracked>(), &mine);              // the same object on every use
      EXPECT_NE((&PerThread<Tracked, OtherUse>()), &mine);  // another use keeps its own
    });
    // One at a time: a thread that ended leaves its memory to the next, as under load.
    threads.back().join();
  }
  std::lock_guard lock(Tracked::mu);
  // Both uses of every thread, each destroyed once and intact.
  EXPECT_EQ(Tracked::ended, std::vector<bool>(2 * kThreads, true));
}

TEST(PerThread, ThreadsUsingItAtOnceKeepApartObjects) {
  constexpr int kThreads = 8;
  std::vector<uint64_t> sums(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &sums] {
      for (int n = 0; n < 10000; ++n) PerThread<uint64_t, OtherUse>() += static_cast<uint64_t>(i);
      sums[i] = PerThread<uint64_t, OtherUse>();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(sums[i], 10000u * static_cast<uint64_t>(i)) << i;
}

}  // namespace
}  // namespace tarn::platform
