#include "resource/cancel.h"

namespace quorvel {

namespace {
thread_local CancelFlagPtr t_cancel_token;
}  // namespace

CancelFlagPtr current_cancel_token() { return t_cancel_token; }

void CancelFlag::count_armed_ask() {
  uint64_t left = test_asks_left.load(std::memory_order_relaxed);
  while (left > 0 && !test_asks_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  if (left == 1) cancel();
}

CancelTokenScope::CancelTokenScope(CancelFlagPtr flag) : previous_(std::move(t_cancel_token)) {
  t_cancel_token = std::move(flag);
}

CancelTokenScope::~CancelTokenScope() { t_cancel_token = std::move(previous_); }

}  // namespace quorvel
