#include "util/deep_stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <limits>

#include "util/thread_runtime.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define QUORVEL_STACK_SWITCH_NOTES 1
#else
#define QUORVEL_STACK_SWITCH_NOTES 0
#endif

namespace quorvel {
namespace {

// A thread's stack does not end exactly where its attributes say (the guard
// page, the thread's own bookkeeping), and a signal handler runs on whatever
// stack the thread is on: the free stack counts from this far above the low
// end of either stack.
constexpr size_t kStackEndMargin = size_t{64} << 10;

// The low end of the calling thread's usable stack, read once per thread;
// 0 when unknown.
uintptr_t stack_low_end() {
  thread_local uintptr_t low = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    void* address = nullptr;
    size_t size = 0;
    const bool read = pthread_attr_getstack(&attr, &address, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!read || address == nullptr) return uintptr_t{0};
    return reinterpret_cast<uintptr_t>(address) + kStackEndMargin;
  }();
  return low;
}

// The usable low end of the mapped stack the thread runs on; 0 while it runs
// on its own.
thread_local uintptr_t t_mapped_low = 0;

// One switch onto a mapped stack and back.
struct StackSwitch {
  const std::function<void()>* work;
  std::exception_ptr error;
  ucontext_t caller;
  ucontext_t callee;
  // The address sanitizer's view of the two stacks.
  void* caller_fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
};

// The switch the thread is entering; read once at the entry.
thread_local StackSwitch* t_entering = nullptr;

// The mapped stack's first frame. Nothing may leave it by an exception: there
// is no frame below it to unwind to, so whatever `work` throws is kept and
// rethrown once the thread is back on its own stack. Returning resumes the
// caller (`uc_link`).
void run_switched() {
  StackSwitch* step = t_entering;
#if QUORVEL_STACK_SWITCH_NOTES
  __sanitizer_finish_switch_fiber(nullptr, &step->caller_bottom, &step->caller_size);
#endif
  try {
    (*step->work)();
  } catch (...) {
    step->error = std::current_exception();
  }
#if QUORVEL_STACK_SWITCH_NOTES
  // This stack is done with: the sanitizer forgets it.
  __sanitizer_start_switch_fiber(nullptr, step->caller_bottom, step->caller_size);
#endif
}

// A stack mapped for one switch: `bytes` usable above one guard page.
class MappedStack {
 public:
  explicit MappedStack(size_t bytes) {
    const long page_size = sysconf(_SC_PAGESIZE);
    page_ = page_size > 0 ? static_cast<size_t>(page_size) : size_t{4096};
    usable_ = (bytes + page_ - 1) / page_ * page_;
    void* base = mmap(nullptr, usable_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char*>(base);
    if (mprotect(base_, page_, PROT_NONE) != 0) {
      munmap(base_, usable_ + page_);
      base_ = nullptr;
    }
  }
  ~MappedStack() {
    if (base_ != nullptr) munmap(base_, usable_ + page_);
  }
  MappedStack(const MappedStack&) = delete;
  MappedStack& operator=(const MappedStack&) = delete;

  bool mapped() const { return base_ != nullptr; }
  char* low() const { return base_ + page_; }
  size_t usable() const { return usable_; }

 private:
  char* base_ = nullptr;
  size_t page_ = 0;
  size_t usable_ = 0;
};

}  // namespace

size_t free_stack_bytes() {
  const uintptr_t low = t_mapped_low != 0 ? t_mapped_low : stack_low_end();
  if (low == 0) return std::numeric_limits<size_t>::max();
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here > low ? here - low : 0;
}

bool run_on_mapped_stack(size_t bytes, const std::function<void()>& work) {
  // Work that may throw needs the runtime's state for it, made here where
  // its absence is an answer.
  if (!thread_runtime_ready()) return false;
  const MappedStack stack(bytes + kStackEndMargin);
  if (!stack.mapped()) return false;
  StackSwitch step{&work};
  if (getcontext(&step.callee) != 0) return false;
  step.callee.uc_stack.ss_sp = stack.low();
  step.callee.uc_stack.ss_size = stack.usable();
  step.callee.uc_link = &step.caller;
  makecontext(&step.callee, run_switched, 0);
  // Work on the mapped stack may map one of its own (a parse below a call):
  // each switch puts back what it found.
  const uintptr_t outer_low = t_mapped_low;
  StackSwitch* const outer_entering = t_entering;
  t_mapped_low = reinterpret_cast<uintptr_t>(stack.low()) + kStackEndMargin;
  t_entering = &step;
#if QUORVEL_STACK_SWITCH_NOTES
  __sanitizer_start_switch_fiber(&step.caller_fake_stack, stack.low(), stack.usable());
#endif
  const int switched = swapcontext(&step.caller, &step.callee);
#if QUORVEL_STACK_SWITCH_NOTES
  __sanitizer_finish_switch_fiber(step.caller_fake_stack, nullptr, nullptr);
#endif
  t_mapped_low = outer_low;
  t_entering = outer_entering;
  if (switched != 0) return false;
  if (step.error) std::rethrow_exception(step.error);
  return true;
}

}  // namespace quorvel
