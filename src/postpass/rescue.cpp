/*
 * Spends a capped share of the budget on files that neither the selection nor the core touches. A
 * threshold is drawn from the positive scores outside the core, and the fragments that reach it
 * become candidates, signatures being judged by the best score among longer fragments on their
 * line as well as their own. The candidates are then sorted and taken greedily while the reserve
 * lasts. The set of selected paths serves both the filtering and the greedy loop, and its growth
 * with each pick keeps the pass to one fragment per file.
 */
#include "postpass/rescue.h"

#include <algorithm>
#include <cmath>
#include <memory_resource>
#include <unordered_map>

#include "interval/interval_common.h"
#include "interval/span_index.h"
#include "postpass/rescue_internal.h"
#include "types/arena_texts.h"
#include "resource/settings.h"

namespace quorvel {

namespace {

struct RescueCandidate {
  const Fragment* fragment;
  double score;
};

// Higher scores come first; at equal scores a non-signature precedes a signature, then path, start
// and end line decide, so the input order does not settle ties between different ranges. The
// scores go through total_order_cmp because a plain comparison of doubles would not give std::sort
// a valid order if a NaN turned up.
bool rescue_before(const RescueCandidate& a, const RescueCandidate& b) {
  if (int c = total_order_cmp(a.score, b.score); c != 0) return c > 0;
  const bool sig_a = is_signature_kind(a.fragment->kind);
  const bool sig_b = is_signature_kind(b.fragment->kind);
  if (sig_a != sig_b) return !sig_a;
  if (int c = a.fragment->path().compare(b.fragment->path()); c != 0) return c < 0;
  if (a.fragment->start_line() != b.fragment->start_line())
    return a.fragment->start_line() < b.fragment->start_line();
  return a.fragment->end_line() < b.fragment->end_line();
}

}  // namespace

std::optional<double> rescue_threshold(std::vector<double> positive_scores, double pct) {
  if (positive_scores.empty()) return std::nullopt;
  const size_t k = positive_scores.size();
  // With k = 10 and pct = 0.75 the product is 2.5, so idx is 2, the third highest score. A pct of
  // 0 gives the lowest score, and a pct of 1 or more the highest.
  const double product = (1.0 - pct) * static_cast<double>(k);
  size_t idx = 0;
  // The product is compared with k before the cast, since casting a double that size_t cannot hold
  // is undefined.
  if (product > 0.0) idx = product >= static_cast<double>(k) ? k - 1 : static_cast<size_t>(product);
  idx = std::min(idx, k - 1);
  // The value at idx of the descending order.
  std::nth_element(positive_scores.begin(), positive_scores.begin() + static_cast<std::ptrdiff_t>(idx),
                   positive_scores.end(), [](double a, double b) { return total_order_cmp(a, b) > 0; });
  return positive_scores[idx];
}

void rescue_pass(std::vector<Fragment>& selection, std::span<const Fragment> run_fragments, const CoreSet& core,
                 const ScoreIndex& scores, uint32_t budget, const ArenaTextSet* admitted_paths) {
  uint64_t used = 0;
  for (const Fragment& f : selection) used += f.token_count;
  const uint64_t remaining = used >= budget ? 0 : budget - used;
  const RescueSettings settings = rescue_settings();
  // The reserve is a fraction of the whole budget, capped by what is left of it. With a budget of
  // 1000, a fraction of 0.1 and 940 tokens used, it is min(100, 60) = 60.
  const uint64_t rescue_budget =
      std::min<uint64_t>(clamp_to_u32(settings.budget_fraction * static_cast<double>(budget)), remaining);
  if (rescue_budget == 0) return;

  // Each run fragment's score (0.0 when missing), looked up once.
  std::vector<double> run_scores(run_fragments.size(), 0.0);
  std::vector<double> positive;
  positive.reserve(run_fragments.size());
  for (size_t i = 0; i < run_fragments.size(); ++i) {
    const std::optional<double> score = scores.find(run_fragments[i].id);
    if (!score) continue;
    run_scores[i] = *score;
    // Scores of core fragments do not enter the percentile, so they cannot shift the threshold.
    if (*score > 0.0 && !core.count(run_fragments[i].id)) positive.push_back(*score);
  }
  const std::optional<double> threshold = rescue_threshold(std::move(positive), settings.min_score_percentile);
  if (!threshold || (std::isinf(*threshold) && *threshold > 0.0)) return;

  FragmentIdSet selected;
  PathSet paths;
  for (const Fragment& f : selection) {
    selected.insert(f.id);
    insert_path(paths, f.path());
  }
  // The tables by core path and by signature line live in an arena: a pass
  // over a huge change frees a few large blocks, not a node (and a path or
  // lists) per entry.
  Arena arena;
  auto& core_paths = arena_table<std::pmr::unordered_set<std::string_view, PathHash, std::equal_to<>>>(arena);
  for (const FragmentId& id : core) core_paths.insert(id.path_str());
  const bool outside_core = std::any_of(selection.begin(), selection.end(),
                                        [&](const Fragment& f) { return !core_paths.count(f.path()); });
  // The admitted paths bind only when the selection already reaches beyond the core's files; a
  // selection confined to them leaves the rescue open to any file.
  const ArenaTextSet* restrict_to = admitted_paths && outside_core ? admitted_paths : nullptr;

  // Candidates by every test but the score; signatures wait for the scores
  // of the fragments that start on their line.
  auto eligible = [&](const Fragment& f) {
    // This tests the fragment against the whole reserve; the running total is checked in the
    // greedy loop at the end.
    if (f.token_count > rescue_budget || selected.count(f.id) || core.count(f.id)) return false;
    const std::string_view path = f.path();
    if (core_paths.count(path) || paths.count(path)) return false;
    return !restrict_to || restrict_to->count(path) > 0;
  };
  std::vector<RescueCandidate> candidates;
  std::vector<size_t> signatures;
  for (size_t i = 0; i < run_fragments.size(); ++i) {
    const Fragment& f = run_fragments[i];
    if (is_signature_kind(f.kind)) {
      if (eligible(f)) signatures.push_back(i);
    } else if (run_scores[i] >= *threshold && eligible(f)) {
      candidates.push_back({&f, run_scores[i]});
    }
  }
  if (!signatures.empty()) {
    // A signature's score is raised to the score of every run fragment of its
    // file that starts on its line and ends after it. Keys hash the path once
    // per run of fragments sharing it.
    struct Key {
      size_t path_hash;
      std::string_view path;
      uint32_t start;
      bool operator==(const Key& o) const { return path_hash == o.path_hash && start == o.start && path == o.path; }
    };
    struct KeyHash {
      size_t operator()(const Key& k) const noexcept { return k.path_hash * 31 + k.start; }
    };
    const Text* last_path = nullptr;
    size_t last_hash = 0;
    auto key_of = [&](const Fragment& f) {
      // Comparing the pointer is enough to reuse the hash: a different Text object with the same
      // path is hashed again from its characters and gives the same value.
      if (f.id.path.get() != last_path) {
        last_path = f.id.path.get();
        last_hash = std::hash<std::string_view>{}(*last_path);
      }
      return Key{last_hash, f.path(), f.start_line()};
    };
    // Per (path, line): the signatures there, and every run fragment there
    // as (end line, score). raised[k] is signatures[k]'s score.
    struct AtLine {
      using allocator_type = std::pmr::polymorphic_allocator<>;
      // The allocator_type alias and this constructor let the map hand its arena to each new
      // entry, so both vectors allocate there too.
      explicit AtLine(const allocator_type& arena) : signatures(arena), fragments(arena) {}
      std::pmr::vector<size_t> signatures;
      std::pmr::vector<std::pair<uint32_t, double>> fragments;
    };
    auto& at_line = arena_table<std::pmr::unordered_map<Key, AtLine, KeyHash>>(arena);
    // The signatures' lines go in first, so that the next loop stores only fragments that share a
    // line with one of them.
    for (size_t k = 0; k < signatures.size(); ++k)
      at_line[key_of(run_fragments[signatures[k]])].signatures.push_back(k);
    for (size_t j = 0; j < run_fragments.size(); ++j) {
      const Fragment& full = run_fragments[j];
      auto it = at_line.find(key_of(full));
      if (it != at_line.end()) it->second.fragments.emplace_back(full.end_line(), run_scores[j]);
    }
    std::vector<double> raised(signatures.size());
    for (auto& [key, line] : at_line) {
      // Sorted by end line, with the best score of every later end.
      auto& frags = line.fragments;
      std::sort(frags.begin(), frags.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      // best_after[i] is the best score from index i onwards; the extra last slot answers for a
      // signature that nothing outlasts. Ends and scores (10, 0.2), (20, 0.9), (30, 0.4) give 0.9,
      // 0.9, 0.4 and minus infinity, so a signature ending at 10 looks at index 1 and gets 0.9.
      std::vector<double> best_after(frags.size() + 1, -HUGE_VAL);
      for (size_t i = frags.size(); i > 0; --i) best_after[i - 1] = max_ignoring_nan(best_after[i], frags[i - 1].second);
      for (size_t k : line.signatures) {
        const uint32_t end = run_fragments[signatures[k]].end_line();
        // The upper bound passes over equal ends, so neither the signature itself nor a fragment
        // with the same range counts as longer.
        const size_t first_after = static_cast<size_t>(
            std::upper_bound(frags.begin(), frags.end(), end, [](uint32_t e, const auto& f) { return e < f.first; }) -
            frags.begin());
        raised[k] = max_ignoring_nan(run_scores[signatures[k]], best_after[first_after]);
      }
    }
    for (size_t k = 0; k < signatures.size(); ++k)
      if (raised[k] >= *threshold) candidates.push_back({&run_fragments[signatures[k]], raised[k]});
  }
  std::sort(candidates.begin(), candidates.end(), rescue_before);

  SpanIndex spans;
  for (const Fragment& f : selection) insert_fragment_span(spans, f.id);
  uint64_t rescued = 0;
  for (const RescueCandidate& c : candidates) {
    const Fragment& f = *c.fragment;
    // The path is tested again because an earlier pick may have claimed the file since the
    // filtering. A candidate that does not fit is skipped without ending the loop: with 50 of 60
    // tokens spent, one of 20 is passed over and a later one of 10 is still taken.
    if (paths.count(std::string_view(f.path())) || rescued + f.token_count > rescue_budget ||
        is_selected(spans, f.id) || overlaps_selected_span(spans, f))
      continue;
    selection.push_back(f);
    insert_fragment_span(spans, f.id);
    insert_path(paths, f.path());
    rescued += f.token_count;
  }
}

}  // namespace quorvel
