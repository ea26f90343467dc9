#include "interval/boltzmann.h"

#include <algorithm>
#include <cmath>

#include "interval/boltzmann_internal.h"
#include "interval/span_index.h"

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
  size_t cursor = 0;
  while (const Fragment* f = next_fragment_in_set(fragments, core, cursor)) core_.push_back(f);
  std::stable_sort(core_.begin(), core_.end(),
                   [](const Fragment* a, const Fragment* b) { return a->token_count < b->token_count; });
  // A fragment without a score, or with no tokens, is never a candidate.
  for (const Fragment& f : fragments) {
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
  for (const Fragment* f : core_) try_accept(*f);

  std::vector<std::pair<double, const Fragment*>> candidates;
  size_t cursor = 0;
  while (auto c = next_boltzmann_candidate(others_, lambda, cursor)) candidates.push_back(*c);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [key, f] : candidates) try_accept(*f);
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
