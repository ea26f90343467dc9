#pragma once
// The fill pass of the interval selection: a lazy greedy over marginal
// utility per token. Candidates wait in a priority queue keyed by density; a
// key is recomputed only when its entry reaches the top after the selection
// changed. A first pass holds each file to a per-file budget and defers the
// overflow; a second pass takes the deferred entries without it.
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "interval/utility.h"
#include "scoring/scored_state.h"
#include "types/arena_texts.h"

namespace quorvel {

// A candidate of the fill pass with its score (0.0 when the run has none)
// and, when known, its related needs (RelatedNeedsTable).
struct FillCandidate {
  const Fragment* fragment;
  double score;
  const RelatedNeeds* related = nullptr;
};

struct FillOutcome {
  uint64_t steps = 0;
  double best_density = 0.0;
  bool queue_has_entries = false;
};

// Extends the state in place. Polls the thread's current run; a fragment is
// never taken twice.
FillOutcome fill_pass(std::span<const FillCandidate> fill_pool, SelectionState& state, const NeedList& needs,
                      double tau, uint32_t budget, const ArenaTextSet* admitted_paths);

// The candidates' paths ranked by their text (equal texts, equal ranks), so
// that orders by path compare integers.
class PathRanks {
 public:
  explicit PathRanks(std::span<const FillCandidate* const> candidates);
  uint32_t of(const Fragment& f) const;

 private:
  // The ranks live in an arena of their own, never destroyed: a selection
  // stopped on a huge change frees a few large blocks, not a node per file.
  std::unique_ptr<Arena> arena_;
  std::pmr::unordered_map<const Text*, uint32_t>* ranks_;
  mutable const Text* last_ = nullptr;
  mutable uint32_t last_rank_ = 0;
};

// (path rank << 32 | start line) -> the largest token count of a
// non-signature candidate starting there (-1: none), kept for the lines of
// the signature candidates. Made with arena_table in an arena of the
// caller's.
using FullTokensAtLine = std::pmr::unordered_map<uint64_t, int64_t>;

}  // namespace quorvel
