#include "util/thread_owned.h"

#include <pthread.h>

namespace quorvel::thread_owned_detail {
namespace {

// The values the calling thread owns, the latest first.
thread_local Owned* t_owned = nullptr;

// The key's destructor, run by the C library as a thread ends. A value whose
// destructor makes another (a cache that reads one as it goes) is destroyed
// in the same walk.
void destroy_owned(void*) {
  while (Owned* owned = t_owned) {
    t_owned = owned->next;
    delete owned;
  }
}

// The one destructor key, made on first use; null when the C library has no
// key left.
const pthread_key_t* owned_key() {
  static pthread_key_t key;
  static const bool made = pthread_key_create(&key, destroy_owned) == 0;
  return made ? &key : nullptr;
}

}  // namespace

void own_until_thread_end(Owned* owned) {
  if (t_owned == nullptr) {
    // Any value but null makes the C library run the destructor.
    const pthread_key_t* key = owned_key();
    if (key == nullptr || pthread_setspecific(*key, owned) != 0) throw std::bad_alloc();
  }
  owned->next = t_owned;
  t_owned = owned;
}

}  // namespace quorvel::thread_owned_detail
