#include "git/call_scope.h"

#include "resource/limits.h"

namespace quorvel {

GitCallScope::GitCallScope(std::optional<uint64_t> timeout_secs) : previous_timeout_(thread_child_timeout_secs()) {
  if (timeout_secs) set_thread_child_timeout_secs(*timeout_secs);
  // A run without limits of its own: it carries the thread's cancel token
  // and the child deadline of the call to every wait.
  run_ = std::make_unique<CurrentRunGuard>(
      RunState::create(ResourceLimits::unlimited(), thread_child_timeout_secs()));
}

GitCallScope::~GitCallScope() {
  run_.reset();
  set_thread_child_timeout_secs(previous_timeout_);
}

}  // namespace quorvel
