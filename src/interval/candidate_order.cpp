#include "interval/candidate_order.h"

#include <algorithm>

#include "interval/interval_common.h"

namespace quorvel {

uint8_t tier_of(const ChangedFileTiers* tiers, std::string_view path) {
  if (!tiers) return 0;
  auto it = tiers->find(path);
  return it == tiers->end() ? 0 : it->second;
}

double candidate_score(const FragmentIdMap<double>* mass, const Fragment& f) {
  if (!mass) return 0.0;
  auto it = mass->find(f.id);
  return it == mass->end() ? 0.0 : it->second;
}

int compare_candidates(const ComparisonContext& context, const Fragment& a, uint32_t tokens_a, const Fragment& b,
                       uint32_t tokens_b) {
  if (context.tiers) {
    const uint8_t ta = tier_of(context.tiers, a.path());
    const uint8_t tb = tier_of(context.tiers, b.path());
    if (ta != tb) return ta < tb ? -1 : 1;
  }
  const double da = candidate_score(context.changed_line_mass, a) / static_cast<double>(std::max<uint32_t>(tokens_a, 1));
  const double db = candidate_score(context.changed_line_mass, b) / static_cast<double>(std::max<uint32_t>(tokens_b, 1));
  if (int c = total_order_cmp(db, da); c != 0) return c;
  if (int c = a.path().compare(b.path()); c != 0) return c < 0 ? -1 : 1;
  if (a.start_line() != b.start_line()) return a.start_line() < b.start_line() ? -1 : 1;
  if (a.end_line() != b.end_line()) return a.end_line() < b.end_line() ? -1 : 1;
  return 0;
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
