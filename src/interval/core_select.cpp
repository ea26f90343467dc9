#include "interval/core_select.h"

#include <algorithm>
#include <map>
#include <memory_resource>
#include <optional>
#include <utility>

#include "interval/core_select_internal.h"
#include "interval/interval_common.h"
#include "interval/substitutes.h"
#include "resource/run_state.h"
#include "resource/settings.h"
#include "types/arena_texts.h"
#include "util/stoppable_sort.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

struct DeferredCandidate {
  const Fragment* fragment;  // the core fragment
  const Fragment* chosen;
};

uint32_t file_used(const CoreTally& tally, std::string_view path) {
  auto it = tally.file_tokens.find(path);
  return it == tally.file_tokens.end() ? 0 : it->second;
}

// Whether the chosen fragment is already represented: a selected span holds
// its lines, or it is itself selected (two core fragments can share one).
bool already_covered(const SpanIndex& spans, const Fragment& chosen) {
  return is_selected(spans, chosen.id) || contained_in_selected_span(spans, chosen.id);
}

// Entry pass: one entry fragment per (tier, path) group.
void entry_pass(const CoreInputs& in, const CoreBudgets& budgets, SelectionState& state, CoreTally& tally,
                FragmentIdSet& covered) {
  // A selection stopped on its way enters the groups made and walked so far.
  // The groups live in an arena: a selection stopped on a huge change frees
  // a few large blocks, not a node and a list per file.
  Arena arena;
  auto& groups =
      arena_table<std::pmr::map<std::pair<uint8_t, std::string_view>, std::pmr::vector<const Fragment*>>>(arena);
  uint64_t step = 0;
  for (const Fragment& f : in.core_fragments) {
    if (selection_should_stop_at(++step)) break;
    groups[{tier_of(in.tiers, f.path()), std::string_view(f.path())}].push_back(&f);
  }

  for (const auto& [key, members] : groups) {
    if (selection_should_stop_at(++step)) return;
    std::vector<Representation> reps;
    reps.reserve(members.size());
    uint32_t min_tokens = UINT32_MAX;
    for (const Fragment* f : members) {
      reps.push_back(representative_of(*f, in.alternatives, in.excerpts));
      min_tokens = std::min(min_tokens, reps.back().chosen->token_count);
    }
    const uint32_t threshold = std::max(min_tokens, budgets.entry_cap);

    std::optional<size_t> best;
    for (size_t i = 0; i < members.size(); ++i) {
      if (reps[i].chosen->token_count > threshold) continue;
      if (!best) {
        best = i;
        continue;
      }
      const int by_mass = total_order_cmp(candidate_score(in.context.changed_line_mass, *members[i]),
                                          candidate_score(in.context.changed_line_mass, *members[*best]));
      const Fragment& c = *reps[i].chosen;
      const Fragment& b = *reps[*best].chosen;
      if (by_mass > 0 || (by_mass == 0 && (c.token_count < b.token_count ||
                                           (c.token_count == b.token_count && c.start_line() <= b.start_line()))))
        best = i;
    }
    if (!best) continue;

    const Fragment& orig = *members[*best];
    const Fragment& chosen = *reps[*best].chosen;
    const Fragment* alternative = reps[*best].alternative;
    std::optional<Fragment> excerpt;
    const Fragment* candidate = nullptr;
    if (chosen.token_count <= state.remaining) {
      candidate = &chosen;
    } else if (alternative && alternative->token_count <= state.remaining) {
      candidate = alternative;
    } else {
      excerpt = build_excerpt(orig, std::min(state.remaining, budgets.entry_cap), state.remaining);
      if (!excerpt) continue;
      candidate = &*excerpt;
    }
    // Each file has one group, so nothing selected can coincide with it yet.
    const FragmentId candidate_id = candidate->id;
    accept_fragment(in.needs, *candidate, tally, state, score_of(in.scores, orig.id));
    if (!(candidate_id == orig.id)) state.substitute_ids.insert(candidate_id);
    covered.insert(orig.id);
  }
}

// Greedy pass under the core and per-file budgets; returns the deferred
// records in greedy order.
std::vector<DeferredCandidate> greedy_pass(const CoreInputs& in, const CoreBudgets& budgets,
                                           SelectionState& state, CoreTally& tally, FragmentIdSet& covered) {
  struct Ordered {
    CandidateKey key;  // of the core fragment, with its chosen fragment's tokens
    const Fragment* chosen;
  };
  std::vector<DeferredCandidate> deferred;
  if (selection_should_stop()) return deferred;
  // The order of every core fragment: made and sorted looking at the run,
  // since a large change has a million; a stop meanwhile places nothing.
  std::vector<Ordered> order;
  order.reserve(in.core_fragments.size());
  uint64_t made = 0;
  for (const Fragment& f : in.core_fragments) {
    if (step_due(++made, kSelectionPollPeriod) && selection_should_stop()) return deferred;
    const Fragment* chosen = representative_of(f, in.alternatives, in.excerpts).chosen;
    order.push_back({candidate_key(in.context, f, chosen->token_count), chosen});
  }
  if (!stable_sort_unless_stopped(
          order, [](const Ordered& a, const Ordered& b) { return compare_candidate_keys(a.key, b.key) < 0; },
          selection_should_stop))
    return deferred;

  uint64_t step = 0;
  for (const Ordered& o : order) {
    if (step_due(++step, kSelectionPollPeriod) && selection_should_stop()) break;
    const Fragment& f = *o.key.fragment;
    const Fragment& c = *o.chosen;
    if (covered.count(f.id)) continue;
    if (already_covered(state.intervals, c)) {
      covered.insert(f.id);
      continue;
    }
    const uint64_t used = tally.used_tokens;
    const uint64_t in_file = file_used(tally, c.path());
    const double value = score_of(in.scores, f.id);
    const bool c_fits = used + c.token_count <= budgets.core_budget &&
                        (in_file == 0 || c.token_count + in_file <= budgets.per_file_budget);
    if (c_fits) {
      accept_fragment(in.needs, c, tally, state, value);
      covered.insert(f.id);
      continue;
    }
    auto alt = in.alternatives.find(f.id);
    if (alt != in.alternatives.end() && !is_selected(state.intervals, alt->second.id)) {
      const Fragment& a = alt->second;
      const bool a_fits = used + a.token_count <= budgets.core_budget &&
                          (in_file == 0 || a.token_count + in_file <= budgets.per_file_budget);
      if (a_fits) {
        accept_fragment(in.needs, a, tally, state, value);
        covered.insert(f.id);
        continue;
      }
    }
    deferred.push_back({&f, &c});
  }
  // The deferred records are already in greedy order, the order the
  // candidate comparison would give them again.
  return deferred;
}

// One sweep over records of a tier; returns the records set aside.
std::vector<DeferredCandidate> sweep(const CoreInputs& in, const CoreBudgets& budgets, SelectionState& state,
                                     CoreTally& tally, FragmentIdSet& covered,
                                     const std::vector<DeferredCandidate>& records, bool second) {
  std::vector<DeferredCandidate> set_aside;
  uint64_t step = 0;
  for (const DeferredCandidate& r : records) {
    if (state.remaining == 0 || selection_should_stop_at(++step)) break;
    const Fragment& f = *r.fragment;
    const Fragment& c = *r.chosen;
    if (already_covered(state.intervals, c)) {
      covered.insert(f.id);
      continue;
    }
    const double value = score_of(in.scores, f.id);
    const uint64_t in_file = file_used(tally, c.path());
    auto within_file = [&](uint32_t tokens) {
      return in_file == 0 || second || tokens + in_file <= budgets.per_file_budget;
    };
    if (c.token_count <= state.remaining) {
      if (within_file(c.token_count)) {
        accept_fragment(in.needs, c, tally, state, value);
        covered.insert(f.id);
      } else {
        set_aside.push_back(r);
      }
      continue;
    }
    auto alt = in.alternatives.find(f.id);
    if (alt == in.alternatives.end()) continue;
    const Fragment& a = alt->second;
    if (is_selected(state.intervals, a.id)) {
      covered.insert(f.id);
      continue;
    }
    if (a.token_count > state.remaining) continue;
    if (within_file(a.token_count)) {
      accept_fragment(in.needs, a, tally, state, value);
      covered.insert(f.id);
    } else {
      set_aside.push_back(r);
    }
  }
  return set_aside;
}

}  // namespace

CoreBudgets core_budgets(uint32_t budget) {
  const SelectionFractions fractions = selection_fractions();
  CoreBudgets b;
  b.core_budget = clamp_to_u32(fractions.core_budget_fraction * static_cast<double>(budget));
  b.per_file_budget = clamp_to_u32(fractions.per_file_budget_fraction * static_cast<double>(budget));
  b.entry_cap = std::max<uint32_t>(120, budget / 12);
  return b;
}

void accept_fragment(const NeedList& needs, const Fragment& f, CoreTally& tally, SelectionState& state,
                     double value) {
  state.selected.push_back(f);
  const Fragment& added = state.selected.back();
  insert_fragment_span(state.intervals, added.id);
  state.remaining = added.token_count >= state.remaining ? 0 : state.remaining - added.token_count;
  tally.used_tokens += added.token_count;
  auto it = tally.file_tokens.find(std::string_view(added.path()));
  if (it == tally.file_tokens.end())
    tally.file_tokens.emplace(added.path(), added.token_count);
  else
    it->second += added.token_count;
  record_fragment_utility(added, needs, state.utility, value);
}

bool selection_should_stop() {
  const RunPtr run = current_run();
  return run && run_stop_requested(*run);
}

namespace {

// Whether this thread is inside a selection that began with its run going.
thread_local bool t_stoppable = false;

}  // namespace

bool selection_should_stop_at(uint64_t step) {
  return t_stoppable && step_due(step, kSelectionPollPeriod) && selection_should_stop();
}

SelectionStart::SelectionStart() : outer_(t_stoppable) { t_stoppable = !selection_should_stop(); }

SelectionStart::~SelectionStart() { t_stoppable = outer_; }

FragmentIdSet select_core_fragments(const CoreInputs& in, SelectionState& state) {
  FragmentIdSet covered;
  if (in.core_fragments.empty()) return covered;
  const CoreBudgets budgets = core_budgets(in.budget);
  CoreTally tally;

  entry_pass(in, budgets, state, tally, covered);
  const std::vector<DeferredCandidate> deferred = greedy_pass(in, budgets, state, tally, covered);
  // A stopped run keeps what the passes took: the tiers' sweeps look up
  // every core fragment's tier first.
  if (selection_should_stop()) return covered;

  // Each a lookup per core fragment, looking at the run as they go: a stop
  // meanwhile keeps what the passes took.
  std::vector<uint8_t> tiers;
  uint64_t step = 0;
  for (const Fragment& f : in.core_fragments) {
    if (selection_should_stop_at(++step)) return covered;
    tiers.push_back(tier_of(in.context.tiers, f.path()));
  }
  std::sort(tiers.begin(), tiers.end());
  tiers.erase(std::unique(tiers.begin(), tiers.end()), tiers.end());

  for (uint8_t t : tiers) {
    if (selection_should_stop()) break;
    std::vector<DeferredCandidate> of_tier;
    for (const DeferredCandidate& r : deferred) {
      if (selection_should_stop_at(++step)) return covered;
      if (tier_of(in.context.tiers, r.fragment->path()) == t) of_tier.push_back(r);
    }
    const std::vector<DeferredCandidate> set_aside = sweep(in, budgets, state, tally, covered, of_tier, false);
    if (selection_should_stop()) break;
    sweep(in, budgets, state, tally, covered, set_aside, true);
    upgrade_substitutes(t, in, state);
  }
  return covered;
}

}  // namespace quorvel
