#include "locate/locate_result.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <unordered_set>

#include "graph/fragment_graph.h"
#include "languages/languages.h"
#include "parsers/grammars.h"
#include "parsers/parse_caches.h"
#include "parsers/syntax.h"
#include "pipeline/relevance.h"
#include "pipeline/select_render.h"
#include "provenance/dump.h"
#include "render/context_result.h"
#include "render/disclosure.h"
#include "source/source_store.h"
#include "types/fragment_id.h"
#include "types/test_path.h"
#include "util/fetch_ahead.h"
#include "util/json.h"
#include "util/order.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

constexpr size_t kOverflowShown = 50;

struct IncomingEdge {
  std::string category;
  std::string source_path;
  double total = 0.0;
};

std::string lines_of(const Fragment& f) {
  return std::to_string(f.start_line()) + "-" + std::to_string(f.end_line());
}

std::optional<std::string> group_of(std::string_view display_path, FragmentKind kind) {
  if (is_test_path(display_path)) return "test";
  switch (kind) {
    case FragmentKind::Struct:
    case FragmentKind::Interface:
    case FragmentKind::Enum:
    case FragmentKind::Type:
    case FragmentKind::Record:
    case FragmentKind::ClassSignature:
    case FragmentKind::StructSignature: return "type";
    default: break;
  }
  size_t dot = display_path.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = to_lower(display_path.substr(dot + 1));
    for (std::string_view c : {"yml", "ini", "cfg", "env", "yaml", "json", "toml", "conf", "properties"})
      if (ext == c) return "config";
  }
  return std::nullopt;
}

// NaN compares equal to everything, as the order of the contributions asks.
bool mass_greater(double a, double b) { return !std::isnan(a) && !std::isnan(b) && a > b; }

}  // namespace

LocateSummary summarize_locate_items(const std::vector<LocateItem>& items) {
  LocateSummary s;
  std::unordered_set<std::string_view> files;
  for (const LocateItem& it : items) {
    files.insert(it.path);
    if (it.role && *it.role == "changed") ++s.changed;
    if (!it.role) ++s.context;
    if (it.group && *it.group == "test") ++s.tests;
  }
  s.files = files.size();
  return s;
}

namespace {

// Lookup tables: each fragment's hops from a seed, its strongest incoming
// edge category, and the selected ids.
struct LocateLookups {
  explicit LocateLookups(const ScoredState& state) : hops(state) {}
  SeedHops hops;
  FragmentIdMap<IncomingEdge> strongest;
  FragmentIdSet selected_ids;
};

LocateLookups lookup_tables(const ScoredState& state, const SelectionStageResult& selection) {
  LocateLookups out(state);
  for (const auto& [target, by_category] : incoming_mass_table(state)) {
    std::vector<IncomingEdge> edges;
    for (const auto& [category, mass] : by_category)
      edges.push_back({category, std::string(mass.top_source.path_str()), mass.total});
    std::stable_sort(edges.begin(), edges.end(), [](const IncomingEdge& a, const IncomingEdge& b) {
      if (mass_greater(a.total, b.total)) return true;
      if (mass_greater(b.total, a.total)) return false;
      return a.category < b.category;
    });
    if (!edges.empty()) out.strongest.emplace(target, std::move(edges.front()));
  }
  for (const Fragment& f : selection.fragments) out.selected_ids.insert(f.id);
  return out;
}

// Candidates that did not make it, best score first.
std::vector<const Fragment*> candidates_left_out(const ScoredState& state, const FragmentIdSet& selected_ids) {
  const ScoreMap& scores = state.scored.scores;
  std::vector<const Fragment*> candidates;
  for (const Fragment& f : state.scored.candidates)
    if (!selected_ids.count(f.id) && !state.core_set.count(f.id)) candidates.push_back(&f);
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Fragment* a, const Fragment* b) {
    if (int c = total_order_cmp(score_of(scores, a->id), score_of(scores, b->id)); c != 0) return c > 0;
    return a->id < b->id;
  });
  return candidates;
}

// How many of the left-out candidates a quarter more of the budget would
// take, when the room left holds none of them.
uint64_t next_up_count(const std::vector<const Fragment*>& candidates, const SelectionStageResult& selection) {
  uint64_t next_up = 0;
  uint32_t used = 0;
  for (const Fragment& f : selection.fragments) used += f.token_count;
  const uint32_t remaining = used >= selection.fragment_budget ? 0 : selection.fragment_budget - used;
  if (!candidates.empty()) {
    uint32_t smallest = UINT32_MAX;
    for (const Fragment* c : candidates) smallest = std::min(smallest, c->token_count);
    if (remaining < smallest) {
      uint64_t allowance = static_cast<uint64_t>(remaining) + selection.fragment_budget / 4;
      for (const Fragment* c : candidates) {
        if (allowance < c->token_count) break;
        allowance -= c->token_count;
        ++next_up;
      }
    }
  }
  return next_up;
}

// The first left-out candidates with why each was in the running.
std::vector<OverflowEntry> overflow_entries(const std::vector<const Fragment*>& candidates, const ScoredState& state,
                                            const LocateLookups& lookups) {
  auto display = [&](std::string_view path) { return relative_to_root(state.root, path); };
  std::vector<OverflowEntry> out;
  for (size_t i = 0; i < std::min(kOverflowShown, candidates.size()); ++i) {
    const Fragment& f = *candidates[i];
    OverflowEntry e;
    e.path = display(f.path());
    e.lines = lines_of(f);
    e.score = round_decimals(score_of(state.scored.scores, f.id), 4);
    e.tokens = f.token_count;
    if (auto in = lookups.strongest.find(f.id); in != lookups.strongest.end())
      e.why = in->second.category + " from " + display(in->second.source_path);
    else if (const std::optional<uint32_t> h = lookups.hops.of(f.id))
      e.why = std::to_string(*h) + " hop(s) from a change";
    else
      e.why = "post-pass candidate";
    out.push_back(std::move(e));
  }
  return out;
}

// The selected fragments as items with their reasons; symbols pass the gate.
std::vector<LocateItem> locate_items(const ScoredState& state, const SelectionStageResult& selection,
                                     const LocateLookups& lookups, DisclosureGate& gate) {
  auto display = [&](std::string_view path) { return relative_to_root(state.root, path); };
  std::vector<LocateItem> out;
  for (const Fragment& f : selection.fragments) {
    LocateItem item;
    item.path = display(f.path());
    item.lines = lines_of(f);
    item.kind = fragment_kind_plain_text(f.kind);
    if (f.label) {
      item.symbol = *f.label;
      gate.sanitize_in_place(*item.symbol);
    }
    item.score = round_decimals(score_of(state.scored.scores, f.id), 4);
    item.tokens = f.token_count;
    if (is_changed_or_selected(f, state.core_set, selection.substitute_ids)) item.role = "changed";
    item.group = group_of(item.path, f.kind);
    if (item.role) {
      item.reasons.push_back(LocateReason::of(LocateReason::Type::Changed));
    } else {
      if (auto in = lookups.strongest.find(f.id); in != lookups.strongest.end()) {
        LocateReason r = LocateReason::of(LocateReason::Type::Edge);
        r.category = in->second.category;
        r.from = display(in->second.source_path);
        r.mass = round_decimals(in->second.total, 3);
        item.reasons.push_back(std::move(r));
      }
      if (const std::optional<uint32_t> h = lookups.hops.of(f.id)) {
        LocateReason r = LocateReason::of(LocateReason::Type::Proximity);
        r.seed_hops = *h;
        item.reasons.push_back(std::move(r));
      }
      if (item.reasons.empty()) item.reasons.push_back(LocateReason::of(LocateReason::Type::PostPass));
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Changed-file checks, in one pass over the changed files: files without
// fragments (those a stopped run never placed among them), files that do not
// parse cleanly, files with no edge, and files without an item. The
// fragments' files are shown once each and their fragments placed by file in
// one flat list: no list per file is made, and past the fragments' own files
// each changed file is a lookup.
void check_changed_files(LocateResult& result, const ScoredState& state, const FragmentIdMap<IncomingEdge>& strongest) {
  const std::string& root = state.root;
  LocateCoverage& coverage = result.coverage;
  // The fragments' files as shown, sorted without repeats (views into the
  // fragments' paths, or into `owned` where the shown text differs), and
  // each fragment's file. The fragments of a file mostly come together and
  // the files in path order: only the rest is sorted, and no table keys
  // every file (a stopped run of a million files made a string and a hash
  // node per file here).
  std::deque<std::string> owned;
  std::vector<std::pair<std::string_view, uint32_t>> runs;  // a run of one file's fragments: shown path, run
  std::vector<uint32_t> file_of_fragment(state.fragments.size());
  std::optional<std::string_view> last;
  // Where the runs stop coming in ascending order, found while each path is
  // at hand (each path lies apart from its fragment: later passes over a
  // million of them wait on memory for each).
  size_t in_order = 0;
  for (size_t k = 0; k < state.fragments.size(); ++k) {
    fetch_shared_text_ahead(state.fragments, k, fragment_path_of);
    const Fragment& f = state.fragments[k];
    if (!last || !same_text(*last, f.path())) {
      const std::string_view path = relative_to_root_view(root, f.path(), owned);
      if (in_order == runs.size() && (runs.empty() || runs.back().first < path)) ++in_order;
      runs.emplace_back(path, static_cast<uint32_t>(runs.size()));
      last = f.path();
    }
    file_of_fragment[k] = static_cast<uint32_t>(runs.size() - 1);
  }
  std::vector<std::string_view> shown;
  if (in_order == runs.size()) {
    // Distinct and in order already: run i is file i.
    shown.reserve(runs.size());
    for (const auto& run : runs) shown.push_back(run.first);
    runs = {};
  } else {
    // Only what comes out of order is sorted (the signature fragments of the
    // first files, placed after all the others, in order themselves as a
    // rule), then merged in.
    const auto rest = runs.begin() + static_cast<std::ptrdiff_t>(in_order);
    if (!std::is_sorted(rest, runs.end())) std::sort(rest, runs.end());
    std::inplace_merge(runs.begin(), rest, runs.end());
    std::vector<uint32_t> file_of_run(runs.size());
    for (const auto& [path, run] : runs) {
      if (shown.empty() || shown.back() != path) shown.push_back(path);
      file_of_run[run] = static_cast<uint32_t>(shown.size() - 1);
    }
    runs = {};
    for (uint32_t& g : file_of_fragment) g = file_of_run[g];
  }
  // The file of a changed path: the changed files come in path order as a
  // rule, so the search goes on from where the last one ended, and starts
  // afresh only for a path that comes before the last.
  size_t cursor = 0;
  std::string_view previous;
  auto find_file = [&](std::string_view path) -> std::optional<uint32_t> {
    if (path < previous)
      cursor = static_cast<size_t>(std::lower_bound(shown.begin(), shown.end(), path) - shown.begin());
    else
      while (cursor < shown.size() && shown[cursor] < path) ++cursor;
    previous = path;
    if (cursor < shown.size() && shown[cursor] == path) return static_cast<uint32_t>(cursor);
    return std::nullopt;
  };
  // File g's fragments, in fragment order, at offsets[g] .. offsets[g + 1] of `members`.
  std::vector<uint32_t> offsets(shown.size() + 1, 0);
  for (uint32_t g : file_of_fragment) ++offsets[g + 1];
  for (size_t g = 0; g < shown.size(); ++g) offsets[g + 1] += offsets[g];
  std::vector<const Fragment*> members(state.fragments.size());
  {
    std::vector<uint32_t> next(offsets.begin(), offsets.end() - 1);
    for (size_t k = 0; k < state.fragments.size(); ++k) members[next[file_of_fragment[k]]++] = &state.fragments[k];
  }
  file_of_fragment = {};
  std::unordered_set<std::string_view> item_paths;
  for (const LocateItem& it : result.items) item_paths.insert(it.path);
  const FragmentGraph& graph = state.scored.graph;
  std::shared_ptr<SourceStore> store = state.run ? state.run->source_store() : nullptr;
  // Each parse check reads and parses a file again: they end with the run,
  // as the impact's do (a stopped run of 100,000 files would parse them all
  // after its deadline); the cheap edge checks go on.
  bool parse_checks = true;
  for (size_t i = 0; i < result.changed_files.size(); ++i) {
    fetch_text_ahead(result.changed_files, i);
    fetch_text_ahead(shown, cursor);
    const std::string& path = result.changed_files[i];
    const std::optional<uint32_t> file = find_file(path);
    if (!file) {
      coverage.no_fragment_changed_files.push_back(path);
      continue;
    }
    if (!item_paths.count(path)) coverage.unrepresented_changed_files.push_back(path);
    if (parse_checks && state.run && run_stop_requested(*state.run)) parse_checks = false;
    const LanguageSpec* spec = parse_checks ? language_spec_for_path(path) : nullptr;
    if (spec && is_code_extension(lowercase_extension(path)) && grammar_for_name(spec->name)) {
      if (std::optional<std::string> bytes = read_bytes(store.get(), join_root(root, path))) {
        std::optional<ParseOutcome> outcome = parse_error_rows(path, utf8_lossy(*bytes));
        if (outcome && outcome->kind != ParseOutcome::Kind::Clean) coverage.unparsed_files.push_back(path);
      }
    }
    bool has_edge = false;
    for (uint32_t k = offsets[*file]; k < offsets[*file + 1]; ++k) {
      const Fragment* f = members[k];
      if (strongest.count(f->id)) has_edge = true;
      if (!has_edge && graph.adjacency) {
        auto node = graph.node_index().find(f->id);
        const auto& forward = graph.adjacency->forward.offsets;
        if (node != graph.node_index().end() && node->second + 1 < forward.size() &&
            forward[node->second] < forward[node->second + 1])
          has_edge = true;
      }
      if (has_edge) break;
    }
    if (!has_edge) coverage.zero_edge_files.push_back(path);
  }
  for (auto* list : {&coverage.unparsed_files, &coverage.zero_edge_files}) {
    if (!std::is_sorted(list->begin(), list->end())) std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
}

// The confidence, from the shares of unparsed and edgeless changed files,
// the share of context items among those and the next-up candidates, and
// whether the walk was truncated.
void rate_confidence(LocateCoverage& coverage, size_t changed_files, const ScoredState& state,
                     const SelectionStageResult& selection) {
  const double d = static_cast<double>(std::max<size_t>(changed_files, 1));
  const double u = static_cast<double>(coverage.unparsed_files.size()) / d;
  const double z = static_cast<double>(coverage.zero_edge_files.size()) / d;
  uint64_t c = 0;
  for (const Fragment& f : selection.fragments)
    if (state.core_set.empty() || !state.core_set.count(f.id)) ++c;
  const double ratio = c + coverage.next_up == 0 ? 1.0 : static_cast<double>(c) / static_cast<double>(c + coverage.next_up);
  coverage.ppr_truncated = state.scored.ppr_truncated;
  const double penalty = coverage.ppr_truncated ? 0.1 : 0.0;
  coverage.confidence = round_decimals(std::clamp((1 - z) * (1 - u) * ratio - penalty, 0.0, 1.0), 2);
}

// The run's limit report, and the redaction among the limit reasons.
void record_limits(LocateResult& result, const ScoredState& state, const SelectionStageResult& selection) {
  LocateCoverage& coverage = result.coverage;
  if (state.run) {
    LimitReport report_of_run =
        state.run->limit_report({}, limited_file_relevance(state, selection.fragments));
    coverage.limit_reasons = std::move(report_of_run.limit_reasons);
    coverage.capped = std::move(report_of_run.capped);
    coverage.limited_files = std::move(report_of_run.limited_files);
  }
  if (result.redactions) {
    coverage.limit_reasons.push_back(LimitReason::SanitizationRedaction);
    std::sort(coverage.limit_reasons.begin(), coverage.limit_reasons.end());
    coverage.limit_reasons.erase(std::unique(coverage.limit_reasons.begin(), coverage.limit_reasons.end()),
                                 coverage.limit_reasons.end());
  }
}

}  // namespace

LocateResult build_locate_result(const ScoredState& state, const SelectionStageResult& selection,
                                 std::vector<ChangeDescription>* descriptions) {
  const RangeChanges& change_set = state.change_set;
  const std::string& root = state.root;
  const LocateLookups lookups = lookup_tables(state, selection);
  const std::vector<const Fragment*> candidates = candidates_left_out(state, lookups.selected_ids);

  LocateResult result;
  LocateCoverage& coverage = result.coverage;
  coverage.next_up = next_up_count(candidates, selection);
  result.overflow = overflow_entries(candidates, state, lookups);
  result.overflow_count = candidates.size();

  DisclosureGate gate;
  result.items = locate_items(state, selection, lookups, gate);
  if (change_set.commit_message) {
    result.commit_message = *change_set.commit_message;
    gate.sanitize_in_place(*result.commit_message);
  }
  for (const std::string& m : selection.commit_messages) {
    result.commit_messages.push_back(m);
    gate.sanitize_in_place(result.commit_messages.back());
  }
  if (gate.report().count > 0) result.redactions = gate.report();

  if (descriptions && descriptions->size() == change_set.changed_files.size()) {
    // Each description's path is its changed file as shown: taken, not made
    // again (a change of a million files made and freed each path twice).
    result.changed_files.reserve(descriptions->size());
    for (ChangeDescription& d : *descriptions) result.changed_files.push_back(std::move(d.path));
    std::vector<ChangeDescription>().swap(*descriptions);
  } else {
    result.changed_files.reserve(change_set.changed_files.size());
    for (const std::string& f : change_set.changed_files) result.changed_files.push_back(relative_to_root(root, f));
  }
  check_changed_files(result, state, lookups.strongest);
  rate_confidence(coverage, result.changed_files.size(), state, selection);

  result.name = repository_name(root);
  record_limits(result, state, selection);

  ProvenanceSelection prov;
  prov.budget_tokens = selection.budget_tokens;
  prov.budget_requested = selection.budget_requested;
  prov.tau = selection.tau;
  prov.gate = selection.gated ? "admission" : "none";
  result.provenance = engine_provenance(state.run_provenance, prov);
  result.commit_count = change_set.commit_count > result.commit_messages.size() ? change_set.commit_count : 0;
  for (const std::string& p : change_set.untracked_files)
    result.untracked_files.push_back(relative_to_root(state.root, p));
  result.deleted_files = change_set.deleted_files;
  result.renamed_files = change_set.renamed_files;
  result.lockfile_changes = change_set.lockfile_changes;
  result.ignored_changes = change_set.ignored_changes;
  result.policy_excluded_count = change_set.policy_excluded_count;
  result.unchecked_count = change_set.unchecked_count;
  result.budget_tokens = selection.budget_tokens;
  result.summary = summarize_locate_items(result.items);
  result.item_count = result.items.size();
  return result;
}

}  // namespace quorvel
