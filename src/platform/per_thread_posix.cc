/*
 * Keeps one pointer per thread behind a pthread key: the creator hands back null when no key is
 * available, and pthreads passes an exiting thread's non-null value to `destroy`.
 */
#include <pthread.h>

#include "platform/per_thread.h"

namespace tarn::platform::detail {

struct ThreadSlot {
  pthread_key_t key;
};

ThreadSlot* NewThreadSlot(void (*destroy)(void*)) {
  auto* slot = new ThreadSlot;
  if (pthread_key_create(&slot->key, destroy) != 0) {
    delete slot;
    return nullptr;
  }
  return slot;
}

void* ThreadSlotValue(ThreadSlot* slot) { return pthread_getspecific(slot->key); }

void SetThreadSlotValue(ThreadSlot* slot, void* value) { pthread_setspecific(slot->key, value); }

}  // namespace tarn::platform::detail
