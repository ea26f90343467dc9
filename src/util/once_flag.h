#pragma once
// Work done once per flag, by the first thread that asks, while the others
// wait for it; work that throws leaves the flag unset for the next ask. As
// std::call_once, without its thread-locals in the C++ runtime, which the
// C library would allocate on each thread's first use (see thread_owned.h).
#include <atomic>
#include <mutex>
#include <utility>

namespace quorvel {

class OnceFlag {
 public:
  template <class F>
  void call(F&& work) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_.load(std::memory_order_relaxed)) return;
    std::forward<F>(work)();
    done_.store(true, std::memory_order_release);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> done_{false};
};

}  // namespace quorvel
