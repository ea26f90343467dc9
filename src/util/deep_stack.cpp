#include "util/deep_stack.h"

#include <pthread.h>

#include <cstdint>
#include <exception>
#include <limits>

#include "util/thread_runtime.h"

namespace quorvel {
namespace {

// A thread's stack does not end exactly where its attributes say (the guard
// page, the thread's own bookkeeping): the free stack counts from this far
// above its low end.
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

struct Job {
  const std::function<void()>* work;
  std::exception_ptr error;
  bool ran = false;
};

void* run_job(void* arg) {
  Job* job = static_cast<Job*>(arg);
  // A thread without the runtime's state for an exception may not run work
  // that can throw: the caller hears that no thread could be made.
  if (!thread_runtime_ready()) return nullptr;
  job->ran = true;
  try {
    (*job->work)();
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

size_t free_stack_bytes() {
  const uintptr_t low = stack_low_end();
  if (low == 0) return std::numeric_limits<size_t>::max();
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return here > low ? here - low : 0;
}

bool run_on_new_stack(size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  Job job{&work, nullptr};
  pthread_t thread;
  const bool made = pthread_attr_setstacksize(&attr, bytes) == 0 &&
                    pthread_create(&thread, &attr, run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return false;
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
  return job.ran;
}

}  // namespace quorvel
