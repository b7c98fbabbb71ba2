#include <windows.h>

#include "platform/per_thread.h"

namespace tarn::platform::detail {

// A fiber-local slot: Windows calls its callback with the value of each thread that ends (this
// program runs no fibers, so it is per thread).
struct ThreadSlot {
  DWORD index;
};

ThreadSlot* NewThreadSlot(void (*destroy)(void*)) {
  // One calling convention on x64: the plain function is a valid callback.
  const DWORD index = FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(destroy));
  if (index == FLS_OUT_OF_INDEXES) return nullptr;
  return new ThreadSlot{index};
}

void* ThreadSlotValue(ThreadSlot* slot) { return FlsGetValue(slot->index); }

void SetThreadSlotValue(ThreadSlot* slot, void* value) { FlsSetValue(slot->index, value); }

}  // namespace tarn::platform::detail
