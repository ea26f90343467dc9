#pragma once
// The stack of one call's engine work. A host thread may have as little as
// 32 KiB of stack (Python's threading.stack_size allows it), far less than
// the parses, scanners and walkers of one call take; such a call runs its
// whole work on a thread made for it, once, rather than letting each parse
// make its own.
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
// The stack of a thread made for a call.
inline constexpr size_t kCallThreadStackBytes = 2 * kCallStackBytes;

// Runs `work` on the calling thread when kCallStackBytes of its stack are
// free, otherwise on a new thread with kCallThreadStackBytes of stack, and
// waits for it. That thread takes the caller's slots (current run,
// child-process timeout, source-store override, cancel token), and the
// caller takes back the child-process timeout that the work left; an
// exception of `work` is rethrown here. Throws std::bad_alloc, without
// running `work`, when no such thread can be made. `work` must not touch a
// Python object.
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
