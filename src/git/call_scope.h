#pragma once
// The bound of one call from the host into the repository layer. Every git
// child that the call starts sees the caller's cancel token (the one its
// thread holds) and one deadline for the whole call, not a fresh timeout per
// child; and the thread's child-process timeout is put back when the call
// ends, so that a call's timeout never leaks into the next call.
#include <cstdint>
#include <memory>
#include <optional>

#include "resource/run_state.h"

namespace quorvel {

class GitCallScope {
 public:
  // With a timeout: the thread's child-process timeout becomes that many
  // seconds for the call, and the whole call must end within it. Without
  // one: the thread's current timeout bounds the whole call.
  explicit GitCallScope(std::optional<uint64_t> timeout_secs);
  ~GitCallScope();
  GitCallScope(const GitCallScope&) = delete;
  GitCallScope& operator=(const GitCallScope&) = delete;

 private:
  uint64_t previous_timeout_;
  std::unique_ptr<CurrentRunGuard> run_;
};

}  // namespace quorvel
