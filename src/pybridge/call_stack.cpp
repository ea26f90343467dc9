#include "pybridge/call_stack.h"

#include <new>

#include "util/deep_stack.h"
#include "util/thread_runtime.h"

namespace quorvel::py {

void run_on_call_stack(const std::function<void()>& work) {
  const auto run = [&] {
    ready_workers_of_this_arena();
    work();
  };
  if (free_stack_bytes() >= kCallStackBytes) {
    run();
    return;
  }
  // The stack is what could not be mapped.
  if (!run_on_mapped_stack(kCallMappedStackBytes, run)) throw std::bad_alloc();
}

}  // namespace quorvel::py
