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

namespace quorvel {
namespace {

FragmentIdSet candidate_ids(const std::vector<Fragment>& candidates) {
  FragmentIdSet ids;
  ids.reserve(candidates.size());
  for (const Fragment& f : candidates) ids.insert(f.id);
  return ids;
}

bool ranking_before(const std::pair<const FragmentId*, double>& a, const std::pair<const FragmentId*, double>& b) {
  if (int c = total_order_cmp(a.second, b.second); c != 0) return c > 0;
  return *a.first < *b.first;
}

bool same_bits(double a, double b) { return total_order_cmp(a, b) == 0; }

// The largest value (from 0.0; NaN never wins); every value divided by it
// when it is positive.
void divide_by_max(ScoreMap& scores) {
  double m = 0.0;
  for (const auto& [id, s] : scores)
    if (s > m) m = s;
  if (!scores.empty() && m > 0.0)
    for (auto& [id, s] : scores) s /= m;
}

bool env_is(const char* name, std::string_view value) {
  auto text = env_text(name);
  return text && *text == value;
}

}  // namespace

// The ego scorer (with `graph_depth`, building the graph), then the BM25
// scorer, one after the other.
static FusionBaseRankings fusion_base_rankings(uint64_t graph_depth, std::span<const Fragment> fragments,
                                        const CoreSet& core, RepoRoot root, const RunPtr& run) {
  FusionBaseRankings r;
  static const FragmentIdMap<double> kNoMass;
  // The two rankings share nothing, so BM25 runs beside the ego scorer; the
  // ego scorer stays on the calling thread, where the run is installed.
  tbb::task_group beside;
  beside.run([&] { r.bm25 = Bm25Scorer().score(fragments, core, {}, root, kNoMass, run); });
  try {
    r.ego = EgoScorer(graph_depth).score(fragments, core, {}, root, kNoMass, run);
  } catch (...) {
    beside.wait();
    throw;
  }
  beside.wait();
  r.ego_ids = candidate_ids(r.ego.candidates);
  r.bm25_ids = candidate_ids(r.bm25.candidates);
  return r;
}

// A run cancelled or past its deadline once the rankings are made is not
// fused: the ego scores give each file its one candidate, as the ego scorer
// itself gives a stopped run.
static bool fusion_stopped(const RunPtr& run) { return run && run_stop_requested(*run); }

std::vector<std::pair<const FragmentId*, double>> fusion_ranking_entries(const ScoreMap& scores,
                                                                          const CoreSet& core,
                                                                          const FragmentIdSet& ids) {
  std::vector<std::pair<const FragmentId*, double>> out;
  if (ids.empty()) return out;
  for (const auto& [id, s] : scores) {
    if (!(s > 0.0)) continue;
    if (!core.empty() && core.count(id)) continue;
    if (!ids.count(id)) continue;
    out.emplace_back(&id, s);
  }
  return out;
}

// Sorts (id, score) pairs by score descending (total order), then path,
// start line, end line ascending.
static void sort_ranking(std::vector<std::pair<const FragmentId*, double>>& entries) {
  std::sort(entries.begin(), entries.end(), ranking_before);
}

NormalizedScores normalize_scores(const ScoreMap& scores, const FragmentIdSet& candidates, const CoreSet& core,
                                  uint64_t top_k) {
  NormalizedScores out;
  std::vector<std::pair<const FragmentId*, double>> items;
  for (const auto& [id, s] : scores) {
    if (!(s > 0.0)) continue;
    if (!core.empty() && core.count(id)) continue;
    items.emplace_back(&id, s);
  }
  if (items.empty()) return out;
  sort_ranking(items);
  const double n = static_cast<double>(items.size());
  if (env_is("QUORVEL_PIT_TRANSFORM", "maxnorm")) {
    double m = 0.0;
    for (const auto& [id, s] : items)
      if (s > m) m = s;
    const double divisor = m > std::numeric_limits<double>::min() ? m : std::numeric_limits<double>::min();
    for (const auto& [id, s] : items)
      if (candidates.count(*id)) out.transformed.insert_or_assign(*id, s / divisor);
  } else {
    size_t first = 0;
    while (first < items.size()) {
      size_t last = first;
      while (last + 1 < items.size() && same_bits(items[last + 1].second, items[first].second)) ++last;
      const double value = 1.0 + (-0.5 * static_cast<double>(first + last)) / n;
      for (size_t i = first; i <= last; ++i)
        if (candidates.count(*items[i].first)) out.transformed.insert_or_assign(*items[i].first, value);
      first = last + 1;
    }
  }
  if (top_k > 0 && !candidates.empty()) {
    for (const auto& [id, s] : items) {
      if (out.top.size() >= top_k) break;
      if (candidates.count(*id)) out.top.insert(*id);
    }
  }
  return out;
}

ScorerOutcome finish_fusion(FusionBaseRankings rankings, ScoreMap fused, std::span<const Fragment> fragments,
                            const CoreSet& core) {
  const bool ego_larger = rankings.ego_ids.size() >= rankings.bm25_ids.size();
  FragmentIdSet both = ego_larger ? std::move(rankings.ego_ids) : std::move(rankings.bm25_ids);
  for (const FragmentId& id : ego_larger ? rankings.bm25_ids : rankings.ego_ids) both.insert(id);
  std::vector<Fragment> candidates;
  for (const Fragment& f : fragments)
    if (both.count(f.id)) candidates.push_back(f);

  ScorerOutcome out;
  out.candidates = filter_candidates(candidates, core, fused, rankings.ego.graph);
  out.graph = std::move(rankings.ego.graph);
  out.scores = std::move(fused);
  out.file_admission = std::move(rankings.ego.file_admission);
  out.graph_build_ms = rankings.ego.graph_build_ms;
  return out;
}

// ---- The fusion scorers ----

ScoreMap rrf_fused_scores(const FusionBaseRankings& rankings, const CoreSet& core, double k) {
  ScoreMap fused;
  for (const auto* ranking : {&rankings.ego, &rankings.bm25}) {
    const FragmentIdSet& ids = ranking == &rankings.ego ? rankings.ego_ids : rankings.bm25_ids;
    auto entries = fusion_ranking_entries(ranking->scores, core, ids);
    sort_ranking(entries);
    for (size_t r = 0; r < entries.size(); ++r)
      fused[*entries[r].first] += 1.0 / (static_cast<double>(r + 1) + k);
  }
  divide_by_max(fused);
  for (const FragmentId& id : core) fused.insert_or_assign(id, 1.0);
  return fused;
}

ScorerOutcome RrfScorer::score(std::span<const Fragment> fragments, const CoreSet& core, std::span<const DiffHunk>,
                               RepoRoot root, const FragmentIdMap<double>&, const RunPtr& run) const {
  FusionBaseRankings rankings = fusion_base_rankings(graph_depth_, fragments, core, root, run);
  if (fusion_stopped(run)) return stopped_run_outcome(fragments, core, rankings.ego.scores);
  ScoreMap fused = rrf_fused_scores(rankings, core, k_);
  return finish_fusion(std::move(rankings), std::move(fused), fragments, core);
}

ScoreMap pit_fused_scores(const FusionBaseRankings& rankings, const CoreSet& core, double blend,
                          double agreement_bonus, uint64_t agreement_top_k) {
  const NormalizedScores a = normalize_scores(rankings.ego.scores, rankings.ego_ids, core, agreement_top_k);
  const NormalizedScores b = normalize_scores(rankings.bm25.scores, rankings.bm25_ids, core, agreement_top_k);

  auto value_in = [](const ScoreMap& m, const FragmentId& id) {
    auto it = m.find(id);
    return it == m.end() ? 0.0 : it->second;
  };
  ScoreMap fused;
  auto blend_one = [&](const FragmentId& id) {
    if (fused.count(id)) return;
    double f = blend * value_in(a.transformed, id) + (1.0 - blend) * value_in(b.transformed, id);
    if (a.top.count(id) && b.top.count(id)) f += agreement_bonus;
    fused.emplace(id, f);
  };
  for (const auto& [id, v] : a.transformed) blend_one(id);
  for (const auto& [id, v] : b.transformed) blend_one(id);

  if (env_is("QUORVEL_PIT_SHAPE", "flat")) {
    divide_by_max(fused);
    for (const FragmentId& id : core) fused.insert_or_assign(id, 1.0);
    return fused;
  }

  // Quantile shape: the fused order takes on the ego score distribution.
  std::vector<double> ego_values;
  for (const auto& [id, s] : fusion_ranking_entries(rankings.ego.scores, core, rankings.ego_ids))
    ego_values.push_back(s);
  std::sort(ego_values.begin(), ego_values.end(), [](double x, double y) { return total_order_cmp(x, y) < 0; });
  std::vector<std::pair<const FragmentId*, double>> positive;
  for (const auto& [id, v] : fused)
    if (v > 0.0) positive.emplace_back(&id, v);
  sort_ranking(positive);
  ScoreMap shaped;
  if (ego_values.empty()) {
    for (const auto& [id, v] : positive) shaped.emplace(*id, v);
  } else {
    const size_t n = positive.size();
    const double last_index = static_cast<double>(ego_values.size() - 1);
    size_t first = 0;
    while (first < n) {
      size_t last = first;
      while (last + 1 < n && same_bits(positive[last + 1].second, positive[first].second)) ++last;
      size_t index = ego_values.size() - 1;
      if (n > 1) {
        const double q = (static_cast<double>(n - 1) - static_cast<double>(first + last) / 2.0) /
                         static_cast<double>(n - 1);
        const double rounded = std::round(q * last_index);
        index = rounded < 0.0 ? 0 : std::min(static_cast<size_t>(rounded), ego_values.size() - 1);
      }
      for (size_t i = first; i <= last; ++i) shaped.insert_or_assign(*positive[i].first, ego_values[index]);
      first = last + 1;
    }
  }
  for (const FragmentId& id : core) {
    auto it = rankings.ego.scores.find(id);
    if (it != rankings.ego.scores.end()) shaped.insert_or_assign(id, it->second);
  }
  return shaped;
}

ScorerOutcome PitScorer::score(std::span<const Fragment> fragments, const CoreSet& core, std::span<const DiffHunk>,
                               RepoRoot root, const FragmentIdMap<double>&, const RunPtr& run) const {
  FusionBaseRankings rankings = fusion_base_rankings(graph_depth_, fragments, core, root, run);
  if (fusion_stopped(run)) return stopped_run_outcome(fragments, core, rankings.ego.scores);
  ScoreMap fused = pit_fused_scores(rankings, core, blend_, agreement_bonus_, agreement_top_k_);
  return finish_fusion(std::move(rankings), std::move(fused), fragments, core);
}

}  // namespace quorvel
