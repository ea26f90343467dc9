#pragma once
// The stack of one call's engine work. A host thread may have as little as
// 32 KiB of stack (Python's threading.stack_size allows it), far less than
// the parses, scanners and walkers of one call take; such a call runs its
// whole work on a stack mapped for it, once, on the same thread, rather than
// letting each parse map its own. No thread is made for a call: a thread
// would bring a heap of its own (some 64 MiB of address space from the C
// library), and the call would have to hand its thread's state over.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "parsers/scan_guard.h"

namespace quorvel::py {

// Free stack one call's work needs on its thread: a parse's own need and the
// engine's frames above it, with room to spare (the deepest call of the
// tests, a parse at its scanners' bound included, took about 280 KiB).
inline constexpr size_t kCallStackBytes = 2 * kParseStackBytes;
// The stack mapped for a call from a thread with less free stack.
inline constexpr size_t kCallMappedStackBytes = 2 * kCallStackBytes;

// Runs `work` on the calling thread: on its own stack when kCallStackBytes of
// it are free, otherwise on a stack of kCallMappedStackBytes mapped for it
// (see deep_stack.h); an exception of `work` is rethrown here. Throws
// std::bad_alloc, without running `work`, when no such stack can be mapped.
// `work` must not touch a Python object.
void run_on_call_stack(const std::function<void()>& work);

// run_on_call_stack for work with a result. Neither the work nor its result
// takes room in the caller's frame, which stays small on a small stack.
template <class F>
std::invoke_result_t<F&> on_call_stack(F&& work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    run_on_call_stack(std::ref(work));
  } else {
    // On the heap: a large result would take the caller's frame twice.
    auto result = std::make_unique<std::optional<R>>();
    run_on_call_stack([&] { result->emplace(work()); });
    return std::move(**result);
  }
}

}  // namespace quorvel::py
