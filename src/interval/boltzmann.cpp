#include "interval/boltzmann.h"

#include <algorithm>
#include <cmath>

#include "interval/boltzmann_internal.h"
#include "interval/core_select.h"
#include "interval/span_index.h"
#include "util/stoppable_sort.h"

namespace quorvel {

// Iterator step: the next entry whose key score x exp(-lambda x tokens) is
// positive, with that key.
static std::optional<std::pair<double, const Fragment*>> next_boltzmann_candidate(std::span<const BoltzmannEntry> entries,
                                                                           double lambda, size_t& cursor) {
  while (cursor < entries.size()) {
    const BoltzmannEntry& e = entries[cursor++];
    const double key = e.score * std::exp(-lambda * static_cast<double>(e.fragment->token_count));
    if (key > 0.0) return std::pair(key, e.fragment);
  }
  return std::nullopt;
}

BoltzmannPool::BoltzmannPool(std::span<const Fragment> fragments, const CoreSet& core, const ScoreMap& scores) {
  // A selection stopped on its way ranks the fragments met so far.
  uint64_t step = 0;
  size_t cursor = 0;
  while (const Fragment* f = next_fragment_in_set(fragments, core, cursor)) {
    if (selection_should_stop_at(++step)) return;
    core_.push_back(f);
  }
  if (!stable_sort_unless_stopped(
          core_, [](const Fragment* a, const Fragment* b) { return a->token_count < b->token_count; },
          [] { return selection_should_stop_at(0); }))
    return;
  // A fragment without a score, or with no tokens, is never a candidate.
  for (const Fragment& f : fragments) {
    if (selection_should_stop_at(++step)) return;
    if (f.token_count == 0 || (!core.empty() && core.count(f.id))) continue;
    auto it = scores.find(f.id);
    if (it != scores.end()) others_.push_back({&f, it->second});
  }
}

template <class Accept>
uint32_t BoltzmannPool::run(uint32_t budget, double lambda, Accept&& accept) const {
  uint64_t used = 0;
  SpanIndex spans;
  auto try_accept = [&](const Fragment& f) {
    // A fragment is taken at most once, even when the slice repeats its id.
    if (used + f.token_count > budget || is_selected(spans, f.id) || overlaps_selected_span(spans, f)) return;
    insert_fragment_span(spans, f.id);
    used += f.token_count;
    accept(f);
  };
  // A selection stopped on its way keeps what it took.
  uint64_t step = 0;
  for (const Fragment* f : core_) {
    if (selection_should_stop_at(++step)) return static_cast<uint32_t>(used);
    try_accept(*f);
  }

  std::vector<std::pair<double, const Fragment*>> candidates;
  size_t cursor = 0;
  while (auto c = next_boltzmann_candidate(others_, lambda, cursor)) {
    if (selection_should_stop_at(++step)) return static_cast<uint32_t>(used);
    candidates.push_back(*c);
  }
  if (!stable_sort_unless_stopped(
          candidates, [](const auto& a, const auto& b) { return a.first > b.first; },
          [] { return selection_should_stop_at(0); }))
    return static_cast<uint32_t>(used);
  for (const auto& [key, f] : candidates) {
    if (selection_should_stop_at(++step)) break;
    try_accept(*f);
  }
  return static_cast<uint32_t>(used);
}

GreedyResult BoltzmannPool::select(uint32_t budget, double lambda) const {
  GreedyResult result;
  result.tokens_used = run(budget, lambda, [&](const Fragment& f) { result.fragments.push_back(f); });
  result.greedy_iters = result.fragments.size();
  return result;
}

uint32_t BoltzmannPool::tokens_used(uint32_t budget, double lambda) const {
  return run(budget, lambda, [](const Fragment&) {});
}

GreedyResult boltzmann_select(std::span<const Fragment> fragments, const CoreSet& core, const ScoreMap& scores,
                              uint32_t budget, double lambda) {
  if (fragments.empty()) return {};
  return BoltzmannPool(fragments, core, scores).select(budget, lambda);
}

uint32_t boltzmann_tokens_used(std::span<const Fragment> fragments, const CoreSet& core, const ScoreMap& scores,
                               uint32_t budget, double lambda) {
  if (fragments.empty()) return 0;
  return BoltzmannPool(fragments, core, scores).tokens_used(budget, lambda);
}

}  // namespace quorvel
