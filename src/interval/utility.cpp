/*
 * Scores how much a fragment adds to a selection: each need it relates to raises that need's
 * coverage, and the gain is the weighted rise of the coverage's square root, so repeated cover
 * pays less and less. A state built from the non-core scores holds the coverage, weights, caches
 * and bonus total. Candidates are weighed against it without changing coverage, as gain or as gain
 * per token scaled by directory proximity; recording a chosen fragment then writes its coverage
 * and weights and adds its bonuses. The value of the whole selection is recomputed from that
 * coverage plus the bonuses.
 */
#include "interval/utility.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory_resource>
#include <unordered_set>

#include "interval/core_select.h"
#include "interval/interval_common.h"
#include "interval/utility_internal.h"
#include "resource/settings.h"
#include "types/arena_texts.h"
#include "types/identifiers.h"
#include "types/test_path.h"
#include "util/paths.h"
#include "util/stop_poll.h"
#include "util/text.h"
#include "util/thread_owned.h"

namespace quorvel {

namespace {

// Relatedness values of the selection utility.
struct RelatednessValues {
  double impact_in_file = 0.15;
  double label_on_signature = 0.7;
  double label_same_file = 1.0;
  double label_no_path = 0.5;
  double label_other_file = 0.3;
  double test_by_test_fragment = 0.6;
  double impact_named = 0.8;
  double other_named = 0.3;
  // Unlike the values above, this is a need's weight and not a relatedness: next_identifier_need
  // gives it to the needs it makes from identifiers.
  double identifier_need_weight = 0.5;
};
constexpr RelatednessValues kRel{};

constexpr std::string_view kImpact = "impact";
constexpr std::string_view kTest = "test";
constexpr std::string_view kDefinition = "definition";

// The test is false for NaN as well as for zero and negatives, so all of them count as no coverage
// and never reach sqrt.
double root_of(double x) { return x > 0.0 ? std::sqrt(x) : 0.0; }

// min(score / r_cap, 1), with a NaN ratio giving 1 like a NaN-ignoring min.
double capped_score_ratio(double score, double r_cap) { return std::fmin(score / r_cap, 1.0); }

// need_relatedness with the fragment's test-likeness worked out at most once
// per fragment (`test_like` caches it).
double relatedness(const Fragment& f, const LoweredLabel& label, const NeedView& n, std::optional<bool>& test_like) {
  const std::string_view name = n.name;
  const bool label_match = label.present() && label.text() == name;
  const bool same_file = n.path && *n.path == f.path();
  const bool impact = n.role == kImpact;
  // The order of these cases matters. An impact need in its own file stops here at 0.15, even when
  // the label equals the need's name and would otherwise give 0.7 or 1.0.
  if (impact && same_file) return kRel.impact_in_file;
  // A signature gets 0.7 whatever the need's path, so this stands before the path is looked at; a
  // non-signature with the same label gets 1.0, 0.5 or 0.3 by path.
  if (label_match && is_signature_kind(f.kind)) return kRel.label_on_signature;
  if (label_match) {
    if (same_file) return kRel.label_same_file;
    return n.path ? kRel.label_other_file : kRel.label_no_path;
  }
  const bool named = f.identifiers && f.identifiers->count(name) > 0;
  if (n.role == kTest) {
    if (!named) return 0.0;
    // The path test runs only once a test need is named by the fragment, and its answer serves the
    // fragment's other needs. The caller must therefore pass a fresh optional for each fragment.
    if (!test_like)
      test_like = is_test_path(f.path()) || (label.present() && label.text().starts_with("test_"));
    return *test_like ? kRel.test_by_test_fragment : kRel.other_named;
  }
  if (impact && named) return kRel.impact_named;
  if (named) return kRel.other_named;
  return 0.0;
}

// The sum over the needs, in list order, of min(coverage, 1): through the
// state's slots, built once per need list and kept by record.
double coverage_sum(const NeedList& needs, const UtilityState& u) {
  UtilityState::CoverageSlots& c = u.coverage_slots;
  // The cache is recognised by the address of the need vector alone, so that vector must not
  // change while a state refers to it. A null slot is a need with no coverage entry yet;
  // record_fragment_utility fills it when the entry appears.
  if (c.needs != &needs.needs()) {
    c.needs = &needs.needs();
    c.slots.clear();
    for (const Need& n : needs.needs()) {
      auto it = u.coverage.find(NeedKeyView{n.role, n.name});
      c.slots.push_back(it == u.coverage.end() ? nullptr : &it->second);
    }
    c.sum.reset();
  }
  if (!c.sum) {
    double j = 0.0;
    // A need counts at most 1 however far its coverage goes: coverages 0.4, 1.3 and none sum to
    // 1.4. A NaN coverage counts as 1, since fmin ignores NaN.
    for (const double* slot : c.slots) j += std::fmin(slot ? *slot : 0.0, 1.0);
    c.sum = j;
  }
  return *c.sum;
}

// The gain of f against u, one need at a time; `stored_weights` selects the
// record variant, which weighs each raise by the weight already recorded for
// the key.
GainReport evaluate_gain(const Fragment& f, const NeedList& needs, const UtilityState& u, double score,
                         bool stored_weights, bool keep_updates, const RelatedNeeds* related = nullptr) {
  GainReport report;
  thread_local std::vector<uint32_t>* computed_slot = nullptr;
  // The index buffer belongs to the thread and is reused between calls, so it is cleared before it
  // is filled below.
  std::vector<uint32_t>& computed = thread_owned(computed_slot);
  std::optional<LoweredLabel> label;
  // There are three sources of needs: with an empty list, the fragment's own identifiers stand in
  // as needs; with `related`, relatedness is already worked out and no label is needed; otherwise
  // the related needs are searched for here.
  if (needs.empty()) {
    label.emplace(f);
  } else if (related) {
    // No related need: no gain, no match, no bonus.
    if (related->empty()) return report;
  } else {
    label.emplace(f);
    computed.clear();
    needs.related_needs(f, *label, computed);
    if (computed.empty()) return report;
  }

  // The score adds the same amount to every need the fragment touches, at most eta: with r_cap 2,
  // a score of 1 adds half of eta and a score of 5 adds all of it. A cap of zero or less adds
  // nothing.
  const double q = u.r_cap > 0.0 ? u.eta * capped_score_ratio(score, u.r_cap) : 0.0;
  auto weight_of_path = [&]() {
    const PathRoleWeights& roles = *u.path_role_weights;
    auto it = roles.find(std::string_view(f.path()));
    return it == roles.end() ? 1.0 : it->second;
  };
  std::optional<bool> test_like;
  auto examine = [&](const NeedView& n, double k) {
    // Written as a negation so that a NaN relatedness is skipped too. A skipped need gets no share
    // of q, so a high score alone covers nothing.
    if (!(k > 0.0)) return;
    // The path weight scales the relatedness only, before q is added, and only for impact needs. A
    // path without an entry weighs 1.
    if (n.role == kImpact && u.path_role_weights && !u.path_role_weights->empty()) k *= weight_of_path();
    report.matched = true;
    const NeedKeyView key{n.role, n.name};
    auto it = u.coverage.find(key);
    const double old = it == u.coverage.end() ? 0.0 : it->second;
    const double raised = k + q;
    // Coverage never falls: a weaker fragment leaves it as it was and gains 0 for this need. A NaN
    // entry is replaced, because fmax would otherwise have to choose by ignoring it.
    const double next = std::isnan(old) ? raised : std::fmax(old, raised);
    double weight = n.weight;
    if (stored_weights) {
      auto w = u.need_weights.find(key);
      if (w != u.need_weights.end()) weight = w->second;
    }
    // Raising coverage from 0.25 to 0.64 at weight 0.5 gains (0.8 - 0.5) * 0.5 = 0.15. The state
    // is not written during the loop, so every need is measured against the same starting
    // coverage.
    report.gain += (root_of(next) - root_of(old)) * weight;
    // The update carries the need's own weight even when the gain used a stored one, since the
    // recorder merges the two itself. Its role and name must stay alive until the updates are
    // applied.
    if (keep_updates) report.updates.push_back(CoverageUpdate{n.role, n.name, next, n.weight});
  };

  if (needs.empty()) {
    if (f.identifiers) {
      auto cursor = f.identifiers->begin();
      while (auto n = next_identifier_need(*f.identifiers, cursor))
        examine(*n, relatedness(f, *label, *n, test_like));
    }
  } else if (related) {
    for (const RelatedNeed& r : *related) examine(view_of(needs.needs()[r.need]), r.relatedness);
  } else {
    for (uint32_t i : computed) {
      const NeedView n = view_of(needs.needs()[i]);
      examine(n, relatedness(f, *label, n, test_like));
    }
  }

  const RelatednessSettings& rs = relatedness_settings();
  // The bonus needs a real list of needs and a positive gain. It shrinks as the list gets covered:
  // with 4 needs and a capped sum of 3, a quarter of it is left, and at full coverage none.
  if (!needs.empty() && report.gain > 0.0 && !(score < rs.min_rel_for_bonus)) {
    const double j = u.coverage.empty() ? 0.0 : coverage_sum(needs, u);
    const double count = static_cast<double>(needs.needs().size());
    report.relatedness_bonus_term = rs.relatedness_bonus * score * std::fmax(1.0 - j / count, 0.0);
  }
  // This bonus depends on a match and not on a gain, so a fragment whose needs are already covered
  // as well still earns it.
  if (report.matched && u.r_cap > 0.0)
    report.structural_bonus_term = u.structural_bonus_weight * capped_score_ratio(score, u.r_cap);
  return report;
}

size_t common_prefix(const std::vector<std::string>& a, const std::vector<std::string_view>& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

double proximity_factor(const Fragment& f, const UtilityState& u) {
  if (u.core_dirs.empty()) return 1.0;
  const std::string_view path = f.path();
  // Neighbouring candidates often share a file, so the last answer is tried before the map. A
  // negative proximity_last means that there is none yet. Neither cache is cleared here, so the
  // core directories and the decay must stay fixed once factors are stored.
  if (u.proximity_last >= 0.0 && path == u.proximity_last_path) return u.proximity_last;
  double factor = 1.0;
  if (auto it = u.proximity_cache.find(path); it != u.proximity_cache.end()) {
    factor = it->second;
  } else {
    const std::vector<std::string_view> dir = parent_components(path).value_or(std::vector<std::string_view>{});
    size_t best = SIZE_MAX;
    for (const auto& core : u.core_dir_components) {
      const size_t shared = common_prefix(core, dir);
      // The distance counts the steps up to the common ancestor and down again: from a/b/c to a/d
      // it is 3 + 2 - 2 = 3. The nearest core directory decides.
      best = std::min(best, core.size() + dir.size() - 2 * shared);
    }
    // A fragment in a core directory keeps the factor 1. With a decay of 0.5, a distance of 2
    // gives 1 / (1 + 1) = 0.5.
    if (best != SIZE_MAX && best > 0) factor = 1.0 / (1.0 + u.proximity_decay * static_cast<double>(best));
    u.proximity_cache.emplace(std::string(path), factor);
  }
  u.proximity_last_path.assign(path);
  u.proximity_last = factor;
  return factor;
}

// The median of values sorted under the total order of f64 (not empty).
double median_of_sorted(const std::vector<double>& values) {
  const size_t n = values.size();
  // An even count takes the mean of the middle two: 1, 2, 4, 10 gives 3. An empty list would index
  // out of range, so the caller handles that case first.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

}  // namespace

size_t NeedKeyHash::operator()(NeedKeyView k) const noexcept {
  const size_t a = std::hash<std::string_view>{}(k.role);
  const size_t b = std::hash<std::string_view>{}(k.name);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// The label is copied only when lowering may change it. Otherwise text_ views the fragment's own
// string, so the fragment must outlive this object.
LoweredLabel::LoweredLabel(const Fragment& f) {
  if (!f.label) return;
  present_ = true;
  const std::string& label = *f.label;
  bool ascii = true;
  bool upper = false;
  for (unsigned char c : label) {
    if (c >= 0x80) {
      // Once a byte is not ASCII the full to_lower is used whatever the case of the rest, so
      // looking further has no use.
      ascii = false;
      break;
    }
    upper |= c >= 'A' && c <= 'Z';
  }
  if (ascii && !upper) {
    text_ = label;
    return;
  }
  storage_ = ascii ? to_lower_ascii(label) : to_lower(label);
  text_ = storage_;
}

// Needs are indexed by their position in the caller's vector, which is kept by pointer: it must
// outlive the list and keep its order. Each index list is ascending, because the positions are
// added in order.
NeedList::NeedList(const std::vector<Need>& needs) : needs_(&needs) {
  for (uint32_t i = 0; i < needs.size(); ++i) {
    const Need& n = needs[i];
    by_name_[n.name].push_back(i);
    name_filter_.add(n.name);
    if (n.role == kImpact && n.path) impact_by_path_[*n.path].push_back(i);
  }
}

bool NeedList::walks_identifiers(const IdentifierList& identifiers) const {
  // Walks the identifiers unless they outnumber the distinct need names by more than eight to one.
  // With 10 names, 800 identifiers are not walked: each name is looked up among them instead.
  return identifiers.size() <= 8 * by_name_.size();
}

void NeedList::add_identifier_needs(const IdentifierList& identifiers, std::vector<uint32_t>& out) const {
  if (walks_identifiers(identifiers)) {
    for (std::string_view id : identifiers) add_named_need(id, out);
  } else {
    // Needs sharing a name are matched with one lookup, through the first of them. The map's order
    // is not the list's order, so the caller sorts the result.
    for (const auto& [name, indices] : by_name_)
      if (identifiers.count(needs()[indices.front()].name)) out.insert(out.end(), indices.begin(), indices.end());
  }
}

void NeedList::related_needs(const Fragment& f, const LoweredLabel& label, std::vector<uint32_t>& out) const {
  related_needs_without_identifiers(f, label, out);
  if (f.identifiers && !f.identifiers->empty()) add_identifier_needs(*f.identifiers, out);
  if (out.size() > 1) {
    // A need can be found by label, by path and by identifier at once. Left in twice, it would add
    // its gain twice; sorting also restores list order, so gains are summed in the same order on
    // each run.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
}

RelatedNeedsTable::RelatedNeedsTable(std::span<const Fragment> fragments, const NeedList& needs,
                                     const std::function<bool()>& stopped) {
  // An empty need list leaves the table without spans, and evaluate_gain then makes needs from
  // identifiers instead.
  if (needs.empty()) return;
  StopPoll stop(stopped, kStopPeriods.blocks);
  // Fragments a block at a time, their identifiers walked in lockstep.
  constexpr size_t kBlock = 32;
  std::vector<uint32_t> ends;
  ends.reserve(fragments.size());
  std::vector<std::vector<uint32_t>> found(kBlock);
  std::vector<std::optional<LoweredLabel>> labels(kBlock);
  std::vector<IdentifierList::const_iterator> cursors(kBlock);
  std::vector<IdentifierList::const_iterator> stops(kBlock);
  const Text* impact_path = nullptr;
  const std::vector<uint32_t>* impact = nullptr;
  for (size_t base = 0; base < fragments.size(); base += kBlock) {
    if (stop.should_stop()) {
      // Spans are built only after the last block, so a stopped build drops its entries and leaves
      // no span for any fragment, rather than a table covering some of them.
      entries_ = {};
      return;
    }
    const size_t n = std::min(kBlock, fragments.size() - base);
    size_t active = 0;
    for (size_t b = 0; b < n; ++b) {
      const Fragment& f = fragments[base + b];
      found[b].clear();
      labels[b].emplace(f);
      // The label's need, and the impact needs of the file (looked up once
      // per run of fragments sharing it).
      if (labels[b]->present()) needs.add_named_need(labels[b]->text(), found[b]);
      // Compares the shared path text by address, so a run of fragments of one file costs one
      // lookup. An equal path held in another text is merely looked up again.
      if (f.id.path.get() != impact_path) {
        impact_path = f.id.path.get();
        impact = needs.impact_needs_in(*impact_path);
      }
      if (impact) found[b].insert(found[b].end(), impact->begin(), impact->end());
      // Equal cursors mark a slot with nothing to walk. Resetting both also clears what the
      // previous block left in the slot.
      cursors[b] = stops[b] = IdentifierList::const_iterator();
      if (!f.identifiers || f.identifiers->empty()) continue;
      if (needs.walks_identifiers(*f.identifiers)) {
        cursors[b] = f.identifiers->begin();
        stops[b] = f.identifiers->end();
        ++active;
      } else {
        needs.add_identifier_needs(*f.identifiers, found[b]);
      }
    }
    // Each round takes one identifier from every unfinished fragment, and `active` counts those
    // left. The order in which needs are found does not matter, as each list is sorted below.
    while (active > 0) {
      for (size_t b = 0; b < n; ++b) {
        if (cursors[b] == stops[b]) continue;
        needs.add_named_need(*cursors[b], found[b]);
        if (++cursors[b] == stops[b]) --active;
      }
    }
    for (size_t b = 0; b < n; ++b) {
      std::vector<uint32_t>& one = found[b];
      if (one.size() > 1) {
        std::sort(one.begin(), one.end());
        one.erase(std::unique(one.begin(), one.end()), one.end());
      }
      std::optional<bool> test_like;
      for (uint32_t i : one)
        entries_.push_back({i, relatedness(fragments[base + b], *labels[b], view_of(needs.needs()[i]), test_like)});
      ends.push_back(static_cast<uint32_t>(entries_.size()));
    }
  }
  spans_.reserve(fragments.size());
  uint32_t begin = 0;
  for (uint32_t end : ends) {
    // The spans point into entries_, which may move while it grows, so until now only end offsets
    // were kept. Ends 2, 2, 5 give spans of 2, 0 and 3 entries, one per fragment in input order.
    spans_.emplace_back(entries_.data() + begin, end - begin);
    begin = end;
  }
}

std::optional<NeedView> next_identifier_need(const IdentifierList& identifiers,
                                             IdentifierList::const_iterator& cursor) {
  if (cursor == identifiers.end()) return std::nullopt;
  const std::string_view id = *cursor++;
  // The need has no path, so an identifier equal to the label relates by 0.7 on a signature and by
  // 0.5 elsewhere; the others relate by 0.3. The name views the identifier list, which must
  // outlive it.
  return NeedView{kDefinition, id, nullptr, kRel.identifier_need_weight};
}

std::optional<std::vector<std::string_view>> parent_components(std::string_view path) {
  std::vector<std::string_view> comps = path_components(path);
  // No parent is told apart from an empty one: an empty path or the root gives nullopt, while a
  // bare file name gives an empty list, which counts as a directory of its own.
  if (comps.empty() || comps.back() == "/") return std::nullopt;
  comps.pop_back();
  return comps;
}

// Iterator step over a score map: the next score above 0 whose id is not in
// `excluded` (null or empty: nothing excluded).
static std::optional<double> next_positive_score(ScoreMap::const_iterator& cursor, ScoreMap::const_iterator end,
                                          const FragmentIdSet* excluded) {
  while (cursor != end) {
    const auto& [id, score] = *cursor++;
    // The negated test also drops NaN scores, which would spoil the mean and the deviation of the
    // cap.
    if (!(score > 0.0)) continue;
    if (excluded && !excluded->empty() && excluded->count(id)) continue;
    return score;
  }
  return std::nullopt;
}

namespace {

// The state over the positive non-core scores `values` (reordered).
SelectionState state_from_scores(const CoreSet& core, std::vector<double>& values, uint32_t budget,
                                 std::shared_ptr<const PathRoleWeights> path_role_weights) {
  SelectionState state;
  UtilityState& u = state.utility;
  const UtilitySettings& settings = utility_settings();

  if (values.empty()) {
    u.r_cap = 1.0;
  } else if (values.size() == 1) {
    // One value has no sample deviation (n - 1 is 0), so the score itself is the cap, held up by
    // the configured minimum.
    u.r_cap = std::fmax(selection_fractions().r_cap_min, values[0]);
  } else {
    // Summed in ascending order: the values come in the score table's hash
    // order, which follows the paths (and so the repository's location), and
    // a sum in that order moves in its last bits from one location to another.
    std::sort(values.begin(), values.end(), [](double a, double b) { return total_order_cmp(a, b) < 0; });
    const size_t n = values.size();
    double sum = 0.0;
    for (double v : values) sum += v;
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (double v : values) squares += (v - mean) * (v - mean);
    const double sd = std::sqrt(squares / static_cast<double>(n - 1));
    // The cap lies some deviations above the median: scores 1, 2 and 3 have median 2 and deviation
    // 1, so the cap is 2 + r_cap_sigma. Scores above it count no more than the cap itself.
    const double cap = median_of_sorted(values) + settings.r_cap_sigma * sd;
    // The floor keeps r_cap above zero, so the score ratios can divide by it and the r_cap checks
    // in evaluate_gain pass; a NaN cap falls to the floor as well.
    u.r_cap = std::isnan(cap) ? 1e-9 : std::fmax(cap, 1e-9);
  }

  // Each path text once: a file's core fragments share it and its directory.
  // The directories serve the fill pass's proximity, which a stopped run
  // does not make.
  // In an arena: a change of a million files frees a few large blocks, not
  // a node per file.
  Arena arena;
  auto& seen_paths = arena_table<std::pmr::unordered_set<const Text*>>(arena);
  const CoreSet none;
  for (const FragmentId& id : selection_should_stop() ? none : core) {
    // This skips repeats by text address before any splitting. Equal paths in separate texts get
    // through, and the directory set below catches them by value.
    if (!seen_paths.insert(id.path.get()).second) continue;
    auto parent = parent_components(id.path_str());
    if (!parent) continue;
    std::string text;
    for (size_t i = 0; i < parent->size(); ++i) {
      // The root component is already a slash, so none is added after it: "/", "a", "b" joins to
      // "/a/b" and not "//a/b".
      if (i > 0 && (*parent)[i - 1] != "/") text += '/';
      text += (*parent)[i];
    }
    // Components are stored only for a new directory, so proximity_factor compares each directory
    // once however many core files it holds.
    if (u.core_dirs.insert(text).second) {
      std::vector<std::string> comps;
      for (std::string_view c : *parent) comps.emplace_back(c);
      u.core_dir_components.push_back(std::move(comps));
    }
  }

  u.eta = settings.eta;
  u.structural_bonus_weight = settings.structural_bonus_weight;
  u.proximity_decay = settings.proximity_decay;
  u.path_role_weights = std::move(path_role_weights);
  state.remaining = budget;
  return state;
}

}  // namespace

SelectionState new_selection_state(const CoreSet& core, const ScoreMap& scores, uint32_t budget,
                                   std::shared_ptr<const PathRoleWeights> path_role_weights) {
  std::vector<double> values;
  values.reserve(scores.size());
  auto cursor = scores.begin();
  while (auto v = next_positive_score(cursor, scores.end(), &core)) values.push_back(*v);
  return state_from_scores(core, values, budget, std::move(path_role_weights));
}

SelectionState new_selection_state(const CoreSet& core, const ScoreIndex& scores, uint32_t budget,
                                   std::shared_ptr<const PathRoleWeights> path_role_weights) {
  std::vector<double> values;
  values.reserve(scores.size());
  // A selection stopped on its way weighs nothing by these values.
  uint64_t step = 0;
  bool stopped = false;
  scores.for_each([&](const FragmentId& id, double score) {
    // The walk goes on after a stop, but each later call returns at once without polling again.
    // The values gathered so far still make a state.
    if (stopped || (stopped = selection_should_stop_at(++step))) return;
    if (score > 0.0 && (core.empty() || !core.count(id))) values.push_back(score);
  });
  return state_from_scores(core, values, budget, std::move(path_role_weights));
}

double need_relatedness(const Fragment& f, const LoweredLabel& label, const NeedView& n) {
  std::optional<bool> test_like;
  return relatedness(f, label, n, test_like);
}

GainReport marginal_gain(const Fragment& f, const NeedList& needs, const UtilityState& u, double score) {
  return evaluate_gain(f, needs, u, score, /*stored_weights=*/false, /*keep_updates=*/true);
}

double marginal_total_gain(const Fragment& f, const NeedList& needs, const UtilityState& u, double score,
                           const RelatedNeeds* related) {
  return evaluate_gain(f, needs, u, score, false, false, related).total_gain();
}

double candidate_density(const Fragment& f, const NeedList& needs, const UtilityState& u, double score,
                         const RelatedNeeds* related) {
  // Keeps the division below defined; a fragment without tokens gets density 0 whatever its gain.
  if (f.token_count == 0) return 0.0;
  const double base = evaluate_gain(f, needs, u, score, false, false, related).total_gain();
  // A zero gain stays zero whatever the proximity.
  if (base == 0.0) return base / static_cast<double>(f.token_count);
  // With a gain of 0.6, a proximity of 0.5 and 100 tokens, the density is 0.003. Proximity affects
  // only this ranking and is not part of the recorded utility.
  return base * proximity_factor(f, u) / static_cast<double>(f.token_count);
}

void record_fragment_utility(const Fragment& f, const NeedList& needs, UtilityState& u, double score) {
  // The report is complete before anything is written, so the updates and bonuses all rest on the
  // state as it was before this fragment.
  GainReport report = evaluate_gain(f, needs, u, score, /*stored_weights=*/true, /*keep_updates=*/true);
  UtilityState::CoverageSlots& slots = u.coverage_slots;
  // Slots are kept up only for the list they were built from. For another list they stay as they
  // are, and coverage_sum rebuilds them when it is next asked about that list.
  const bool tracked = slots.needs == &needs.needs();
  for (const CoverageUpdate& up : report.updates) {
    const NeedKeyView key{up.role, up.name};
    auto c = u.coverage.find(key);
    if (c == u.coverage.end()) {
      // The key is copied into owned strings here because the update only views its role and name.
      // Slots of the same name but another role are left alone, as their coverage is a separate
      // entry.
      c = u.coverage.emplace(NeedKey{std::string(up.role), std::string(up.name)}, up.new_coverage).first;
      // The needs of the tracked list with this key now have an entry.
      if (tracked)
        if (const std::vector<uint32_t>* same_name = needs.named(up.name))
          for (uint32_t i : *same_name)
            if (needs.needs()[i].role == up.role) slots.slots[i] = &c->second;
    } else {
      // The slots hold the address of this value, so writing in place is enough for them to see
      // the new coverage.
      c->second = up.new_coverage;
    }
    // A key keeps the highest weight recorded for it: 0.5 and then 0.3 stays 0.5. A first weight
    // is held at 0 or above, and a stored NaN gives way to the new weight.
    auto w = u.need_weights.find(key);
    if (w == u.need_weights.end())
      u.need_weights.emplace(NeedKey{std::string(up.role), std::string(up.name)}, std::fmax(up.need_weight, 0.0));
    else
      w->second = std::isnan(w->second) ? up.need_weight : std::fmax(up.need_weight, w->second);
  }
  // The slots stay valid but their cached sum does not; without this reset the next relatedness
  // bonus would use the coverage from before this fragment.
  if (!report.updates.empty()) slots.sum.reset();
  // The coverage gain is left out of the total because utility_value derives it again from
  // coverage; adding it here would count it twice.
  u.total += report.relatedness_bonus_term + report.structural_bonus_term;
}

double utility_value(const UtilityState& u) {
  // Summed in key order, never in the hash map's order: the value decides
  // between alternatives, and two maps of the same entries may iterate apart.
  std::vector<std::pair<NeedKeyView, double>> terms;
  terms.reserve(u.coverage.size());
  for (const auto& [key, c] : u.coverage) {
    auto w = u.need_weights.find(key);
    // A covered key without a recorded weight counts as weight 1. The views point at the map's own
    // keys, so the map must not change while `terms` is in use.
    terms.emplace_back(NeedKeyView{key.role, key.name}, (w == u.need_weights.end() ? 1.0 : w->second) * root_of(c));
  }
  // Role and name together are the map's key, so no two terms tie and the order is fully fixed.
  // Floating-point sums depend on order, and a changed last bit could tip a close comparison.
  std::sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) {
    if (a.first.role != b.first.role) return a.first.role < b.first.role;
    return a.first.name < b.first.name;
  });
  double value = 0.0;
  for (const auto& [key, term] : terms) value += term;
  return value + u.total;
}

}  // namespace quorvel
