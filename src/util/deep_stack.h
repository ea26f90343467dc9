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

// Runs `work` on the calling thread on a stack of `bytes` that is mapped for
// it (below a guard page) and unmapped when `work` returns; an exception
// `work` throws there is rethrown here, on the thread's own stack. The work
// keeps the thread, its thread-locals and its heap: no thread is made for
// it. False, without running `work`, when the stack could not be mapped (or
// the thread's runtime state made, see thread_runtime.h).
bool run_on_mapped_stack(size_t bytes, const std::function<void()>& work);

// Runs `work` with at least `bytes` of free stack: on the calling thread's
// stack when it has that much left, otherwise on a mapped stack of twice
// that. False, without running `work`, when that stack could not be mapped.
template <class Work>
bool run_with_free_stack(size_t bytes, Work&& work) {
  if (free_stack_bytes() >= bytes) {
    std::forward<Work>(work)();
    return true;
  }
  return run_on_mapped_stack(2 * bytes, std::function<void()>(std::ref(work)));
}

}  // namespace quorvel
