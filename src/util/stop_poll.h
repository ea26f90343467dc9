#pragma once
// A caller's stop question, asked every so many steps of a long loop.
#include <cstdint>
#include <functional>

namespace quorvel {

// Asks `stopped` (when given) on every `every`-th step, or at once through
// `now`; once it has said stop, says so without asking again.
class StopPoll {
 public:
  StopPoll(const std::function<bool()>& stopped, uint64_t every) : stopped_(stopped), every_(every) {}
  bool operator()() {
    if (!stop_ && stopped_ && ++steps_ % every_ == 0) stop_ = stopped_();
    return stop_;
  }
  bool now() {
    if (!stop_ && stopped_) stop_ = stopped_();
    return stop_;
  }
  // The question itself, for a parallel pass to ask from its threads.
  const std::function<bool()>& question() const { return stopped_; }

 private:
  const std::function<bool()>& stopped_;
  uint64_t every_;
  uint64_t steps_ = 0;
  bool stop_ = false;
};

}  // namespace quorvel
