#include "resource/cancel.h"

namespace quorvel {

namespace {
thread_local CancelFlagPtr t_cancel_token;
}  // namespace

CancelFlagPtr current_cancel_token() { return t_cancel_token; }

CancelTokenScope::CancelTokenScope(CancelFlagPtr flag) : previous_(std::move(t_cancel_token)) {
  t_cancel_token = std::move(flag);
}

CancelTokenScope::~CancelTokenScope() { t_cancel_token = std::move(previous_); }

}  // namespace quorvel
