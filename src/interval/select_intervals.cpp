#include "interval/select_intervals.h"

#include <algorithm>
#include <memory_resource>
#include <optional>
#include <unordered_map>

#include "interval/core_select.h"
#include "interval/fill_pass.h"
#include "interval/span_index.h"
#include "interval/utility.h"
#include "types/arena_texts.h"

namespace quorvel {

namespace {

constexpr uint64_t kUncountedTokens = 1000000000;

uint64_t sort_tokens(const Fragment& f) { return f.token_count == 0 ? kUncountedTokens : f.token_count; }

// Core fragments: smallest counted first, then the shorter span, then the
// earlier start; no path key.
void sort_core_list(std::vector<Fragment>& core) {
  std::stable_sort(core.begin(), core.end(), [](const Fragment& a, const Fragment& b) {
    if (sort_tokens(a) != sort_tokens(b)) return sort_tokens(a) < sort_tokens(b);
    if (span_of(a.id) != span_of(b.id)) return span_of(a.id) < span_of(b.id);
    return a.start_line() < b.start_line();
  });
}

// Per core fragment, its signature at the same line, else its excerpt.
FragmentIdMap<Fragment> build_alternatives(std::span<const Fragment> fragments, const std::vector<Fragment>& core,
                                           const FragmentIdMap<Fragment>* excerpts) {
  // In an arena: a selection stopped on a huge change frees a few large
  // blocks, not a node per signature.
  Arena arena;
  auto& signature_at_line =
      arena_table<std::pmr::unordered_map<std::pair<std::string_view, uint32_t>, const Fragment*, LineKeyHash>>(arena);
  FragmentIdMap<Fragment> alternatives;
  // A selection stopped on its way offers the alternatives found so far.
  uint64_t step = 0;
  for (const Fragment& f : fragments) {
    if (selection_should_stop_at(++step)) return alternatives;
    if (is_signature_kind(f.kind)) signature_at_line[{std::string_view(f.path()), f.start_line()}] = &f;
  }

  for (const Fragment& c : core) {
    if (selection_should_stop_at(++step)) break;
    if (!signature_at_line.empty()) {
      auto it = signature_at_line.find({std::string_view(c.path()), c.start_line()});
      if (it != signature_at_line.end()) {
        alternatives.insert_or_assign(c.id, *it->second);
        continue;
      }
    }
    if (excerpts) {
      auto it = excerpts->find(c.id);
      if (it != excerpts->end()) alternatives.insert_or_assign(c.id, it->second);
    }
  }
  return alternatives;
}

// The secondary admission test of the alternatives, remembering the answer
// for the last path (consecutive fragments usually share their file).
class AlternativeAdmission {
 public:
  AlternativeAdmission(const ArenaTextSet* secondary, const PathSet& core_paths)
      : secondary_(secondary), core_paths_(core_paths) {}
  bool admits(const Fragment& f) {
    if (!secondary_) return true;
    const std::string_view path = f.path();
    if (has_last_ && path == last_path_) return last_;
    last_ = core_paths_.count(path) || secondary_->count(path);
    last_path_.assign(path);
    has_last_ = true;
    return last_;
  }

 private:
  const ArenaTextSet* secondary_;
  const PathSet& core_paths_;
  std::string last_path_;
  bool last_ = false;
  bool has_last_ = false;
};

}  // namespace

GreedyResult select_intervals(const IntervalInputs& in) {
  GreedyResult result;
  if (in.fragments.empty()) return result;

  // One pass splits the input into the core list and the rest.
  std::vector<Fragment> core_list;
  std::vector<uint32_t> non_core;
  non_core.reserve(in.fragments.size());
  for (uint32_t i = 0; i < in.fragments.size(); ++i) {
    // A selection stopped on its way chooses among the fragments split so far.
    if (selection_should_stop_at(i + 1)) break;
    if (!in.core.empty() && in.core.count(in.fragments[i].id))
      core_list.push_back(in.fragments[i]);
    else
      non_core.push_back(i);
  }
  // A stopped run keeps only the entry pass, which needs no order.
  if (core_list.size() >= 2 && !selection_should_stop()) sort_core_list(core_list);

  const FragmentIdMap<Fragment> alternatives = build_alternatives(in.fragments, core_list, in.excerpts);

  std::optional<ScoreIndex> own_index;
  if (!in.score_index) own_index.emplace(in.scores);
  const ScoreIndex& scores = in.score_index ? *in.score_index : *own_index;

  SelectionState state = new_selection_state(in.core, scores, in.budget, in.path_role_weights);
  // The untouched state values single fragments for alternative B.
  const SelectionState fresh = state;
  state.substitute_ids.clear();
  for (const auto& [core_id, alt] : alternatives) state.substitute_ids.insert(alt.id);

  const NeedList needs(in.needs);
  const ComparisonContext context{in.tiers, in.changed_line_mass};
  const CoreInputs core_inputs{core_list, in.scores,  needs,    in.budget, alternatives,
                               in.excerpts, in.tiers, context};
  const FragmentIdSet covered = select_core_fragments(core_inputs, state);
  // A selection stopped on its way keeps what it has selected: its core
  // selection, and what the fill added before the stop. The fill and the
  // two alternatives each walk every fragment again.
  auto selected_so_far = [&] {
    result.fragments = std::move(state.selected);
    result.substitute_ids = std::move(state.substitute_ids);
    result.tokens_used = in.budget - state.remaining;
    return result;
  };
  if (selection_should_stop_at(0)) return selected_so_far();

  // Every input fragment's score and related needs, looked up once.
  std::vector<double> input_scores(in.fragments.size());
  for (size_t i = 0; i < in.fragments.size(); ++i) {
    if (selection_should_stop_at(i + 1)) return selected_so_far();
    input_scores[i] = scores.score_of(in.fragments[i].id);
  }
  const RelatedNeedsTable related(in.fragments, needs, [] { return selection_should_stop_at(0); });
  if (selection_should_stop_at(0)) return selected_so_far();

  // The fill pool: every non-core fragment, then the uncovered core ones
  // (the core list holds every core candidate: the core set itself, which
  // may hold many more ids, is not walked).
  std::vector<FillCandidate> fill_pool;
  fill_pool.reserve(in.fragments.size());
  for (uint32_t i : non_core) {
    if (selection_should_stop_at(fill_pool.size() + 1)) return selected_so_far();
    fill_pool.push_back({&in.fragments[i], input_scores[i], related.of(i)});
  }
  for (size_t k = 0; k < core_list.size(); ++k) {
    if (selection_should_stop_at(k + 1)) return selected_so_far();
    const Fragment& f = core_list[k];
    if (!covered.count(f.id)) fill_pool.push_back({&f, scores.score_of(f.id)});
  }

  if (state.remaining == 0) {
    result.fragments = std::move(state.selected);
    result.substitute_ids = std::move(state.substitute_ids);
    result.tokens_used = in.budget;
    return result;
  }

  const std::vector<Fragment> snapshot = state.selected;
  const UtilityState snapshot_utility = state.utility;
  const uint32_t remaining_after_core = state.remaining;

  const FillOutcome fill = fill_pass(fill_pool, state, needs, in.tau, in.budget, in.admitted_paths);
  if (selection_should_stop_at(0)) return selected_so_far();
  const double v_fill = utility_value(state.utility);

  // Alternative A: the core selection plus its best addition.
  SpanIndex core_spans;
  PathSet core_paths;
  for (const Fragment& f : snapshot) {
    insert_fragment_span(core_spans, f.id);
    insert_path(core_paths, f.path());
  }
  const Fragment* best_a = nullptr;
  double gain_a = 0.0;
  {
    AlternativeAdmission admission(in.secondary_admitted_paths, core_paths);
    uint64_t step = 0;
    for (const FillCandidate& c : fill_pool) {
      if (selection_should_stop_at(++step)) return selected_so_far();
      if (c.related && c.related->empty()) continue;  // no need relates to it: no gain
      const Fragment& f = *c.fragment;
      if (f.token_count > remaining_after_core || is_selected(core_spans, f.id) ||
          overlaps_selected_span(core_spans, f))
        continue;
      if (!admission.admits(f)) continue;
      const double g = marginal_total_gain(f, needs, snapshot_utility, c.score, c.related);
      if (g > gain_a) {
        gain_a = g;
        best_a = &f;
      }
    }
  }

  // Alternative B: the best single fragment on its own.
  const Fragment* best_b = nullptr;
  double gain_b = 0.0;
  {
    AlternativeAdmission admission(in.secondary_admitted_paths, core_paths);
    for (size_t i = 0; i < in.fragments.size(); ++i) {
      if (selection_should_stop_at(i + 1)) return selected_so_far();
      if (const auto* r = related.of(i); r && r->empty()) continue;  // no gain
      const Fragment& f = in.fragments[i];
      if (f.token_count < 1 || f.token_count > in.budget) continue;
      if (!admission.admits(f)) continue;
      const double g = marginal_total_gain(f, needs, fresh.utility, input_scores[i], related.of(i));
      if (g > gain_b) {
        gain_b = g;
        best_b = &f;
      }
    }
  }

  const Fragment* winner = nullptr;
  double best_value = v_fill;
  if (best_a) {
    const double v_a = gain_a + utility_value(snapshot_utility);
    if (v_a > best_value) {
      best_value = v_a;
      winner = best_a;
    }
  }
  if (best_b) {
    const double v_b = gain_b + utility_value(fresh.utility);
    if (v_b > best_value && !is_selected(core_spans, best_b->id) && best_b->token_count <= remaining_after_core) {
      best_value = v_b;
      winner = best_b;
    }
  }

  result.substitute_ids = std::move(state.substitute_ids);
  result.greedy_iters = fill.steps;
  if (winner) {
    result.fragments = snapshot;
    result.fragments.push_back(*winner);
    result.tokens_used = token_sum(result.fragments);
    return result;
  }

  const bool added = state.selected.size() > snapshot.size();
  result.tokens_used = in.budget - state.remaining;
  if (state.remaining != 0 && v_fill > 0.0 && !state.selected.empty() && added &&
      in.tau * fill.best_density > 0.0 && fill.queue_has_entries)
    result.stopping_certificate = in.tau * fill.best_density * static_cast<double>(state.remaining);
  result.fragments = std::move(state.selected);
  return result;
}

}  // namespace quorvel
