#pragma once
// The host's cancel token: a shared flag that only ever goes from false to
// true, and the per-thread slot that CancelToken.scope fills.
#include <atomic>
#include <cstdint>
#include <memory>

namespace quorvel {

struct CancelFlag {
  std::atomic<bool> cancelled{false};
  // For tests: above 0, the asks of the runs holding the flag left until it
  // cancels itself, as a cancel from another thread landing at that ask
  // would (each RunState::poll or run_stop_requested is one ask). A build of
  // several runs under one token is stopped so at each of its asks in turn.
  std::atomic<uint64_t> test_asks_left{0};
  void cancel() { cancelled.store(true, std::memory_order_relaxed); }
  bool is_cancelled() const { return cancelled.load(std::memory_order_relaxed); }
  void count_test_ask() {
    if (test_asks_left.load(std::memory_order_relaxed) != 0) [[unlikely]]
      count_armed_ask();
  }

 private:
  void count_armed_ask();
};
using CancelFlagPtr = std::shared_ptr<CancelFlag>;

// The calling thread's current token, or null.
CancelFlagPtr current_cancel_token();

// Installs a token in the thread's slot; the destructor restores the previous
// content on every way out (return or exception). The scope holds the token:
// the slot only points at it, so that the thread owns nothing to destroy.
class CancelTokenScope {
 public:
  explicit CancelTokenScope(CancelFlagPtr flag);
  ~CancelTokenScope();
  CancelTokenScope(const CancelTokenScope&) = delete;
  CancelTokenScope& operator=(const CancelTokenScope&) = delete;

 private:
  CancelFlagPtr flag_;
  const CancelFlagPtr* previous_;
};

}  // namespace quorvel
