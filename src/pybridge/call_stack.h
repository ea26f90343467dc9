#pragma once
// The stack of one call's engine work. A host thread may have as little as
// 32 KiB of stack (Python's threading.stack_size allows it), far less than
// the parses, scanners and walkers of one call take; such a call runs its
// whole work on a thread made for it, once, rather than letting each parse
// make its own.
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>

#include "parsers/scan_guard.h"

namespace quorvel::py {

// Free stack one call's work needs on its thread: a parse's own need and the
// engine's frames above it, with room to spare.
inline constexpr size_t kCallStackBytes = 2 * kParseStackBytes;
// The stack of a thread made for a call: a main thread's.
inline constexpr size_t kCallThreadStackBytes = size_t{8} << 20;

// Whether the calling thread has less than kCallStackBytes of stack free.
bool needs_call_thread();

// Runs `work` on a new thread with kCallThreadStackBytes of stack and waits
// for it. The thread takes the caller's slots (current run, child-process
// timeout, source-store override, cancel token), and the caller takes back
// the child-process timeout that the work left; an exception of `work` is
// rethrown here. Throws std::runtime_error, without running `work`, when no
// such thread can be made. `work` must not touch a Python object.
void run_on_call_thread(const std::function<void()>& work);

// Runs `work` on the calling thread when it has the stack for it, otherwise
// on a thread made for it; returns what `work` returns.
template <class F>
std::invoke_result_t<F&> on_call_stack(F&& work) {
  using R = std::invoke_result_t<F&>;
  if (!needs_call_thread()) return work();
  if constexpr (std::is_void_v<R>) {
    run_on_call_thread(std::ref(work));
  } else {
    std::optional<R> result;
    run_on_call_thread([&] { result.emplace(work()); });
    return std::move(*result);
  }
}

}  // namespace quorvel::py
