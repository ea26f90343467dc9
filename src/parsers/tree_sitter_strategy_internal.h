#pragma once
// The test seams of parsers/tree_sitter_strategy.h: functions that its source
// file defines for its own use, declared here for the tests and benchmarks
// that check them.
#include <cstdint>

#include "parsers/tree_sitter_strategy.h"
#include "resource/run_state.h"

namespace quorvel {

size_t parse_memory_budget(size_t text_bytes);
// What a parse of a text of `text_bytes` reserves of the address room before
// it starts: its memory budget as the C library may take it.
size_t parse_memory_reservation(size_t text_bytes);
// How many times a parse began in this process (each try of
// `try_parse_with_cached_parser` that got a parser's thread): a parse never
// begins again for room, so this counts the parses asked for.
uint64_t parse_starts() noexcept;
// The steps of work a parse of a text of `text_bytes` may take.
uint64_t parse_work_budget(size_t text_bytes);
// What all parses together may hold now.
size_t shared_parse_memory_limit();
// Bytes of address space the C library keeps mapped for its own reuse: its
// free chunks, and the part of its thread heaps' reservations not in use (a
// thread arena reserves each heap whole, then grows and shrinks within it).
// 0 where that cannot be known. It walks the C library's free lists: a
// fraction of a millisecond.
size_t malloc_reusable_bytes();
// The bound of the parses in flight: kParsesInFlightLimit, or the limit of
// the `ParsesInFlightLimitOverride` made last and still alive.
size_t parses_in_flight_limit();

// While alive, the parses in flight share `limit` bytes instead of
// kParsesInFlightLimit, so that a test shows the bound at a small scale.
class ParsesInFlightLimitOverride {
 public:
  explicit ParsesInFlightLimitOverride(size_t limit);
  ~ParsesInFlightLimitOverride();
  ParsesInFlightLimitOverride(const ParsesInFlightLimitOverride&) = delete;
  ParsesInFlightLimitOverride& operator=(const ParsesInFlightLimitOverride&) = delete;

 private:
  size_t saved_;
};

// The stop check of one parse, asked on the parsing thread by the parse's
// progress callback (every 100 parser operations) and by the guarded
// scanners (every 64 scanner calls and lexer steps, and at each column they
// measure): each ask adds its steps to the parse's work, and the parse stops
// at the ask that takes it past `work_limit` steps, or once `run` (none: no
// run) is cancelled, expired or past its deadline. The run is looked at on
// every ask for its cancellation, and on every few asks, with the clock, for
// its deadline.
class ParseStopCheck {
 public:
  ParseStopCheck(uint64_t work_limit, RunPtr run);
  // The progress callback's ask: kParserAskSteps steps.
  bool should_stop() const { return ask(kParserAskSteps); }
  // A guarded scanner's ask: one step.
  bool scanner_should_stop() const { return ask(1); }
  // Whether the run stops the parse, counting no step: asked while the
  // parse waits for memory, which is no work of its text.
  bool run_stops_parse() const;
  // Whether the run, not the work budget, stopped the parse.
  bool stopped_by_run() const { return stopped_by_run_; }
  // Whether the work budget stopped the parse.
  bool out_of_work() const { return work_done_ > work_limit_; }
  // The steps counted so far.
  uint64_t work_done() const { return work_done_; }

 private:
  bool ask(uint64_t steps) const;
  bool run_stops() const;

  uint64_t work_limit_;
  RunPtr run_;
  mutable uint64_t work_done_ = 0;
  // Asks made so far: the first reads the clock, then every
  // kStopPeriods.parse_asks-th.
  mutable uint64_t asks_ = 0;
  mutable bool stopped_by_run_ = false;
};

// Clean, or Errors with the first (at most three) distinct lines on which an
// ERROR or MISSING node starts.
ParseOutcome syntax_error_rows(const TSTree* tree);

// Records the outcome of parsing `content` in the process-wide outcome cache.
void store_parse_outcome(std::string_view content, ParseOutcome outcome);

}  // namespace quorvel
