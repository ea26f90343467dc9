#include "pybridge/call_stack.h"

#include <new>

#include "resource/run_state.h"
#include "util/deep_stack.h"
#include "util/thread_runtime.h"

namespace quorvel::py {

namespace {

// The thread's child-process timeout is the call's own: the stages that set
// it for their run leave it set, and the next call on the thread, which may
// take the thread's timeout as its bound, must start from the host's.
class ChildTimeoutKept {
 public:
  ChildTimeoutKept() : saved_(thread_child_timeout_secs()) {}
  ~ChildTimeoutKept() { set_thread_child_timeout_secs(saved_); }
  ChildTimeoutKept(const ChildTimeoutKept&) = delete;
  ChildTimeoutKept& operator=(const ChildTimeoutKept&) = delete;

 private:
  uint64_t saved_;
};

}  // namespace

void run_on_call_stack(const std::function<void()>& work) {
  const ChildTimeoutKept timeout_kept;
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
