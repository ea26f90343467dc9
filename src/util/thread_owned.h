#pragma once
// Per-thread state of the engine without lazily allocated thread-local
// storage. The module's thread-locals sit in the static TLS block that the C
// library sets up with each thread, so reading one never allocates. What
// cannot be trivially destructible (a cache, a buffer) is made on first use
// and owned by the thread through one destructor key of the C library: its
// registration fails as an error, never by ending the process, as the
// destructor of a `thread_local` of a class type would (glibc aborts when it
// cannot record one). Every thread-local of the engine is therefore trivially
// destructible:
//
//   Memo& thread_memo() {
//     thread_local Memo* memo = nullptr;
//     return thread_owned(memo);
//   }
#include <memory>
#include <new>

namespace quorvel {

namespace thread_owned_detail {

// A value the thread owns, destroyed when it ends.
struct Owned {
  virtual ~Owned() = default;
  Owned* next = nullptr;
};

// Makes the calling thread destroy `owned` when it ends, before what it
// registered earlier. Throws std::bad_alloc, leaving `owned` to the caller,
// when that cannot be recorded.
void own_until_thread_end(Owned* owned);

template <class T>
struct OwnedValue final : Owned {
  explicit OwnedValue(T*& owner) : slot(&owner) {}
  ~OwnedValue() override { *slot = nullptr; }
  T value{};
  T** slot;
};

}  // namespace thread_owned_detail

// The calling thread's T that `slot` (a `thread_local T*` starting null)
// points at: value-initialized on the thread's first use and destroyed when
// the thread ends, in the reverse order of first uses. Throws std::bad_alloc
// when it cannot be made.
template <class T>
T& thread_owned(T*& slot) {
  if (slot != nullptr) return *slot;
  auto owned = std::make_unique<thread_owned_detail::OwnedValue<T>>(slot);
  thread_owned_detail::own_until_thread_end(owned.get());
  slot = &owned.release()->value;
  return *slot;
}

}  // namespace quorvel
