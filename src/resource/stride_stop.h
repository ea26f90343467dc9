#pragma once
// A run's stop as parallel loops see it, cheap enough to ask on every step.
#include <atomic>
#include <cstddef>

#include "resource/run_state.h"
#include "util/stop_poll.h"

namespace quorvel {

// The run (when there is one) is polled at the start, then by each thread
// once its steps since its last poll reach kPollStride (a loop over blocks
// counts a block's items); once one poll says stop, every later look says
// so at once.
class StrideStop {
 public:
  // A look costs a few loads: nothing next to the steps between two.
  static constexpr size_t kPollStride = kStopPeriods.items;

  explicit StrideStop(RunState* run) : run_(run), stopped_(run && run_stop_requested(*run)) {}
  // Whether the run should stop, counting `steps` more steps of this thread.
  bool should_stop(size_t steps = 1) {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    thread_local size_t since_poll = 0;
    since_poll += steps;
    if (!run_ || since_poll < kPollStride) return false;
    since_poll = 0;
    if (!run_stop_requested(*run_)) return false;
    stopped_.store(true, std::memory_order_relaxed);
    return true;
  }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  RunState* run_;
  std::atomic<bool> stopped_{false};
};

}  // namespace quorvel
