#pragma once
// The stop of one related-files operation. Discovery hands every builder all
// changed and candidate paths of the change (a million of each on a large
// commit) and looks at the run only between builders, so a builder's loops
// over them count their steps here; the run itself is looked at every
// kPeriod steps. A run that stops meanwhile relates nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "resource/run_state.h"
#include "util/stoppable_sort.h"
#include "util/stop_poll.h"

namespace quorvel {

class RelatedFilesStop {
 public:
  static constexpr uint64_t kPeriod = kStopPeriods.scans;

  // The thread's current run (none: never stops).
  RelatedFilesStop() : run_(current_run()) {}
  explicit RelatedFilesStop(RunPtr run) : run_(std::move(run)) {}
  RelatedFilesStop(const RelatedFilesStop&) = delete;
  RelatedFilesStop& operator=(const RelatedFilesStop&) = delete;

  // Whether the run has stopped, counting `n` steps (one by default; a piece
  // of a sort: sort_unless_stopped tells it how many items each piece or
  // merge covers); true for good once it said so.
  bool should_stop(uint64_t n = 1) {
    if (stopped_) return true;
    if (!run_) return false;
    steps_ += n;
    if (steps_ < kPeriod) return false;
    steps_ = 0;
    return stopped_ = run_stop_requested(*run_);
  }
  // Whether a step already said stop.
  bool stopped() const { return stopped_; }

 private:
  RunPtr run_;
  uint64_t steps_ = 0;
  bool stopped_ = false;
};

}  // namespace quorvel
