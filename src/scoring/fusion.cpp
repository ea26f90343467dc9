/*
 * Fuses two rankings of the same fragments, one from the ego walk and one from BM25, into one
 * score map and one candidate list. Both base scorers run first, side by side; their positive
 * non-core scores are then combined by reciprocal rank or by blended percentile, and finish_fusion
 * filters the union of both candidate sets, taking graph and admission from the ego outcome. A
 * stop can leave a pass's output half made, so fuse_unless_stopped asks again after the fusion and
 * falls back on the ego scores, which therefore have to stay unmoved until the assembly has
 * succeeded. Sorting works on pairs that point at map keys, so a map has to outlive its pairs
 * unchanged.
 */
#include "scoring/fusion.h"

#include <tbb/task_group.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "graph/filters.h"
#include "resource/env.h"
#include "resource/settings.h"
#include "scoring/fusion_internal.h"
#include "scoring/graph_frame.h"
#include "scoring/scorer.h"
#include "util/order.h"
#include "util/stop_poll.h"
#include "util/stoppable_sort.h"

namespace quorvel {
namespace {

// Each pass of the fusion asks the stop once every so many steps; once it
// has said stop, a pass gives up and leaves its output part made, and the
// scorer answers as a stopped run.
constexpr uint64_t kStepsPerPoll = kStopPeriods.items;

FragmentIdSet candidate_ids(const std::vector<Fragment>& candidates, const std::function<bool()>& stopped) {
  StopPoll stop(stopped, kStepsPerPoll);
  FragmentIdSet ids;
  ids.reserve(candidates.size());
  for (const Fragment& f : candidates) {
    if (stop.should_stop()) break;
    ids.insert(f.id);
  }
  return ids;
}

// Compares the ids behind the pointers, not the addresses, so equal scores get the same order
// whatever order the map was iterated in.
bool ranking_before(const std::pair<const FragmentId*, double>& a, const std::pair<const FragmentId*, double>& b) {
  if (int c = total_order_cmp(a.second, b.second); c != 0) return c > 0;
  return *a.first < *b.first;
}

// Uses the comparison the sort uses, so equal scores are neighbours after sorting and a tie group
// can be found by looking only at the next entry.
bool same_bits(double a, double b) { return total_order_cmp(a, b) == 0; }

// The largest value (from 0.0; NaN never wins); every value divided by it
// when it is positive.
void divide_by_max(ScoreMap& scores, StopPoll& stop) {
  double m = 0.0;
  for (const auto& [id, s] : scores) {
    if (stop.should_stop()) return;
    if (s > m) m = s;
  }
  // Without a positive maximum the values stay as they are, which avoids a division by zero.
  if (!scores.empty() && m > 0.0)
    for (auto& [id, s] : scores) {
      if (stop.should_stop()) return;
      s /= m;
    }
}

// Every core fragment at 1.0.
void put_core(ScoreMap& fused, const CoreSet& core, StopPoll& stop) {
  // Runs after any division by the maximum: the 1.0 then neither raises that maximum nor gets
  // scaled, and it replaces a score the fragment already had.
  for (const FragmentId& id : core) {
    if (stop.should_stop()) return;
    fused.insert_or_assign(id, 1.0);
  }
}

// An unset variable matches nothing, so the caller takes its default branch; the comparison is
// exact, case included.
bool env_is(const char* name, std::string_view value) {
  auto text = env_text(name);
  return text && *text == value;
}

}  // namespace

// A run cancelled or past its deadline once the rankings are made is not
// fused: the ego scores give each file its one candidate, as the ego scorer
// itself gives a stopped run.
static bool fusion_stopped(const RunPtr& run) { return run && run_stop_requested(*run); }

// The ego scorer (with `graph_depth`, building the graph), then the BM25
// scorer, one after the other. A BM25 ranking that the run stopped is left
// empty: the stopped fusion reads only the ego scores.
static FusionBaseRankings fusion_base_rankings(uint64_t graph_depth, std::span<const Fragment> fragments,
                                        const CoreSet& core, RepoRoot root, const RunPtr& run) {
  FusionBaseRankings r;
  static const FlatFragmentIdMap<double> kNoMass;
  const std::function<bool()> stopped = [&run] { return fusion_stopped(run); };
  // The two rankings share nothing, so BM25 runs beside the ego scorer; the
  // ego scorer stays on the calling thread, where the run is installed.
  tbb::task_group beside;
  // The task writes r.bm25 alone while the calling thread writes r.ego, so no lock is needed. It
  // holds references to locals of this function, which is why each way out waits for it first.
  beside.run([&] {
    if (std::optional<ScorerOutcome> bm25 = bm25_outcome(fragments, core, stopped)) r.bm25 = std::move(*bm25);
  });
  try {
    r.ego = EgoScorer(graph_depth).score(fragments, core, {}, root, kNoMass, run);
  } catch (...) {
    // Unwinding before the task ends would destroy the result and the stop function it still uses.
    beside.wait();
    throw;
  }
  beside.wait();
  // The id sets are made after the wait because the BM25 candidates are not complete before it.
  r.ego_ids = candidate_ids(r.ego.candidates, stopped);
  r.bm25_ids = candidate_ids(r.bm25.candidates, stopped);
  return r;
}

// The returned pairs point at the keys of `scores`: keep that map alive and unmodified while they
// are in use.
std::vector<std::pair<const FragmentId*, double>> fusion_ranking_entries(const ScoreMap& scores,
                                                                          const CoreSet& core,
                                                                          const FragmentIdSet& ids,
                                                                          const std::function<bool()>& stopped) {
  std::vector<std::pair<const FragmentId*, double>> out;
  if (ids.empty()) return out;
  StopPoll stop(stopped, kStepsPerPoll);
  for (const auto& [id, s] : scores) {
    if (stop.should_stop()) break;
    // Written as a negation so that NaN is dropped along with zero and negative scores.
    if (!(s > 0.0)) continue;
    if (!core.empty() && core.count(id)) continue;
    if (!ids.count(id)) continue;
    out.emplace_back(&id, s);
  }
  return out;
}

// Sorts (id, score) pairs by score descending (total order), then path,
// start line, end line ascending; false once `stop` says stop.
static bool sort_ranking(std::vector<std::pair<const FragmentId*, double>>& entries, StopPoll& stop) {
  return sort_unless_stopped(entries, ranking_before, [&] { return stop.should_stop_now(); });
}

// Ranks are counted over all positive non-core entries, candidates or not; the candidate set only
// decides which of them are written out. A fragment's percentile thus reflects its place in the
// whole ranking.
NormalizedScores normalize_scores(const ScoreMap& scores, const FragmentIdSet& candidates, const CoreSet& core,
                                  uint64_t top_k, const std::function<bool()>& stopped) {
  NormalizedScores out;
  StopPoll stop(stopped, kStepsPerPoll);
  std::vector<std::pair<const FragmentId*, double>> items;
  for (const auto& [id, s] : scores) {
    if (stop.should_stop()) return out;
    if (!(s > 0.0)) continue;
    if (!core.empty() && core.count(id)) continue;
    items.emplace_back(&id, s);
  }
  // Leaving on an empty list also keeps n, the divisor below, above zero.
  if (items.empty() || !sort_ranking(items, stop)) return out;
  const double n = static_cast<double>(items.size());
  if (env_is("QUORVEL_PIT_TRANSFORM", "maxnorm")) {
    double m = 0.0;
    for (const auto& [id, s] : items)
      if (s > m) m = s;
    // The floor at the smallest normal double keeps a subnormal maximum from being the divisor;
    // the results then stay below 1.
    const double divisor = m > std::numeric_limits<double>::min() ? m : std::numeric_limits<double>::min();
    for (const auto& [id, s] : items) {
      if (stop.should_stop()) return out;
      if (candidates.count(*id)) out.transformed.insert_or_assign(*id, s / divisor);
    }
  } else {
    size_t first = 0;
    while (first < items.size()) {
      if (stop.should_stop()) return out;
      size_t last = first;
      while (last + 1 < items.size() && same_bits(items[last + 1].second, items[first].second)) ++last;
      // first and last are 0-based, so this is 1 minus the group's mean position over n. Scores 9,
      // 5, 5, 2 give 1.0, 0.625, 0.625 and 0.25: the tied pair has 1 - 1.5 / 4. The last place
      // still gets 1 / n or more, so a ranked candidate never falls to zero.
      const double value = 1.0 + (-0.5 * static_cast<double>(first + last)) / n;
      for (size_t i = first; i <= last; ++i)
        if (candidates.count(*items[i].first)) out.transformed.insert_or_assign(*items[i].first, value);
      first = last + 1;
    }
  }
  // With top_k at 0 the top set stays empty, and so no fragment can earn the agreement bonus.
  if (top_k > 0 && !candidates.empty()) {
    for (const auto& [id, s] : items) {
      if (out.top.size() >= top_k || stop.should_stop()) break;
      if (candidates.count(*id)) out.top.insert(*id);
    }
  }
  return out;
}

std::optional<ScorerOutcome> finish_fusion(FusionBaseRankings&& rankings, ScoreMap fused,
                                           std::span<const Fragment> fragments, const CoreSet& core,
                                           const std::function<bool()>& stopped) {
  StopPoll stop(stopped, kStepsPerPoll);
  // The smaller set is inserted into the larger one, which saves insertions; the loop below reads
  // the set that was not moved from.
  const bool ego_larger = rankings.ego_ids.size() >= rankings.bm25_ids.size();
  FragmentIdSet both = ego_larger ? std::move(rankings.ego_ids) : std::move(rankings.bm25_ids);
  for (const FragmentId& id : ego_larger ? rankings.bm25_ids : rankings.ego_ids) {
    if (stop.should_stop()) return std::nullopt;
    both.insert(id);
  }
  std::vector<Fragment> candidates;
  // Walking the input rather than the id set gives the filter its candidates in input order.
  for (const Fragment& f : fragments) {
    if (stop.should_stop()) return std::nullopt;
    if (both.count(f.id)) candidates.push_back(f);
  }

  ScorerOutcome out;
  // The filter reads both the fused scores and the ego graph, so they are moved into the outcome
  // only after it.
  out.candidates = filter_candidates(candidates, core, fused, rankings.ego.graph, [&] { return stop.should_stop_now(); });
  // A stopped filter may have returned a partial list, so it is discarded here. This is the last
  // stop check: from here on the outcome is completed.
  if (stop.should_stop_now()) return std::nullopt;
  out.graph = std::move(rankings.ego.graph);
  out.scores = std::move(fused);
  out.file_admission = std::move(rankings.ego.file_admission);
  out.graph_build_ms = rankings.ego.graph_build_ms;
  return out;
}

// ---- The fusion scorers ----

ScoreMap rrf_fused_scores(const FusionBaseRankings& rankings, const CoreSet& core, double k,
                          const std::function<bool()>& stopped) {
  StopPoll stop(stopped, kStepsPerPoll);
  ScoreMap fused;
  for (const auto* ranking : {&rankings.ego, &rankings.bm25}) {
    const FragmentIdSet& ids = ranking == &rankings.ego ? rankings.ego_ids : rankings.bm25_ids;
    auto entries = fusion_ranking_entries(ranking->scores, core, ids, stopped);
    // Asks at once instead of waiting for the next due step, because the entries may be cut short
    // by a stop and their ranks would then be wrong.
    if (stop.should_stop_now() || !sort_ranking(entries, stop)) return fused;
    for (size_t r = 0; r < entries.size(); ++r) {
      if (stop.should_stop()) return fused;
      // Ranks count from 1, and a fragment missing from a ranking gets nothing from it. With k =
      // 1, first place in one ranking and third in the other give 1/2 + 1/4 = 0.75. Equal scores
      // still get different ranks here, in id order.
      fused[*entries[r].first] += 1.0 / (static_cast<double>(r + 1) + k);
    }
  }
  divide_by_max(fused, stop);
  put_core(fused, core, stop);
  return fused;
}

// The fused outcome, or the stopped run's (the ego scores' one candidate per
// file) once the run has stopped.
template <class Fuse>
static ScorerOutcome fuse_unless_stopped(FusionBaseRankings rankings, std::span<const Fragment> fragments,
                                         const CoreSet& core, const RunPtr& run, Fuse fuse) {
  const std::function<bool()> stopped = [&run] { return fusion_stopped(run); };
  if (!stopped()) {
    // The fused map may be partial if a stop came during the call, hence the second check before
    // it is used.
    ScoreMap fused = fuse(rankings, stopped);
    // The assembly leaves the ego scores where they are, for a stop in it.
    if (!stopped())
      if (std::optional<ScorerOutcome> out =
              finish_fusion(std::move(rankings), std::move(fused), fragments, core, stopped))
        return std::move(*out);
  }
  // Reached when the stop came before the fusion, during it or in the assembly.
  return stopped_run_outcome(fragments, core, rankings.ego.scores);
}

ScorerOutcome RrfScorer::score(std::span<const Fragment> fragments, const CoreSet& core, std::span<const DiffHunk>,
                               RepoRoot root, const FlatFragmentIdMap<double>&, const RunPtr& run) const {
  return fuse_unless_stopped(fusion_base_rankings(graph_depth_, fragments, core, root, run), fragments, core, run,
                             [&](const FusionBaseRankings& r, const std::function<bool()>& stopped) {
                               return rrf_fused_scores(r, core, k_, stopped);
                             });
}

ScoreMap pit_fused_scores(const FusionBaseRankings& rankings, const CoreSet& core, double blend,
                          double agreement_bonus, uint64_t agreement_top_k, const std::function<bool()>& stopped) {
  StopPoll stop(stopped, kStepsPerPoll);
  const NormalizedScores a = normalize_scores(rankings.ego.scores, rankings.ego_ids, core, agreement_top_k, stopped);
  // A stopped normalisation returns a partial result, which must not be blended as if complete.
  if (stop.should_stop_now()) return {};
  const NormalizedScores b = normalize_scores(rankings.bm25.scores, rankings.bm25_ids, core, agreement_top_k, stopped);
  if (stop.should_stop_now()) return {};

  auto value_in = [](const ScoreMap& m, const FragmentId& id) {
    auto it = m.find(id);
    // A fragment absent from one ranking counts as 0.0 there, so it keeps only the other ranking's
    // weighted share.
    return it == m.end() ? 0.0 : it->second;
  };
  ScoreMap fused;
  auto blend_one = [&](const FragmentId& id) {
    // A fragment in both rankings is met twice, once per loop below; the first visit already read
    // both values.
    if (fused.count(id)) return;
    // With blend 0.6, values 0.9 and 0.5 give 0.54 + 0.20 = 0.74; a bonus of 0.1 lifts that to
    // 0.84. The bonus can push the sum above 1.
    double f = blend * value_in(a.transformed, id) + (1.0 - blend) * value_in(b.transformed, id);
    if (a.top.count(id) && b.top.count(id)) f += agreement_bonus;
    fused.emplace(id, f);
  };
  for (const auto& [id, v] : a.transformed) {
    if (stop.should_stop()) return fused;
    blend_one(id);
  }
  for (const auto& [id, v] : b.transformed) {
    if (stop.should_stop()) return fused;
    blend_one(id);
  }

  if (env_is("QUORVEL_PIT_SHAPE", "flat")) {
    divide_by_max(fused, stop);
    put_core(fused, core, stop);
    return fused;
  }

  // Quantile shape: the fused order takes on the ego score distribution.
  std::vector<double> ego_values;
  for (const auto& [id, s] : fusion_ranking_entries(rankings.ego.scores, core, rankings.ego_ids, stopped))
    ego_values.push_back(s);
  if (stop.should_stop_now() || !sort_unless_stopped(
                        ego_values, [](double x, double y) { return total_order_cmp(x, y) < 0; },
                        [&] { return stop.should_stop_now(); }))
    return fused;
  // These pairs point into `fused`, so the reshaped scores go into a separate map.
  std::vector<std::pair<const FragmentId*, double>> positive;
  for (const auto& [id, v] : fused) {
    if (stop.should_stop()) return fused;
    if (v > 0.0) positive.emplace_back(&id, v);
  }
  if (!sort_ranking(positive, stop)) return fused;
  ScoreMap shaped;
  // With no ego distribution to map onto, the blended values are kept.
  if (ego_values.empty()) {
    for (const auto& [id, v] : positive) {
      if (stop.should_stop()) return shaped;
      shaped.emplace(*id, v);
    }
  } else {
    const size_t n = positive.size();
    const double last_index = static_cast<double>(ego_values.size() - 1);
    size_t first = 0;
    while (first < n) {
      if (stop.should_stop()) return shaped;
      size_t last = first;
      while (last + 1 < n && same_bits(positive[last + 1].second, positive[first].second)) ++last;
      // A single entry has no quantile (n - 1 would be a zero divisor) and takes the largest ego
      // value.
      size_t index = ego_values.size() - 1;
      if (n > 1) {
        // q runs from 1 for the best place to 0 for the worst, with a tie group at its mean
        // position. For n = 3 and five ego values, untied entries take indexes 4, 2 and 0; if the
        // first two tie, q = (2 - 0.5) / 2 = 0.75 and both take index 3.
        const double q = (static_cast<double>(n - 1) - static_cast<double>(first + last) / 2.0) /
                         static_cast<double>(n - 1);
        const double rounded = std::round(q * last_index);
        index = rounded < 0.0 ? 0 : std::min(static_cast<size_t>(rounded), ego_values.size() - 1);
      }
      for (size_t i = first; i <= last; ++i) shaped.insert_or_assign(*positive[i].first, ego_values[index]);
      first = last + 1;
    }
  }
  // Unlike the flat shape, core fragments keep their own ego scores instead of 1.0, and those
  // without one are left out. They have to be added here because the normalisation dropped them.
  for (const FragmentId& id : core) {
    if (stop.should_stop()) return shaped;
    auto it = rankings.ego.scores.find(id);
    if (it != rankings.ego.scores.end()) shaped.insert_or_assign(id, it->second);
  }
  return shaped;
}

ScorerOutcome PitScorer::score(std::span<const Fragment> fragments, const CoreSet& core, std::span<const DiffHunk>,
                               RepoRoot root, const FlatFragmentIdMap<double>&, const RunPtr& run) const {
  return fuse_unless_stopped(fusion_base_rankings(graph_depth_, fragments, core, root, run), fragments, core, run,
                             [&](const FusionBaseRankings& r, const std::function<bool()>& stopped) {
                               return pit_fused_scores(r, core, blend_, agreement_bonus_, agreement_top_k_, stopped);
                             });
}

}  // namespace quorvel
