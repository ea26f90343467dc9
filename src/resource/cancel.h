#pragma once
// The host's cancel token: a shared flag that only ever goes from false to
// true, and the per-thread slot that CancelToken.scope fills.
#include <atomic>
#include <memory>

namespace quorvel {

struct CancelFlag {
  std::atomic<bool> cancelled{false};
  void cancel() { cancelled.store(true, std::memory_order_relaxed); }
  bool is_cancelled() const { return cancelled.load(std::memory_order_relaxed); }
};
using CancelFlagPtr = std::shared_ptr<CancelFlag>;

// The calling thread's current token, or null.
CancelFlagPtr current_cancel_token();

// Installs a token in the thread's slot; the destructor restores the previous
// content on every way out (return or exception).
class CancelTokenScope {
 public:
  explicit CancelTokenScope(CancelFlagPtr flag);
  ~CancelTokenScope();
  CancelTokenScope(const CancelTokenScope&) = delete;
  CancelTokenScope& operator=(const CancelTokenScope&) = delete;

 private:
  CancelFlagPtr previous_;
};

}  // namespace quorvel
