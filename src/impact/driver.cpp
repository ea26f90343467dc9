#include "impact/driver.h"

#include <algorithm>
#include <memory_resource>
#include <unordered_set>

#include "git/range.h"
#include "impact/call_binding.h"
#include "impact/caller_entries.h"
#include "impact/callers.h"
#include "impact/changed.h"
#include "impact/contracts.h"
#include "impact/early_work.h"
#include "impact/history.h"
#include "impact/index.h"
#include "impact/line_rules.h"
#include "impact/removed.h"
#include "impact/rust_modules.h"
#include "impact/signature.h"
#include "impact/test_links.h"
#include "impact/unanalysed.h"
#include "languages/languages.h"
#include "resource/run_state.h"
#include "sanitize/sanitize.h"
#include "source/source_store.h"
#include "types/arena_texts.h"
#include "types/test_path.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {
namespace {

constexpr size_t kCommitCountedDefinitions = 50;
constexpr size_t kMaxContracts = 12;

// The revisions of the range: the base of old texts, the pair whose commits
// are counted, and the revision that searches read (none: the working tree).
struct RangeRevisions {
  std::string base = "HEAD";
  std::optional<RevisionPair> pair;
  std::optional<std::string> search;
};

RangeRevisions range_revisions(const std::optional<std::string>& range, uint64_t commit_count) {
  RangeRevisions r;
  if (!range) return r;
  std::optional<SplitRange> split = split_diff_range(*range);
  if (split) {
    r.base = split->left;
    r.pair = RevisionPair{split->left, split->right};
    r.search = split->right;
  } else {
    r.base = *range;
    if (*range != "HEAD") r.pair = RevisionPair{*range, "HEAD"};
  }
  if (commit_count < 2 || *range == "HEAD") r.pair.reset();
  return r;
}

struct PublicApiRecord {
  bool no_callers = false;
  std::string path;
  std::optional<std::string> symbol;
};

// The fragment of a file with exactly these lines, for a caller known only by
// its path and span.
const Fragment* fragment_with_span(const ImpactIndex& index, const ImpactCaller& c) {
  std::optional<std::pair<uint32_t, uint32_t>> span = parse_line_span(c.lines);
  if (!span) return nullptr;
  for (const Fragment* f : index.fragments_of(c.path))
    if (f->start_line() == span->first && f->end_line() == span->second && f->label == c.symbol) return f;
  return nullptr;
}

// The file name of the repository root, or the root's whole text.
std::string root_name(const std::string& root) {
  std::string_view trimmed = root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string_view name = file_name_at_last_slash(trimmed);
  return name.empty() ? root : std::string(name);
}

// The git work of one definition that the loop below will examine, started
// before it: each is a child of its own (a `git log -L` that walks the
// range's history, a `git grep` of the files too large to parse) and none
// depends on another, so they run side by side on the worker pool while the
// loop works, each under the run's deadline and cancel token, and the loop
// takes each answer where it needs it.
struct DefinitionGitWork {
  EarlyWork<uint64_t>* commits = nullptr;
  EarlyWork<TooLargeSearch>* too_large = nullptr;
};

struct EarlyGitWork {
  EarlyWorks<uint64_t> commits;
  EarlyWorks<TooLargeSearch> searches;
  std::vector<DefinitionGitWork> of;  // by place in the definitions list
};

// Starts the commit counts of the first kCommitCountedDefinitions
// definitions (with a pair of revisions and before the deadline) and the
// too-large searches of every definition the loop will examine.
void start_early_git_work(const ImpactIndex& index, const std::vector<const Fragment*>& definitions,
                          const RangeRevisions& revisions, bool symbol_road,
                          std::chrono::steady_clock::time_point deadline, EarlyGitWork& early) {
  early.of.resize(definitions.size());
  const bool count_commits = revisions.pair && std::chrono::steady_clock::now() < deadline;
  for (size_t i = 0; i < definitions.size(); ++i) {
    // The loop below stops at the same point or before.
    if (index.should_stop_at(i)) break;
    const Fragment& def = *definitions[i];
    // The relative path is taken here: the index's path cache is not for
    // several threads.
    std::string rel(index.rel(def));
    if (!symbol_road && is_layout_only(index, overlapping_hunks(index, rel, def.start_line(), def.end_line())))
      continue;
    if (index.edge_touched.count(def.id)) continue;
    if (count_commits && i < kCommitCountedDefinitions)
      early.of[i].commits = &early.commits.start([&index, pair = *revisions.pair, rel, &def] {
        return count_definition_commits(index, pair, rel, def.start_line(), def.end_line());
      });
    if (!def.label) continue;
    const std::string_view name = label_base_name(*def.label);
    std::vector<std::string> files = too_large_search_files(index, rel, {});
    if (files.empty() || name.empty()) continue;
    early.of[i].too_large = &early.searches.start([&index, files = std::move(files), name]() mutable {
      Result<GrepMatches> found = search_too_large_files(index, files, name);
      return TooLargeSearch{std::move(files), std::move(found)};
    });
  }
}

// Examines each changed definition in turn (one poll each): layout-only
// changes are listed by name, the others with their callers, commits, notes
// and tests; the public API changes are gathered for the contracts. A run
// that stops during a definition's examination leaves that one out too.
void examine_changed_definitions(ImpactIndex& index, const std::vector<const Fragment*>& definitions,
                                 const std::vector<DefinitionGitWork>& git_work,
                                 const RangeRevisions& revisions, const std::optional<std::string>& symbol,
                                 std::chrono::steady_clock::time_point deadline, ImpactReport& report,
                                 std::vector<PublicApiRecord>& public_api) {
  const bool symbol_road = symbol.has_value();
  size_t examined = 0;
  for (size_t i = 0; i < definitions.size(); ++i) {
    if (index.should_stop()) break;
    const Fragment& def = *definitions[i];
    const std::string rel(index.rel(def));
    const std::vector<const ImpactHunk*> hunks = overlapping_hunks(index, rel, def.start_line(), def.end_line());
    if (!symbol_road && is_layout_only(index, hunks)) {
      report.layout_only.push_back(layout_only_text(rel, def));
      continue;
    }
    if (index.edge_touched.count(def.id)) continue;
    ++examined;
    const bool compatible = is_compatible_change(def, hunks);
    const std::optional<uint64_t> ambiguity = ambiguous_definition_count(index, def, symbol);
    const CallerSearch search = find_callers(index, def, ambiguity.has_value());

    ChangedDefinition entry;
    entry.path = rel;
    entry.symbol = def.label;
    entry.lines = line_span_text(def.start_line(), def.end_line());
    entry.kind = to_lower_ascii(fragment_kind_text(def.kind));
    entry.kind.erase(std::remove(entry.kind.begin(), entry.kind.end(), '_'), entry.kind.end());
    entry.callers = build_caller_entries(index, search.records);
    // A run that stopped while this definition was examined leaves it out:
    // its callers may be part found.
    if (index.stopped()) break;
    if (git_work[i].commits && std::chrono::steady_clock::now() < deadline) entry.commits = git_work[i].commits->take();

    if (rel.ends_with(".rs")) {
      if (std::optional<std::string> bytes = read_bytes(index.store.get(), index.absolute(rel)))
        if (is_valid_utf8(*bytes))
          if (std::optional<std::string> trait = enclosing_trait_name(*bytes, def.start_line()))
            entry.unresolved = dispatch_note(*trait);
    }
    if (!entry.unresolved && ambiguity) entry.unresolved = ambiguity_note(def, *ambiguity);
    if (def.label) {
      EarlyTooLargeSearch ahead;
      if (EarlyWork<TooLargeSearch>* early_search = git_work[i].too_large)
        ahead = [early_search] { return std::optional<TooLargeSearch>(early_search->take()); };
      entry.missed_in = missed_callers_files(index, rel, label_base_name(*def.label), ahead);
      if (index.stopped()) break;
    }
    if (!symbol_road && (!index.test_map.empty() || !index.test_fragments.empty()) && !is_test_path(rel) &&
        !framework_registration(index, def) && !find_test_links(index, def)) {
      entry.untested = true;
      ++report.untested_definitions;
    }
    if (compatible && !entry.callers.empty()) {
      entry.compatible_callers = static_cast<uint64_t>(std::count_if(
          entry.callers.begin(), entry.callers.end(), [](const ImpactCaller& c) { return !c.is_candidate(); }));
      entry.callers.clear();
    }
    if (!symbol_road && is_public_api_change(index, def, revisions.base))
      public_api.push_back({entry.callers.empty(), rel, def.label});

    // An untested definition with nothing else to say is listed by name.
    if (entry.untested && entry.callers.empty() && !entry.unresolved && entry.missed_in.empty() &&
        entry.compatible_callers == 0) {
      auto inside = search.rejections.find("inside_the_diff");
      (inside != search.rejections.end() ? report.untested_called_in_diff : report.untested_unlisted)
          .push_back(layout_only_text(rel, def));
      continue;
    }
    report.changed.push_back(std::move(entry));
  }
  report.definitions_examined = examined;
}

// Removed definitions still named elsewhere: added to the changed ones when
// they have callers or a note; their contracts are returned.
std::vector<ContractChange> add_removed_definitions(ImpactIndex& index, const RangeRevisions& revisions,
                                                    ImpactReport& report) {
  std::vector<ContractChange> removed_contracts;
  std::vector<RemovedEntry> removed = find_name_references(index, revisions.base, revisions.search);
  std::vector<RemovedEntry> kotlin = kotlin_removed_definitions(index, revisions.base, revisions.search);
  removed.insert(removed.end(), std::make_move_iterator(kotlin.begin()), std::make_move_iterator(kotlin.end()));
  for (RemovedEntry& r : removed) {
    if (r.contract) removed_contracts.push_back(*r.contract);
    ChangedDefinition& d = r.definition;
    for (ImpactCaller& c : d.callers) {
      c.reason = "removed_api";
      attach_caller_tests(index, c, fragment_with_span(index, c), false);
    }
    if (!d.callers.empty() || d.unresolved) report.changed.push_back(std::move(d));
  }
  return removed_contracts;
}

// Most callers first, then most commits, then by path and lines.
void sort_changed_definitions(std::vector<ChangedDefinition>& changed) {
  std::stable_sort(changed.begin(), changed.end(), [](const ChangedDefinition& a, const ChangedDefinition& b) {
    if (a.callers.size() != b.callers.size()) return a.callers.size() > b.callers.size();
    if (a.commits != b.commits) return a.commits > b.commits;
    if (a.path != b.path) return a.path < b.path;
    return a.lines < b.lines;
  });
}

// Contracts: contract files, then public API (with callers first), then
// removed public API; the first kMaxContracts kept, the rest counted.
void collect_contracts(const std::vector<std::string>& changed_rel, std::vector<PublicApiRecord> public_api,
                       const std::vector<ContractChange>& removed_contracts, ImpactReport& report) {
  std::vector<ContractChange> contracts;
  // The paths met, in a table: a search of the list so far made a change of
  // many contract files cost their number squared.
  Arena arena;
  auto& met = arena_table<PathViewSet>(arena);
  for (const std::string& rel : changed_rel) {
    // The contract check first: it rules out nearly every path, without the
    // test check's copies.
    if (!is_contract_file(rel) || is_test_path(rel)) continue;
    if (!met.insert(rel).second) continue;
    contracts.push_back({rel, std::nullopt, "schema"});
  }
  std::stable_sort(public_api.begin(), public_api.end(), [](const PublicApiRecord& a, const PublicApiRecord& b) {
    if (a.no_callers != b.no_callers) return !a.no_callers;
    return a.path < b.path;
  });
  for (const PublicApiRecord& p : public_api) contracts.push_back({p.path, p.symbol, "public_api"});
  contracts.insert(contracts.end(), removed_contracts.begin(), removed_contracts.end());
  if (contracts.size() > kMaxContracts) {
    report.contracts_omitted = contracts.size() - kMaxContracts;
    contracts.resize(kMaxContracts);
  }
  report.contracts = std::move(contracts);
}

// The withheld files by reason: the changes the inventory withheld (on the
// symbol road, the files naming the symbol that its search withheld) and the
// files the analysis's searches met and withheld.
void fill_withheld(const ScoredState& state, bool symbol_road, ImpactReport& report) {
  const RangeChanges& changes = state.change_set;
  report.ignored_changes = changes.ignored_changes;
  uint64_t secret = changes.secret_excluded_count;
  uint64_t by_rules = changes.policy_excluded_count - std::min(secret, changes.policy_excluded_count) +
                      changes.ignored_changes.size();
  if (state.run) {
    for (const std::string& rel : state.run->withheld_files())
      ++(is_secret_rel_path(join_root(state.root, rel)) ? secret : by_rules);
  }
  report.withheld_by_ignore_rules = by_rules;
  report.withheld_by_secret_policy = secret;
  report.withheld_unchecked = changes.unchecked_count;
  report.withheld_files = by_rules + secret + changes.unchecked_count;
  if (!symbol_road)
    report.withheld_changes = changes.policy_excluded_count + changes.ignored_changes.size() + changes.unchecked_count;
}

// The changed, untracked and deleted files, the lock files, the withheld and
// unanalysed counts, and the run's limits that concern changed files or
// files naming a changed definition.
void fill_files_and_limits(const ScoredState& state, const ImpactIndex& index,
                           std::vector<std::string> changed_rel, bool symbol_road, ImpactReport& report) {
  // The untracked paths live in an arena: a stopped run on a huge change
  // frees a few large blocks, not one or two per file.
  Arena arena;
  auto& untracked = arena_table<std::pmr::unordered_set<std::string_view, PathHash, std::equal_to<>>>(arena);
  for (const std::string& p : state.change_set.untracked_files) untracked.insert(keep_text(arena, index.rel(p)));
  for (std::string& rel : changed_rel)
    (untracked.count(rel) ? report.untracked_files : report.changed_files).push_back(std::move(rel));
  for (const std::string& p : state.change_set.deleted_files) report.deleted_files.push_back(index.rel(p));
  report.lockfile_changes = state.change_set.lockfile_changes;
  fill_withheld(state, symbol_road, report);
  report.unanalysed_files = unanalysed_changed_files(index);
  for (const auto& [rel, why] : state.change_set.lineless_changes) {
    ImpactFileEntry& entry = report.lineless_changes.emplace_back();
    entry.path = rel;
    if (std::optional<std::string_view> language = language_for_path(rel)) entry.language = std::string(*language);
    entry.reason = why;
  }
  // Files limited by the run count when they are changed files or name a
  // changed definition. The limited files are few and the changed files may
  // be a million: the changed ones among the limited are found in one pass
  // of lookups.
  if (state.run) {
    PathSet limited;
    for (const LimitedFile& f : state.run->limited_files()) limited.insert(index.rel(f.first));
    PathSet of_interest;
    if (!limited.empty()) {
      for (const auto* list : {&report.changed_files, &report.untracked_files})
        for (const std::string& path : *list)
          if (limited.count(path)) of_interest.insert(path);
      for (const ChangedDefinition& d : report.changed)
        for (const ImpactFileEntry& e : d.missed_in) of_interest.insert(e.path);
    }
    report.limits = state.run->limit_report({}, [&](const std::string& path) {
      return of_interest.count(index.rel(path)) > 0;
    }).limit_reasons;
  }
}

}  // namespace

ImpactReport build_impact_report(const ScoredState& state, const std::optional<std::string>& range,
                                 const std::optional<std::string>& symbol,
                                 std::chrono::steady_clock::time_point deadline) {
  ImpactReport report;
  const bool symbol_road = symbol.has_value();
  // Git children and reads run under the run's deadline, cancel token and store.
  std::unique_ptr<CurrentRunGuard> installed;
  if (state.run && current_run() != state.run) installed = std::make_unique<CurrentRunGuard>(state.run);
  std::unique_ptr<ImpactIndex> built = build_impact_index(state, symbol_road);
  ImpactIndex& index = *built;

  std::vector<const Fragment*> definitions = select_changed_definitions(index);
  const std::optional<std::string> range_text = state.diff_range ? state.diff_range : range;
  const RangeRevisions revisions = range_revisions(range_text, state.change_set.commit_count);

  std::vector<PublicApiRecord> public_api;
  {
    // The git work not taken is dropped, and what runs is waited for, here.
    EarlyGitWork early;
    start_early_git_work(index, definitions, revisions, symbol_road, deadline, early);
    examine_changed_definitions(index, definitions, early.of, revisions, symbol, deadline, report, public_api);
  }

  std::vector<ContractChange> removed_contracts;
  if (!symbol_road && !index.should_stop()) removed_contracts = add_removed_definitions(index, revisions, report);
  sort_changed_definitions(report.changed);
  // The changed files as the report shows them, made once for its parts.
  std::vector<std::string> changed_rel;
  changed_rel.reserve(state.change_set.changed_files.size());
  for (const std::string& p : state.change_set.changed_files) changed_rel.push_back(index.rel(p));
  collect_contracts(changed_rel, std::move(public_api), removed_contracts, report);

  if (!symbol_road) {
    StaleSearch stale = find_stale_references(index, revisions.search);
    report.stale_references = std::move(stale.references);
    report.stale_references_omitted = stale.omitted;
  }
  fill_files_and_limits(state, index, std::move(changed_rel), symbol_road, report);

  report.name = root_name(state.root);
  report.range = range;
  report.symbol = symbol;
  report.index_tree = state.staged_tree;
  report.commit_count = state.change_set.commit_count;
  report.tests_known = !index.test_map.empty() || !index.test_fragments.empty();
  report.empty = impact_report_is_empty(report);
  release_impact_index(std::move(built));
  return report;
}

}  // namespace quorvel
