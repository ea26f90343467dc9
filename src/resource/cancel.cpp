#include "resource/cancel.h"

namespace quorvel {

namespace {
// The token of the innermost scope on this thread, held by that scope.
thread_local const CancelFlagPtr* t_cancel_token = nullptr;
}  // namespace

CancelFlagPtr current_cancel_token() { return t_cancel_token ? *t_cancel_token : nullptr; }

void CancelFlag::count_armed_ask() {
  uint64_t left = test_asks_left.load(std::memory_order_relaxed);
  while (left > 0 && !test_asks_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  if (left == 1) cancel();
}

CancelTokenScope::CancelTokenScope(CancelFlagPtr flag) : flag_(std::move(flag)), previous_(t_cancel_token) {
  t_cancel_token = &flag_;
}

CancelTokenScope::~CancelTokenScope() { t_cancel_token = previous_; }

}  // namespace quorvel
