#pragma once
// The native value of a PyScoredState: a shared, never-changed scored state,
// the number of calls reading it, and the thread whose calls may use it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "pybridge/classes.h"
#include "scoring/scored_state.h"

namespace quorvel::py {

struct ScoredStateValue final : NativeValue {
  explicit ScoredStateValue(std::shared_ptr<const ScoredState> s) : state(std::move(s)) {}
  std::shared_ptr<const ScoredState> state;
  std::atomic<uint64_t> borrows{0};
  const std::thread::id owner = std::this_thread::get_id();
};

// The use of a state from another thread than its creator's.
inline constexpr const char* kScoredStateUsedElsewhere =
    "PyScoredState is bound to the thread that created it and was used on another thread";

}  // namespace quorvel::py
