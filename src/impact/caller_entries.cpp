#include "impact/caller_entries.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <map>
#include <memory_resource>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "bindings/call_site.h"
#include "bindings/js_imports.h"
#include "bindings/resolve.h"
#include "facts/jvm/jvm_sources.h"
#include "git/git_text.h"
#include "go_bindings/go_facts.h"
#include "impact/caller_entries_internal.h"
#include "impact/classify.h"
#include "impact/line_rules.h"
#include "impact/test_links.h"
#include "types/arena_texts.h"
#include "util/order.h"
#include "util/paths.h"

namespace quorvel {
namespace {

struct CallerFragment {
  const Fragment* fragment = nullptr;
  const CandidateRecord* binding = nullptr;  // the last record with a binding
  double weight = 0.0;
};

}  // namespace

// The test files grouped by what caller_references_module looks at in a
// path: test files of one group take the same road for any other file. For
// the road through import bindings a group keeps the files its imports
// resolve to, so that a caller's file is looked up rather than checked
// against every test file.
struct TestFileReach {
  using Members = std::pmr::unordered_map<std::string_view, std::pmr::vector<size_t>>;
  // What the Go road looks at in a group of Go test files: their
  // directories, their import paths, and every tail of those after a '/'.
  struct GoImports {
    using arena_members = ArenaMembers<TextSet>;
    explicit GoImports(std::pmr::memory_resource* arena) : dirs(arena), paths(arena), tails(arena) {}
    TextSet dirs, paths, tails;
  };
  // For the road through names: the group's files by each word of their
  // identifiers, by directory and by normalised path.
  struct Words {
    using arena_members = ArenaMembers<Members>;
    explicit Words(std::pmr::memory_resource* arena) : by_word(arena), by_dir(arena), by_path(arena) {}
    Members by_word, by_dir, by_path;
  };
  // Each table made on first use, in the arena.
  struct Group {
    std::vector<std::string_view> files;  // first-seen order
    const TextSet* imported = nullptr;
    const GoImports* go = nullptr;
    const Words* words = nullptr;
  };
  // The tables and the texts made for them live in the arena: an index let
  // go after a stopped run on a huge change frees a few large blocks, not
  // several per file or word. The words are views of the fragments' own.
  Arena arena;
  std::vector<Group> groups;
  std::pmr::unordered_map<std::string_view, bool>& answers =  // caller file -> has tests
      arena_table<std::pmr::unordered_map<std::string_view, bool>>(arena);

  // `text`'s copy in the set, kept in the arena when it is new.
  void keep_in(TextSet& set, std::string_view text) {
    if (!set.count(text)) set.insert(keep_text(arena, text));
  }
};

namespace {

using ReachKey = std::tuple<std::string, BindingLanguage, bool, bool>;

ReachKey reach_key(std::string_view path) {
  return {language_family(path), binding_language(path), is_kotlin_path(path), extension_is(path, {"go"})};
}

TestFileReach& test_file_reach(ImpactIndex& index) {
  if (index.test_file_reach) return *index.test_file_reach;
  auto reach = std::make_shared<TestFileReach>();
  std::map<ReachKey, size_t> group_of;
  // The test files seen, views of the index's paths, live in an arena: a
  // stopped run on a huge change frees a few large blocks, not one per file.
  Arena arena;
  auto& seen = arena_table<std::pmr::unordered_set<std::string_view>>(arena);
  for (const Fragment* t : index.test_fragments) {
    const std::string_view rel = index.rel(*t);
    if (!seen.insert(rel).second) continue;
    auto [it, added] = group_of.emplace(reach_key(rel), reach->groups.size());
    if (added) reach->groups.emplace_back();
    reach->groups[it->second].files.push_back(keep_text(reach->arena, rel));
  }
  index.test_file_reach = std::move(reach);
  return *index.test_file_reach;
}

// The files that the import bindings of a group's test files resolve to.
const TextSet& imported_files(ImpactIndex& index, TestFileReach::Group& group) {
  if (group.imported) return *group.imported;
  TestFileReach& reach = *index.test_file_reach;
  auto& out = arena_table<TextSet>(reach.arena);
  auto add = [&](std::string_view importer, std::string_view module) {
    ImportResolution r = resolve_import(index.binding, importer, module);
    if (r.kind == ImportResolution::Kind::Resolved) reach.keep_in(out, r.paths[0]);
  };
  for (std::string_view file : group.files) {
    std::shared_ptr<const ImportBindings> imports = collect_imports(index.binding, file);
    if (!imports) continue;
    for (const auto& [local, binding] : imports->bindings) add(file, binding.module);
    for (const std::string& module : imports->star_modules) add(file, module);
  }
  group.imported = &out;
  return out;
}

const TestFileReach::GoImports& go_imports(ImpactIndex& index, TestFileReach::Group& group) {
  if (group.go) return *group.go;
  TestFileReach& reach = *index.test_file_reach;
  auto& out = arena_table<TestFileReach::GoImports>(reach.arena);
  for (std::string_view file : group.files) {
    out.dirs.insert(parent_at_last_slash(file));
    std::optional<GoFactsPtr> facts = go_file_facts(index.go, file);
    if (!facts || !*facts) continue;
    for (const GoImport& i : (*facts)->imports) {
      const std::string_view path = i.path;
      reach.keep_in(out.paths, path);
      reach.keep_in(out.tails, path);
      for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
        reach.keep_in(out.tails, path.substr(slash + 1));
    }
  }
  group.go = &out;
  return out;
}

// The Go road of caller_references_module for a whole group: a test file in
// the caller's directory, or one importing it (by the module's import path
// when the directory has one, else by a path that is the directory or ends
// with "/" and it).
bool go_group_reaches(ImpactIndex& index, TestFileReach::Group& group, const std::string& caller_rel) {
  const TestFileReach::GoImports& go = go_imports(index, group);
  const std::string_view dir = parent_at_last_slash(caller_rel);
  if (go.dirs.count(dir)) return true;
  if (std::optional<std::string> module = go_module_import_path(index.go, dir)) return go.paths.count(*module) > 0;
  return !dir.empty() && go.tails.count(dir) > 0;
}

const TestFileReach::Words& group_words(ImpactIndex& index, TestFileReach::Group& group) {
  if (group.words) return *group.words;
  TestFileReach& reach = *index.test_file_reach;
  auto& out = arena_table<TestFileReach::Words>(reach.arena);
  for (size_t i = 0; i < group.files.size(); ++i) {
    const std::string_view file = group.files[i];
    for (std::string_view word : index.identifiers_of(file)) out.by_word[word].push_back(i);
    out.by_dir[parent_at_last_slash(file)].push_back(i);
    const std::string path = normalized_path(file, LeadingDot::Dropped);
    auto at = out.by_path.find(path);
    if (at == out.by_path.end()) at = out.by_path.try_emplace(keep_text(reach.arena, path)).first;
    at->second.push_back(i);
  }
  group.words = &out;
  return out;
}

// The road through module roots and names for a whole group. A test file
// can only reference the caller's file by being it, by sharing its
// directory, or by holding among its words the file's stem (its
// directory's name for an entry file), so only those files are checked; a
// stem too short or unreadable to look up sends every file of the group to
// the check.
bool named_group_reaches(ImpactIndex& index, TestFileReach::Group& group, const std::string& caller_rel) {
  auto reaches = [&](size_t i) { return caller_references_module(index, group.files[i], caller_rel); };
  const std::string_view raw_stem = stem_at_last_slash(caller_rel);
  if (raw_stem.empty() || !is_valid_utf8(raw_stem) || to_lower(raw_stem).size() < 2) {
    for (size_t i = 0; i < group.files.size(); ++i)
      if (reaches(i)) return true;
    return false;
  }
  const TestFileReach::Words& words = group_words(index, group);
  std::vector<size_t> candidates;
  auto add = [&](const TestFileReach::Members& map, std::string_view key) {
    if (auto it = map.find(key); it != map.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
  };
  const std::string stem = to_lower(raw_stem);
  add(words.by_word, stem);
  const std::string_view dir_name = file_name_at_last_slash(parent_at_last_slash(caller_rel));
  if (is_entry_stem(stem) && is_valid_utf8(dir_name)) add(words.by_word, to_lower(dir_name));
  add(words.by_dir, parent_at_last_slash(caller_rel));
  add(words.by_path, normalized_path(caller_rel, LeadingDot::Dropped));
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return std::any_of(candidates.begin(), candidates.end(), reaches);
}

// Whether a test file references the caller's file: caller_references_module
// over every test file, answered per group of test files.
bool file_has_tests(ImpactIndex& index, const std::string& caller_rel) {
  if (index.test_map.count(caller_rel)) return true;
  TestFileReach& reach = test_file_reach(index);
  if (auto it = reach.answers.find(caller_rel); it != reach.answers.end()) return it->second;
  bool found = false;
  for (TestFileReach::Group& group : reach.groups) {
    const std::string_view first = group.files.front();
    if (!same_language_family(first, caller_rel)) continue;
    const bool go_road = extension_is(first, {"go"}) && extension_is(caller_rel, {"go"});
    if (go_road) {
      found = go_group_reaches(index, group, caller_rel);
    } else if (binding_model_applies(first, caller_rel)) {
      found = imported_files(index, group).count(caller_rel) > 0;
    } else {
      found = named_group_reaches(index, group, caller_rel);
    }
    if (found) break;
  }
  reach.answers.emplace(keep_text(reach.arena, caller_rel), found);
  return found;
}

// A local variable caller stands for the definition that holds it.
const Fragment* caller_fragment(const ImpactIndex& index, const Fragment* f) {
  if (f->kind != FragmentKind::Variable) return f;
  const Fragment* owner = nullptr;
  for (const Fragment* g : index.fragments_of(index.rel(*f))) {
    if (!g->label || !is_definition_kind(g->kind) || same_fragment(*g, *f) || !holds_lines(*g, *f)) continue;
    if (!owner || fragment_span(*g) < fragment_span(*owner)) owner = g;
  }
  return owner ? owner : f;
}

}  // namespace

void attach_caller_tests(ImpactIndex& index, ImpactCaller& entry, const Fragment* fragment, bool registrations) {
  if (fragment) {
    if (std::optional<TestLink> link = find_test_links(index, *fragment)) {
      entry.tested_by = link->tested_by;
      entry.tested_via = link->tested_via;
      return;
    }
    if (registrations)
      if (std::optional<std::string> registered = framework_registration(index, *fragment)) {
        entry.registered_by = *registered;
        return;
      }
  }
  entry.file_tested = file_has_tests(index, entry.path);
}

std::vector<ImpactCaller> build_caller_entries(ImpactIndex& index, const std::vector<CandidateRecord>& records) {
  // One caller per fragment.
  std::vector<CallerFragment> callers;
  FragmentIdMap<size_t> position;
  for (size_t i = 0; i < records.size(); ++i) {
    if (index.should_stop_at(i + 1)) return {};
    const CandidateRecord& r = records[i];
    const Fragment* fragment = caller_fragment(index, r.fragment);
    auto [at, added] = position.emplace(fragment->id, callers.size());
    if (added) callers.push_back({fragment, nullptr, r.weight});
    CallerFragment& c = callers[at->second];
    if (r.has_binding) c.binding = &r;
    if (total_order_cmp(r.weight, c.weight) > 0) c.weight = r.weight;
  }
  // The tables by file (views of the fragments' paths) live in an arena: a
  // stopped run on a huge change frees a few large blocks, not one or two
  // per file.
  Arena arena;
  // An unlabelled fragment matched by name only gives way to a labelled
  // caller of the same file.
  auto& labelled_files = arena_table<std::pmr::unordered_set<std::string_view>>(arena);
  for (const CandidateRecord& r : records)
    if (r.fragment->label) labelled_files.insert(r.fragment->path());
  std::erase_if(callers, [&](const CallerFragment& c) {
    return !c.fragment->label && !c.binding && labelled_files.count(c.fragment->path()) > 0;
  });
  std::stable_sort(callers.begin(), callers.end(),
                   [](const CallerFragment& a, const CallerFragment& b) { return a.fragment->id < b.fragment->id; });
  std::vector<bool> holds_another(callers.size(), false);
  auto& of_file = arena_table<std::pmr::unordered_map<std::string_view, std::pmr::vector<size_t>>>(arena);
  for (size_t i = 0; i < callers.size(); ++i) of_file[callers[i].fragment->path()].push_back(i);
  for (const auto& [file, members] : of_file) {
    std::vector<LineSpan> spans;
    for (size_t i : members) spans.push_back({callers[i].fragment->start_line(), callers[i].fragment->end_line()});
    const std::vector<bool> holds = spans_holding_another(spans);
    for (size_t k = 0; k < members.size(); ++k) holds_another[members[k]] = holds[k];
  }
  std::vector<CallerFragment> innermost;
  for (size_t i = 0; i < callers.size(); ++i)
    if (!holds_another[i]) innermost.push_back(callers[i]);

  std::vector<ImpactCaller> entries;
  for (size_t i = 0; i < innermost.size(); ++i) {
    if (index.should_stop_at(i + 1)) return {};
    const CallerFragment& c = innermost[i];
    const Fragment& f = *c.fragment;
    ImpactCaller e;
    e.path = index.rel(f);
    e.symbol = f.label;
    e.lines = line_span_text(f.start_line(), f.end_line());
    e.weight = round_caller_weight(c.weight);
    if (c.binding) {
      e.evidence = std::string(c.binding->grade == BindingGrade::Binds ? kEvidenceResolved : kEvidenceCandidate);
      if (c.binding->grade == BindingGrade::Maybe) e.reason = c.binding->reason;
      e.relation = std::string(kRelationWords[std::min<uint8_t>(c.binding->relation, 2)]);
      e.sites = c.binding->sites;
    } else {
      e.evidence = std::string(kEvidenceName);
    }
    attach_caller_tests(index, e, &f, true);
    entries.push_back(std::move(e));
  }
  entries = merge_caller_records(std::move(entries));
  sort_callers(entries);
  return entries;
}

std::optional<std::pair<uint32_t, uint32_t>> parse_line_span(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::optional<uint32_t> start = parse_line_number(text.substr(0, dash));
  std::optional<uint32_t> end = parse_line_number(text.substr(dash + 1));
  if (!start || !end) return std::nullopt;
  return std::make_pair(*start, *end);
}

std::vector<bool> spans_holding_another(const std::vector<LineSpan>& spans) {
  // By start; a span holds another when some other span starting at or
  // after its start ends at or before its end: the least end among the
  // spans after it in this order, or among those before it with its start.
  std::vector<size_t> order(spans.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::tie(spans[a].start, spans[a].end, a) < std::tie(spans[b].start, spans[b].end, b);
  });
  std::vector<uint32_t> least_end_after(order.size() + 1, UINT32_MAX);
  for (size_t k = order.size(); k-- > 0;) least_end_after[k] = std::min(least_end_after[k + 1], spans[order[k]].end);
  std::vector<bool> out(spans.size(), false);
  uint32_t least_same_start = UINT32_MAX;
  for (size_t k = 0; k < order.size(); ++k) {
    const LineSpan& s = spans[order[k]];
    if (k == 0 || spans[order[k - 1]].start != s.start) least_same_start = UINT32_MAX;
    out[order[k]] = std::min(least_same_start, least_end_after[k + 1]) <= s.end;
    least_same_start = std::min(least_same_start, s.end);
  }
  return out;
}

std::vector<ImpactCaller> merge_caller_records(std::vector<ImpactCaller> records) {
  std::vector<ImpactCaller> out;
  // Path, evidence, and the symbol's base name when there is one: texts
  // kept in an arena with the table (a record moves away once kept), so
  // that a stopped run on a huge change frees a few large blocks, not
  // several per caller.
  Arena arena;
  using Key = std::tuple<std::string_view, std::string_view, bool, std::string_view>;
  auto& merged_into = arena_table<std::pmr::map<Key, size_t>>(arena);
  for (ImpactCaller& r : records) {
    give_caller_its_site(r);
    const std::string_view base = r.symbol ? label_base_name(*r.symbol) : std::string_view();
    auto it = merged_into.find(Key(r.path, r.evidence, r.symbol.has_value(), base));
    if (it == merged_into.end()) {
      merged_into.emplace(Key(keep_text(arena, r.path), keep_text(arena, r.evidence), r.symbol.has_value(),
                              keep_text(arena, base)),
                          out.size());
      out.push_back(std::move(r));
      continue;
    }
    merge_caller_record(out[it->second], r);
  }
  return out;
}

void give_caller_its_site(ImpactCaller& r) {
  if (!r.sites.empty()) return;
  const std::string_view lines = r.lines;
  if (std::optional<uint32_t> site = parse_line_number(lines.substr(0, lines.find('-')))) r.sites = {*site};
}

void merge_caller_record(ImpactCaller& m, const ImpactCaller& r) {
  auto ms = parse_line_span(m.lines), rs = parse_line_span(r.lines);
  if (ms && rs) m.lines = line_span_text(std::min(ms->first, rs->first), std::max(ms->second, rs->second));
  if (m.symbol) m.symbol = std::string(label_base_name(*m.symbol));
  if (std::isnan(m.weight) || r.weight > m.weight) m.weight = r.weight;
  m.sites.insert(m.sites.end(), r.sites.begin(), r.sites.end());
  std::sort(m.sites.begin(), m.sites.end());
  m.sites.erase(std::unique(m.sites.begin(), m.sites.end()), m.sites.end());
  if (r.relation == "call") m.relation = "call";
  if (!m.tested_by) {
    m.tested_by = r.tested_by;
    m.tested_via = r.tested_via;
    m.file_tested = m.tested_by ? false : (m.file_tested || r.file_tested);
  } else {
    m.file_tested = false;
  }
}

void sort_callers(std::vector<ImpactCaller>& callers) {
  std::stable_sort(callers.begin(), callers.end(), [](const ImpactCaller& a, const ImpactCaller& b) {
    if (int c = total_order_cmp(a.weight, b.weight); c != 0) return c > 0;
    if (a.path != b.path) return a.path < b.path;
    return a.lines < b.lines;
  });
}

}  // namespace quorvel
