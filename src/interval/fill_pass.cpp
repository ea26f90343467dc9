#include "interval/fill_pass.h"

#include <algorithm>
#include <memory_resource>
#include <queue>
#include <string_view>
#include <unordered_set>

#include "interval/core_select.h"
#include "interval/interval_common.h"
#include "resource/run_state.h"
#include "resource/settings.h"
#include "types/arena_texts.h"
#include "util/stoppable_sort.h"

namespace quorvel {

namespace {

struct DensityEntry {
  double key;          // the negated density
  uint32_t path_rank;  // the candidate's position, for ties
  uint32_t start;
  uint32_t end;
  uint32_t epoch;      // the epoch the key was computed in
  uint32_t slot;       // the queued candidate
};

// Priority: smallest key in the total order first, then path, start, end.
struct LaterEntry {
  bool operator()(const DensityEntry& a, const DensityEntry& b) const {
    if (int c = total_order_cmp(a.key, b.key); c != 0) return c > 0;
    if (a.path_rank != b.path_rank) return a.path_rank > b.path_rank;
    if (a.start != b.start) return a.start > b.start;
    return a.end > b.end;
  }
};
using DensityQueue = std::priority_queue<DensityEntry, std::vector<DensityEntry>, LaterEntry>;

constexpr int64_t kNoFullFragment = 1000000000;
constexpr int64_t kNoFullFragmentYet = -1;

uint64_t line_key(uint32_t path_rank, uint32_t start) { return static_cast<uint64_t>(path_rank) << 32 | start; }

// For each queued slot, the slot whose candidate stands for its id: the last
// queued candidate with that id (an open-addressing table on the id hashes).
std::vector<uint32_t> latest_of_each_id(const std::vector<const FillCandidate*>& queued) {
  constexpr uint32_t kEmpty = UINT32_MAX;
  size_t capacity = 16;
  while (capacity < 2 * queued.size()) capacity *= 2;
  std::vector<uint32_t> table(capacity, kEmpty);
  auto same_id = [](const FragmentId& a, const FragmentId& b) {
    return a.hash == b.hash && a.start_line == b.start_line && a.end_line == b.end_line &&
           (a.path == b.path || *a.path == *b.path);
  };
  auto position_of = [&](uint32_t slot) {
    const FragmentId& id = queued[slot]->fragment->id;
    size_t p = static_cast<size_t>(id.hash) & (capacity - 1);
    while (table[p] != kEmpty && !same_id(queued[table[p]]->fragment->id, id)) p = (p + 1) & (capacity - 1);
    return p;
  };
  for (uint32_t i = 0; i < queued.size(); ++i) table[position_of(i)] = i;
  std::vector<uint32_t> latest(queued.size());
  for (uint32_t i = 0; i < queued.size(); ++i) latest[i] = table[position_of(i)];
  return latest;
}

}  // namespace

PathRanks::PathRanks(std::span<const FillCandidate* const> candidates)
    : arena_(std::make_unique<Arena>()),
      ranks_(&arena_table<std::pmr::unordered_map<const Text*, uint32_t>>(*arena_)) {
  std::vector<const Text*> distinct;
  uint64_t step = 0;
  for (const FillCandidate* c : candidates) {
    if (selection_should_stop_at(++step)) return;
    const Text* p = c->fragment->id.path.get();
    if (p == last_) continue;
    last_ = p;
    if (ranks_->emplace(p, 0).second) distinct.push_back(p);
  }
  last_ = nullptr;
  if (!sort_unless_stopped(
          distinct, [](const Text* a, const Text* b) { return *a < *b; },
          [] { return selection_should_stop_at(0); }))
    return;
  uint32_t rank = 0;
  for (size_t i = 0; i < distinct.size(); ++i) {
    if (i > 0 && *distinct[i] != *distinct[i - 1]) ++rank;
    (*ranks_)[distinct[i]] = rank;
  }
}

uint32_t PathRanks::of(const Fragment& f) const {
  const Text* p = f.id.path.get();
  if (p != last_) {
    last_ = p;
    last_rank_ = ranks_->at(p);
  }
  return last_rank_;
}

// Iterator step: the next fragment that is not a signature, or a signature
// whose full fragment at the same line (1000000000 when none) has more tokens
// than `threshold`.
static const FillCandidate* next_fill_candidate(std::span<const FillCandidate* const> fragments, const PathRanks& ranks,
                                         const FullTokensAtLine& full, uint32_t threshold, size_t& cursor) {
  while (cursor < fragments.size()) {
    const FillCandidate* c = fragments[cursor++];
    const Fragment& f = *c->fragment;
    if (!is_signature_kind(f.kind)) return c;
    auto it = full.find(line_key(ranks.of(f), f.start_line()));
    const int64_t tokens = it == full.end() || it->second == kNoFullFragmentYet ? kNoFullFragment : it->second;
    if (tokens > static_cast<int64_t>(threshold)) return c;
  }
  return nullptr;
}

namespace {

// Candidates. A file without selected spans has nothing selected or
// overlapped; the lookup is made once per run of fragments sharing a path.
std::vector<const FillCandidate*> unselected_candidates(std::span<const FillCandidate> fill_pool,
                                                       const SelectionState& state) {
  std::vector<const FillCandidate*> p1;
  p1.reserve(fill_pool.size());
  const Text* last_path = nullptr;
  const SpanList* list = nullptr;
  uint64_t step = 0;
  for (const FillCandidate& c : fill_pool) {
    if (selection_should_stop_at(++step)) break;
    const FragmentId& id = c.fragment->id;
    if (id.path.get() != last_path) {
      last_path = id.path.get();
      list = spans_of_file(state.intervals, *last_path);
    }
    if (list && (is_selected(state.intervals, id) || overlaps_span_list(*list, id.start_line, id.end_line)))
      continue;
    p1.push_back(&c);
  }
  return p1;
}

// The largest full fragment at each signature's line, a table in `arena`.
const FullTokensAtLine& full_tokens_at_signature_lines(const std::vector<const FillCandidate*>& p1,
                                                       const PathRanks& ranks, std::pmr::memory_resource& arena) {
  auto& full_tokens_at_line = arena_table<FullTokensAtLine>(arena);
  std::vector<uint64_t> signature_lines;
  uint64_t step = 0;
  for (const FillCandidate* c : p1) {
    if (selection_should_stop_at(++step)) return full_tokens_at_line;
    if (is_signature_kind(c->fragment->kind))
      signature_lines.push_back(line_key(ranks.of(*c->fragment), c->fragment->start_line()));
  }
  if (!signature_lines.empty()) {
    full_tokens_at_line.reserve(signature_lines.size());
    for (uint64_t key : signature_lines) full_tokens_at_line.emplace(key, kNoFullFragmentYet);
    for (const FillCandidate* c : p1) {
      if (selection_should_stop_at(++step)) return full_tokens_at_line;
      const Fragment& f = *c->fragment;
      if (is_signature_kind(f.kind)) continue;
      auto it = full_tokens_at_line.find(line_key(ranks.of(f), f.start_line()));
      if (it != full_tokens_at_line.end())
        it->second = it->second == kNoFullFragmentYet ? f.token_count : std::max<int64_t>(it->second, f.token_count);
    }
  }
  return full_tokens_at_line;
}

// The queued candidates, the slot of the candidate standing for each one's
// id, the fewest tokens among them, and their densities in queue order.
struct FillQueue {
  std::vector<const FillCandidate*> queued;
  std::vector<uint32_t> latest;
  uint32_t fewest_tokens = UINT32_MAX;
  DensityQueue queue;
};

// Queue: every candidate that the signature rule lets through and that has
// tokens, at its density.
FillQueue queue_candidates(const std::vector<const FillCandidate*>& p1, const PathRanks& ranks,
                           const FullTokensAtLine& full_tokens_at_line, const SelectionState& state,
                           const NeedList& needs) {
  FillQueue q;
  std::vector<const FillCandidate*>& queued = q.queued;
  queued.reserve(p1.size());
  std::vector<DensityEntry> initial;
  initial.reserve(p1.size());
  {
    size_t cursor = 0;
    uint64_t i = 0;
    while (const FillCandidate* c = next_fill_candidate(p1, ranks, full_tokens_at_line, state.remaining, cursor)) {
      if (run_should_stop_at(i++, 64, 0)) break;
      const Fragment& f = *c->fragment;
      if (f.token_count == 0) continue;
      const double d = candidate_density(f, needs, state.utility, c->score, c->related);
      initial.push_back({-d, ranks.of(f), f.start_line(), f.end_line(), 0, static_cast<uint32_t>(queued.size())});
      queued.push_back(c);
    }
  }
  // A later candidate with an id already queued stands for that id.
  q.latest = latest_of_each_id(queued);
  // No queued candidate has fewer tokens: once the room is below this, every
  // entry would surface only to be dropped.
  for (const FillCandidate* c : queued) q.fewest_tokens = std::min(q.fewest_tokens, c->fragment->token_count);
  q.queue = DensityQueue(LaterEntry{}, std::move(initial));
  return q;
}

}  // namespace

FillOutcome fill_pass(std::span<const FillCandidate> fill_pool, SelectionState& state, const NeedList& needs,
                      double tau, uint32_t budget, const ArenaTextSet* admitted_paths) {
  FillOutcome out;

  // A selection stopped before the fill starts adds nothing (each of these
  // steps looks at the run as it goes, and leaves its output part made).
  const std::vector<const FillCandidate*> p1 = unselected_candidates(fill_pool, state);
  if (selection_should_stop_at(0)) return out;
  const PathRanks ranks(p1);
  if (selection_should_stop_at(0)) return out;

  // The table by signature line lives in an arena: a selection stopped on a
  // huge change frees a few large blocks, not a node per signature.
  Arena arena;
  const FullTokensAtLine& full_tokens_at_line = full_tokens_at_signature_lines(p1, ranks, arena);
  if (selection_should_stop_at(0)) return out;

  FillQueue fill_queue = queue_candidates(p1, ranks, full_tokens_at_line, state, needs);
  const std::vector<const FillCandidate*>& queued = fill_queue.queued;
  const std::vector<uint32_t>& latest = fill_queue.latest;
  const uint32_t fewest_tokens = fill_queue.fewest_tokens;
  DensityQueue& queue = fill_queue.queue;

  // Per-file data.
  std::unordered_set<std::string_view> selected_paths;
  PathMap<uint32_t> file_tokens;
  for (const Fragment& f : state.selected) {
    selected_paths.insert(f.path());
    path_entry(file_tokens, f.path()) += f.token_count;
  }
  const uint32_t per_file_budget =
      clamp_to_u32(selection_fractions().per_file_budget_fraction * static_cast<double>(budget));

  uint32_t epoch = 0;
  std::vector<DensityEntry> deferred;

  auto run_pass = [&](bool first) {
    for (;;) {
      if (queue.empty() || state.remaining == 0) return;
      ++out.steps;
      if (run_should_stop_at(out.steps, 16, 0)) return;
      const uint32_t room = state.remaining;
      if (room < fewest_tokens) {
        queue = DensityQueue();
        return;
      }

      // The next fresh entry that still fits.
      const FillCandidate* c = nullptr;
      DensityEntry top{};
      while (!c) {
        if (queue.empty()) return;
        top = queue.top();
        queue.pop();
        const FillCandidate* candidate = queued[latest[top.slot]];
        const Fragment& f = *candidate->fragment;
        // Too large, overlapping or already taken: dropped for good.
        if (f.token_count > room || is_selected(state.intervals, f.id) || overlaps_selected_span(state.intervals, f))
          continue;
        if (top.epoch < epoch) {
          top.key = -candidate_density(f, needs, state.utility, candidate->score, candidate->related);
          top.epoch = epoch;
          queue.push(top);
          continue;
        }
        if (-top.key <= 0.0) return;
        ++epoch;
        c = candidate;
      }
      const double d = -top.key;

      const Fragment& f = *c->fragment;
      const std::string_view path = f.path();
      if (admitted_paths && !selected_paths.count(path) && !admitted_paths->count(path)) continue;
      out.best_density = max_ignoring_nan(d, out.best_density);
      if (first) {
        auto ft = file_tokens.find(path);
        if (ft != file_tokens.end() && ft->second != 0 &&
            static_cast<uint64_t>(ft->second) + f.token_count > per_file_budget) {
          top.epoch = epoch;
          deferred.push_back(top);
          continue;
        }
      }
      if (out.best_density > 0.0 && tau * out.best_density > d) return;

      // Accept.
      state.selected.push_back(f);
      const Fragment& added = state.selected.back();
      selected_paths.insert(added.path());
      path_entry(file_tokens, added.path()) += added.token_count;
      insert_fragment_span(state.intervals, added.id);
      state.remaining = added.token_count >= state.remaining ? 0 : state.remaining - added.token_count;
      record_fragment_utility(added, needs, state.utility, c->score);
    }
  };

  run_pass(true);
  if (!deferred.empty() && state.remaining != 0) {
    for (const DensityEntry& e : deferred) queue.push(e);
    deferred.clear();
    run_pass(false);
  }
  out.queue_has_entries = !queue.empty();
  return out;
}

}  // namespace quorvel
