#pragma once
// Work that needs a known amount of free stack, whatever thread asks for it:
// the host may call from a thread with a small stack.
#include <cstddef>
#include <functional>
#include <utility>

namespace quorvel {

// Bytes left on the calling thread's stack below the caller's frame; the
// most a size_t holds when the stack's extent cannot be read.
size_t free_stack_bytes();

// Runs `work` on a new thread with a stack of `bytes` and waits for it; an
// exception `work` throws there is rethrown here. False, without running
// `work`, when no such thread could be made (nor its runtime state, see
// thread_runtime.h).
bool run_on_new_stack(size_t bytes, const std::function<void()>& work);

// Runs `work` with at least `bytes` of free stack: on the calling thread when
// its stack has that much left, otherwise on a new thread with a stack of
// twice that. False, without running `work`, when that thread could not be
// made.
template <class Work>
bool run_with_free_stack(size_t bytes, Work&& work) {
  if (free_stack_bytes() >= bytes) {
    std::forward<Work>(work)();
    return true;
  }
  return run_on_new_stack(2 * bytes, std::function<void()>(std::ref(work)));
}

}  // namespace quorvel
