#include "interval/candidate_order.h"

#include <algorithm>

#include "interval/interval_common.h"

namespace quorvel {

uint8_t tier_of(const ChangedFileTiers* tiers, std::string_view path) {
  if (!tiers) return 0;
  auto it = tiers->find(path);
  return it == tiers->end() ? 0 : it->second;
}

double candidate_score(const FlatFragmentIdMap<double>* mass, const Fragment& f) {
  if (!mass) return 0.0;
  auto it = mass->find(f.id);
  return it == mass->end() ? 0.0 : it->second;
}

CandidateKey candidate_key(const ComparisonContext& context, const Fragment& f, uint32_t tokens) {
  return {&f, tier_of(context.tiers, f.path()),
          candidate_score(context.changed_line_mass, f) / static_cast<double>(std::max<uint32_t>(tokens, 1))};
}

int compare_candidate_keys(const CandidateKey& a, const CandidateKey& b) {
  if (a.tier != b.tier) return a.tier < b.tier ? -1 : 1;
  if (int c = total_order_cmp(b.density, a.density); c != 0) return c;
  const Fragment& fa = *a.fragment;
  const Fragment& fb = *b.fragment;
  if (int c = fa.path().compare(fb.path()); c != 0) return c < 0 ? -1 : 1;
  if (fa.start_line() != fb.start_line()) return fa.start_line() < fb.start_line() ? -1 : 1;
  if (fa.end_line() != fb.end_line()) return fa.end_line() < fb.end_line() ? -1 : 1;
  return 0;
}

int compare_candidates(const ComparisonContext& context, const Fragment& a, uint32_t tokens_a, const Fragment& b,
                       uint32_t tokens_b) {
  return compare_candidate_keys(candidate_key(context, a, tokens_a), candidate_key(context, b, tokens_b));
}

Representation representative_of(const Fragment& f, const FragmentIdMap<Fragment>& alternatives,
                                  const FragmentIdMap<Fragment>* excerpts) {
  Representation r{&f, nullptr};
  if (excerpts) {
    auto it = excerpts->find(f.id);
    if (it != excerpts->end() &&
        static_cast<double>(span_of(f.id)) * 0.5 >= static_cast<double>(span_of(it->second.id)))
      r.chosen = &it->second;
  }
  auto alt = alternatives.find(f.id);
  if (alt != alternatives.end() && alt->second.token_count < r.chosen->token_count) r.alternative = &alt->second;
  return r;
}

}  // namespace quorvel
