#include "pybridge/call_stack.h"

#include <exception>
#include <new>

#include "resource/cancel.h"
#include "resource/run_state.h"
#include "util/deep_stack.h"
#include "util/thread_runtime.h"

namespace quorvel::py {

void run_on_call_stack(const std::function<void()>& work) {
  if (free_stack_bytes() >= kCallStackBytes) {
    ready_workers_of_this_arena();
    work();
    return;
  }
  const ThreadRunContext caller = ThreadRunContext::capture();
  const CancelFlagPtr token = current_cancel_token();
  uint64_t child_timeout = caller.child_timeout_secs;
  std::exception_ptr error;
  const bool ran = run_on_new_stack(kCallThreadStackBytes, [&] {
    ThreadRunContextGuard slots(caller);
    CancelTokenScope cancel(token);
    try {
      ready_workers_of_this_arena();
      work();
    } catch (...) {
      error = std::current_exception();
    }
    // A call sets the timeout of the calls after it on the same thread.
    child_timeout = thread_child_timeout_secs();
  });
  // The thread's stack and its thread-locals are what could not be mapped.
  if (!ran) throw std::bad_alloc();
  set_thread_child_timeout_secs(child_timeout);
  if (error) std::rethrow_exception(error);
}

}  // namespace quorvel::py
