#pragma once
// A caller's stop question, asked every so many steps of a long loop.
#include <cstdint>
#include <functional>
#include <utility>

namespace quorvel {

// How many steps a loop makes between two asks of its stop, by what one
// step costs: every loop takes its period from this table (or from a
// constant named after one of its rows), so that the periods stay few and
// in one place.
struct StopPeriods {
  uint64_t cheap_lines = 65536;  // a line looked at for a byte or two
  uint64_t items = 4096;         // an entry, path, node, token or hunk: a few loads
  uint64_t scans = 1024;         // a line or a file scanned, a related-files step
  uint64_t fragments = 256;      // a fragment, a changed file or a diff section
  uint64_t blocks = 128;         // a block of items
  uint64_t tries = 64;           // an expression tried on a text, a scanner call
  uint64_t heavy = 16;           // a transcript entry, an untracked file read
  uint64_t parse_asks = 8;       // a parse's ask of its stop: the run (a clock read) is looked at every 8th
};
inline constexpr StopPeriods kStopPeriods{};

// Whether `step` is one at which a loop asks its stop: every `period`-th. A
// period of 0 (or 1) asks at every step; no period is ever divided by.
constexpr bool step_due(uint64_t step, uint64_t period) { return period <= 1 || step % period == 0; }

// Asks `stopped` (when given) on every `every`-th step through
// `should_stop`, or at once through `should_stop_now`; once it has said
// stop, says so without asking again. It keeps its
// own copy of the question, so that a temporary may be given.
class StopPoll {
 public:
  StopPoll(std::function<bool()> stopped, uint64_t every) : stopped_(std::move(stopped)), every_(every) {}
  bool should_stop() {
    if (!stop_ && stopped_ && step_due(++steps_, every_)) stop_ = stopped_();
    return stop_;
  }
  bool should_stop_now() {
    if (!stop_ && stopped_) stop_ = stopped_();
    return stop_;
  }
  // The question itself, for a parallel pass to ask from its threads.
  const std::function<bool()>& question() const { return stopped_; }

 private:
  std::function<bool()> stopped_;
  uint64_t every_;
  uint64_t steps_ = 0;
  bool stop_ = false;
};

}  // namespace quorvel
