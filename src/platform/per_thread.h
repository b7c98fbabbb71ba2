// Objects a thread keeps for its whole life (a compressor, a digest context, a cache) and that are
// destroyed when it ends.
//
// A `thread_local` object with a destructor is not safe in the Windows build: the MinGW runtime
// frees a thread's thread_local storage before it runs their destructors, which then work on freed
// memory (a heap fault at thread exit, seen under load). PerThread keeps the object on the heap and
// its address in an OS slot of the thread, so its destructor runs on intact memory. Plain
// thread_local stays fine for values without a destructor.
//
// An object reached again after the thread's exit destroyed it (from the destructor of another
// per-thread object, which may run later) is made anew; Windows never destroys that one. Such
// users keep a plain thread_local mark that the destructor sets (see the documents' member cache).
#pragma once

namespace tarn::platform {

namespace detail {
// A slot every thread has, made once and never freed: `destroy` receives a thread's value when the
// thread ends. Null when the OS has no slot left.
struct ThreadSlot;
ThreadSlot* NewThreadSlot(void (*destroy)(void*));
void* ThreadSlotValue(ThreadSlot* slot);
void SetThreadSlotValue(ThreadSlot* slot, void* value);
}  // namespace detail

// The calling thread's T, made on its first use in the thread and destroyed when the thread ends.
// `Tag` tells apart objects of one type kept for different uses.
template <typename T, typename Tag = T>
T& PerThread() {
  static detail::ThreadSlot* const slot =
      detail::NewThreadSlot([](void* p) { delete static_cast<T*>(p); });
  if (slot == nullptr) {
    // No OS slot: the object stays until the process ends.
    thread_local T* leaked = new T();
    return *leaked;
  }
  if (void* p = detail::ThreadSlotValue(slot)) return *static_cast<T*>(p);
  T* made = new T();
  detail::SetThreadSlotValue(slot, made);
  return *made;
}

}  // namespace tarn::platform
