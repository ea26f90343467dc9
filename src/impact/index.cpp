#include "impact/index.h"
#include "impact/index_internal.h"

#include <algorithm>
#include <deque>
#include <memory_resource>
#include <set>
#include <tuple>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "git/git_text.h"
#include "impact/line_rules.h"
#include "languages/languages.h"
#include "resource/stride_stop.h"
#include "source/listings.h"
#include "source/source_store.h"
#include "types/arena_texts.h"
#include "types/identifiers.h"
#include "types/test_path.h"
#include "util/fetch_ahead.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

HunkLines::HunkLines(std::vector<std::string> own) {
  auto made = std::make_shared<Own>();
  made->lines = std::move(own);
  made->views.assign(made->lines.begin(), made->lines.end());
  lines_ = made->views;
  own_ = std::move(made);
}

namespace {

constexpr std::string_view kManifestNames[] = {"go.mod",   "pom.xml",      "Gemfile",       "mix.exs",
                                               "setup.py", "deno.json",    "Cargo.toml",    "package.json",
                                               "build.gradle", "composer.json", "pyproject.toml", "build.gradle.kts"};

// Below this many fragments the tables of the index are filled one after
// the other on the calling thread: waking workers would cost more.
constexpr size_t kSideBySideFragments = 512;
// The files whose identifier sets share an arena (and a thread to fill them).
constexpr size_t kFilesPerWordArena = 64;

const std::vector<const Fragment*> kNoFragments;
const WordViewSet kNoIdentifiers;

// The hunks of the diff as change runs, plus one hunk over every line of each
// untracked file (those are not in the diff text).
std::vector<ImpactHunk> collect_hunks(const ScoredState& state, SourceStore* store, const std::string& root) {
  std::vector<ImpactHunk> hunks;
  // The paths with runs, views of the runs' own, live in an arena: a huge
  // change frees a few large blocks, not one or two per file.
  std::pmr::monotonic_buffer_resource arena;
  auto& with_runs = arena_table<std::pmr::unordered_set<std::string_view, PathHash, std::equal_to<>>>(arena);
  for (const ChangeRun& run : state.file_classifications) {
    if (run.path.empty()) continue;
    hunks.push_back({std::string(run.path), run.new_start, run.new_count, HunkLines::of(run.added),
                     HunkLines::of(run.removed), &run, std::nullopt});
    with_runs.insert(run.path);
  }
  for (const std::string& path : state.change_set.untracked_files) {
    std::string rel = relative_to_root(root, path);
    if (with_runs.count(rel)) continue;
    std::optional<std::string> bytes = read_bytes(store, join_root(root, rel));
    if (!bytes || bytes->empty()) continue;
    std::vector<std::string> added;
    for (std::string_view line : split_lines(*bytes)) added.emplace_back(line);
    const auto count = static_cast<uint32_t>(added.size());
    ImpactHunk hunk{rel, 1, count, std::move(added), {}, nullptr, std::nullopt};
    hunks.push_back(std::move(hunk));
  }
  return hunks;
}

// Each file's hunks, in hunk order, with their running bounds.
void index_file_hunks(ImpactIndex& ix) {
  for (const ImpactHunk& h : ix.hunks) ix.file_hunks[h.path].hunks.push_back(&h);
  for (auto& [path, file] : ix.file_hunks) {
    const size_t n = file.hunks.size();
    file.max_end_to.resize(n);
    file.min_start_from.resize(n);
    uint32_t max_end = 0;
    for (size_t k = 0; k < n; ++k) file.max_end_to[k] = max_end = std::max(max_end, file.hunks[k]->span().second);
    for (size_t k = n; k-- > 0;)
      file.min_start_from[k] =
          k + 1 < n ? std::min(file.min_start_from[k + 1], file.hunks[k]->span().first) : file.hunks[k]->span().first;
  }
}

}  // namespace

std::pair<uint32_t, uint32_t> ImpactHunk::span() const {
  if (new_count == 0) return {std::max<uint32_t>(new_start, 1), std::max<uint32_t>(new_start, 1)};
  return {new_start, new_start + new_count - 1};
}

bool is_definition_kind(FragmentKind kind) {
  return static_cast<uint8_t>(kind) <= static_cast<uint8_t>(FragmentKind::Definition) && kind != FragmentKind::Variable;
}

bool is_counted_definition_kind(FragmentKind kind) { return is_definition_kind(kind) && kind != FragmentKind::Impl; }

bool is_signature_kind(FragmentKind kind) {
  return static_cast<uint8_t>(kind) >= static_cast<uint8_t>(FragmentKind::FunctionSignature);
}

bool is_type_kind(FragmentKind k) {
  return k == FragmentKind::Class || k == FragmentKind::Struct || k == FragmentKind::Interface;
}

bool same_fragment(const Fragment& a, const Fragment& b) {
  return a.id.hash == b.id.hash && a.id.start_line == b.id.start_line && a.id.end_line == b.id.end_line &&
         a.path() == b.path();
}

// The manifest files whose directory is a module root.
static bool is_module_manifest_name(std::string_view file_name) {
  return std::find(std::begin(kManifestNames), std::end(kManifestNames), file_name) != std::end(kManifestNames);
}

ImpactIndex::ImpactIndex(const ScoredState& s, bool symbol)
    : state(s),
      root(s.root),
      run(s.run.get()),
      store(s.run ? s.run->source_store() : nullptr),
      symbol_road(symbol),
      kotlin(s.root, store),
      go(s.root, store) {}

std::optional<std::string> ImpactIndex::revision_text(std::string_view revision, std::string_view rel_path) {
  auto key = std::make_pair(std::string(revision), std::string(rel_path));
  if (auto it = revision_texts_.find(key); it != revision_texts_.end()) return it->second;
  if (!revision_reader_) revision_reader_ = std::make_unique<CatFileSession>(root);
  std::optional<std::string> text;
  if (Result<std::string> bytes = revision_reader_->read_at(revision, rel_path)) text = utf8_lossy(*bytes);
  revision_texts_.emplace(std::move(key), text);
  return text;
}

bool ImpactIndex::poll() const { return run == nullptr || run->poll(); }

bool ImpactIndex::stopped() const { return run && run_stop_requested(*run); }

bool ImpactIndex::stop_requested(size_t step) const {
  constexpr size_t kStopCheckPeriod = 256;
  return step % kStopCheckPeriod == 0 && stopped();
}

void ImpactIndex::note_read_failure() const {
  if (run && run->poll()) run->note_limit(LimitReason::ReadFailed);
}

const std::string& ImpactIndex::rel(const Fragment& f) const {
  auto it = rel_cache_.find(f.path());
  if (it == rel_cache_.end()) it = rel_cache_.emplace(f.path(), relative_to_root(root, f.path())).first;
  return it->second;
}

std::string ImpactIndex::rel(std::string_view path) const { return relative_to_root(root, path); }

std::string ImpactIndex::absolute(std::string_view rel_path) const { return join_root(root, rel_path); }

const std::vector<const Fragment*>& ImpactIndex::fragments_of(std::string_view rel_path) const {
  auto it = file_fragments.find(rel_path);
  return it == file_fragments.end() ? kNoFragments : it->second;
}

const std::vector<const Fragment*>& ImpactIndex::line_holders(std::string_view rel_path) const {
  auto found = line_holders_.find(rel_path);
  if (found != line_holders_.end()) return found->second;
  // One sweep down the lines: the fragments open at a line, by span then
  // file order; those that ended above it leave once they come first.
  std::vector<std::pair<uint32_t, size_t>> starts;  // (start line, file order)
  const std::vector<const Fragment*>& fragments = fragments_of(rel_path);
  uint32_t last = 0;
  for (size_t i = 0; i < fragments.size(); ++i) {
    const Fragment& f = *fragments[i];
    if (static_cast<uint8_t>(f.kind) >= static_cast<uint8_t>(FragmentKind::Excerpt) || f.end_line() < f.start_line())
      continue;
    starts.emplace_back(f.start_line(), i);
    last = std::max(last, f.end_line());
  }
  std::sort(starts.begin(), starts.end());
  std::vector<const Fragment*> holders(starts.empty() ? 0 : size_t{last} + 1, nullptr);
  std::set<std::pair<uint32_t, size_t>> open;  // (span, file order)
  size_t next = 0;
  for (uint32_t line = 1; line <= last && line < holders.size(); ++line) {
    for (; next < starts.size() && starts[next].first <= line; ++next)
      open.emplace(fragment_span(*fragments[starts[next].second]), starts[next].second);
    while (!open.empty() && fragments[open.begin()->second]->end_line() < line) open.erase(open.begin());
    if (!open.empty()) holders[line] = fragments[open.begin()->second];
  }
  return line_holders_.emplace(std::string(rel_path), std::move(holders)).first->second;
}

const WordViewSet& ImpactIndex::identifiers_of(std::string_view rel_path) const {
  auto it = file_identifiers.find(rel_path);
  return it == file_identifiers.end() ? kNoIdentifiers : it->second;
}

const Fragment* ImpactIndex::fragment(const FragmentId& id) const {
  auto it = by_id.find(id);
  return it == by_id.end() ? nullptr : it->second;
}

namespace {

// A counted definition: its file's language, its label and its file, views
// of strings that outlive the index's construction.
struct DefinitionRecord {
  std::string_view language, label, path;
};

// The ordered definition tables from the records: the counts from the
// records sorted by (language, label) and the names and places from those
// sorted by (label, path), side by side; each table filled at its end, in
// order. Both look at the run as they go (once it stops, a sort's
// comparisons answer "not less", so that it ends at once): a run that stops
// leaves them part-filled, and examines no definition that would read them.
void fill_definition_tables(std::vector<DefinitionRecord>& by_language, ImpactIndex& ix) {
  StrideStop stop(ix.run);
  std::vector<DefinitionRecord> by_label = by_language;
  auto language_label = [](const DefinitionRecord& a, const DefinitionRecord& b) {
    return std::tie(a.language, a.label) < std::tie(b.language, b.label);
  };
  auto label_path = [](const DefinitionRecord& a, const DefinitionRecord& b) {
    return std::tie(a.label, a.path) < std::tie(b.label, b.path);
  };
  auto fill_counts = [&] {
    tbb::parallel_sort(by_language.begin(), by_language.end(),
                       [&](const DefinitionRecord& a, const DefinitionRecord& b) {
                         return !stop.poll() && language_label(a, b);
                       });
    for (size_t a = 0; a < by_language.size();) {
      if (stop.poll()) return;
      size_t b = a + 1;
      while (b < by_language.size() && !language_label(by_language[a], by_language[b])) ++b;
      ix.definition_counts.emplace_hint(
          ix.definition_counts.end(), std::pair<std::string, std::string>(by_language[a].language, by_language[a].label),
          static_cast<uint64_t>(b - a));
      a = b;
    }
  };
  auto fill_names = [&] {
    tbb::parallel_sort(by_label.begin(), by_label.end(), [&](const DefinitionRecord& a, const DefinitionRecord& b) {
      return !stop.poll() && label_path(a, b);
    });
    for (size_t a = 0; a < by_label.size();) {
      if (stop.poll()) return;
      auto paths = ix.definition_paths_by_name.emplace_hint(ix.definition_paths_by_name.end(),
                                                            std::string(by_label[a].label), std::set<std::string>());
      size_t b = a;
      for (; b < by_label.size() && by_label[b].label == by_label[a].label; ++b) {
        if (b > a && by_label[b].path == by_label[b - 1].path) continue;
        ix.defined_names.emplace_hint(ix.defined_names.end(), by_label[b].label, by_label[b].path);
        paths->second.emplace_hint(paths->second.end(), by_label[b].path);
      }
      a = b;
    }
  };
  tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(fill_counts, fill_names); });
}

}  // namespace

std::unique_ptr<ImpactIndex> build_impact_index(const ScoredState& state, bool symbol_road) {
  auto index = std::make_unique<ImpactIndex>(state, symbol_road);
  ImpactIndex& ix = *index;
  // A run stopped already examines no definition: only what the report's
  // later parts read is made.
  const bool stopped_before = ix.stopped();
  if (!stopped_before) {
    ix.hunks = collect_hunks(state, ix.store.get(), ix.root);
    index_file_hunks(ix);
  }

  // Read only while definitions are examined, which a stopped run does not.
  if (!stopped_before)
    for (const std::string& p : state.change_set.changed_files) ix.changed_paths.insert(ix.rel(p));

  // A run stopped already reads only whether tests are known: the test
  // fragments are gathered, and no table of every file is made.
  if (stopped_before) {
    const Text* last_path = nullptr;
    bool test_file = false;
    std::deque<std::string> owned;  // a shown path that is not a view of the fragment's
    for (size_t i = 0; i < state.fragments.size(); ++i) {
      fetch_shared_text_ahead(state.fragments, i, fragment_path_of);
      const Fragment& f = state.fragments[i];
      if (f.id.path.get() != last_path) {
        last_path = f.id.path.get();
        test_file = is_test_path(relative_to_root_view(ix.root, f.path(), owned));
        owned.clear();
      }
      if (test_file) ix.test_fragments.push_back(&f);
    }
    return index;
  }

  // Fragments of one file share their path and mostly come together: the
  // previous fragment's file is reused without a lookup.
  std::vector<DefinitionRecord> definitions;
  const Text* last_path = nullptr;
  const std::string* rel = nullptr;
  std::vector<const Fragment*>* of_file = nullptr;
  std::optional<std::string_view> language;
  bool test_file = false;
  for (const Fragment& f : state.fragments) {
    if (f.id.path.get() != last_path) {
      last_path = f.id.path.get();
      const std::string& next = ix.rel(f);
      if (!rel || next != *rel) {
        rel = &next;
        auto [it, inserted] = ix.file_fragments.try_emplace(next);
        if (inserted) ix.file_order.push_back(next);
        of_file = &it->second;
        language = language_for_path(next);
        test_file = is_test_path(next);
      }
    }
    of_file->push_back(&f);
    if (test_file) ix.test_fragments.push_back(&f);
    if (f.label && is_counted_definition_kind(f.kind)) definitions.push_back({language.value_or(""), *f.label, *rel});
  }

  // The tables below are read only while definitions are examined: each
  // fill stops, part done, once the run has stopped.
  // Fragment index: a signature fragment gives way to another kind.
  auto fill_by_id = [&] {
    ix.by_id.reserve(state.fragments.size());
    for (size_t i = 0; i < state.fragments.size(); ++i) {
      if (ix.stop_requested(i + 1)) return;
      const Fragment& f = state.fragments[i];
      auto [it, inserted] = ix.by_id.emplace(f.id, &f);
      if (!inserted && is_signature_kind(it->second->kind) && !is_signature_kind(f.kind)) it->second = &f;
    }
  };
  // Test map, one poll per test edge.
  auto fill_test_map = [&] {
    const FragmentGraph& graph = state.scored.graph;
    for (const EdgeKey& key : graph.edge_keys) {
      if (key.category != EdgeCategory::TestEdge) continue;
      if (!ix.poll()) return;
      const std::string a = ix.rel(graph.nodes()[key.source].path_str());
      const std::string b = ix.rel(graph.nodes()[key.target].path_str());
      const bool a_test = is_test_path(a), b_test = is_test_path(b);
      if (a_test == b_test) continue;
      ix.test_map.emplace(a_test ? b : a, a_test ? a : b);
    }
  };
  // Each file's identifiers (views of its fragments'), runs of files side by
  // side, each run on one thread with an arena of its own.
  auto fill_identifiers = [&] {
    std::vector<std::pair<WordViewSet*, const std::vector<const Fragment*>*>> to_fill;
    for (const std::string& file : ix.file_order) {
      const std::vector<const Fragment*>& fragments = ix.file_fragments.find(file)->second;
      if (!std::any_of(fragments.begin(), fragments.end(), [](const Fragment* f) { return f->identifiers != nullptr; }))
        continue;
      if (to_fill.size() % kFilesPerWordArena == 0)
        ix.word_arenas.push_back(std::make_unique<std::pmr::monotonic_buffer_resource>());
      WordViewSet& words = ix.file_identifiers.try_emplace(file, ix.word_arenas.back().get()).first->second;
      to_fill.emplace_back(&words, &fragments);
    }
    tbb::parallel_for(size_t{0}, ix.word_arenas.size(), [&](size_t run) {
      const size_t end = std::min(to_fill.size(), (run + 1) * kFilesPerWordArena);
      for (size_t i = run * kFilesPerWordArena; i < end; ++i) {
        auto [words, fragments] = to_fill[i];
        for (size_t k = 0; k < fragments->size(); ++k) {
          if (ix.stop_requested(k + 1)) return;
          const Fragment* f = (*fragments)[k];
          if (f->identifiers) words->insert(f->identifiers->begin(), f->identifiers->end());
        }
      }
    });
  };
  auto fill_definitions = [&] {
    if (!ix.stopped()) fill_definition_tables(definitions, ix);
  };
  // The listing of the known paths is a git child: this thread waits for it
  // while the tables are filled beside it (each table by one task; none of
  // them touches another's).
  std::optional<Result<std::vector<std::string>>> listed;
  tbb::this_task_arena::isolate([&] {
    if (state.fragments.size() < kSideBySideFragments) {
      fill_by_id();
      fill_test_map();
      fill_definitions();
      fill_identifiers();
      listed.emplace(list_files(ix.store.get(), ix.root));
      return;
    }
    tbb::task_group tables;
    tables.run(fill_identifiers);
    tables.run(fill_definitions);
    tables.run(fill_by_id);
    tables.run(fill_test_map);
    listed.emplace(list_files(ix.store.get(), ix.root));
    tables.wait();
  });
  if (ix.stopped()) return index;
  // Known paths.
  std::unordered_set<std::string> known;
  if (*listed) {
    known.insert((*listed)->begin(), (*listed)->end());
  } else {
    ix.note_read_failure();
  }
  listed.reset();
  for (const std::string& p : ix.file_order) known.insert(p);
  for (const std::string& p : state.change_set.deleted_files) known.insert(ix.rel(p));
  for (const auto& [from, to] : state.change_set.renamed_files) known.insert(ix.rel(from));
  for (const std::string& p : known)
    if (is_module_manifest_name(file_name_at_last_slash(p))) ix.module_roots.insert(std::string(parent_at_last_slash(p)));

  ix.binding = BindingContext::create(ix.root, ix.store, std::move(known), ix.run);
  return index;
}

void release_impact_index(std::unique_ptr<ImpactIndex> index) {
  if (!index) return;
  // The identifier sets give nothing back one by one (their arenas do,
  // below); the fragment lists each hold a block.
  PathMap<WordViewSet>().swap(index->file_identifiers);
  std::vector<std::vector<const Fragment*>*> lists;
  lists.reserve(index->file_fragments.size());
  for (auto& [file, list] : index->file_fragments) lists.push_back(&list);
  auto& arenas = index->word_arenas;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(size_t{0}, arenas.size() + lists.size(), [&](size_t i) {
      if (i < arenas.size())
        arenas[i].reset();
      else
        std::vector<const Fragment*>().swap(*lists[i - arenas.size()]);
    });
  });
  index.reset();
}

std::vector<const ImpactHunk*> overlapping_hunks(const ImpactIndex& index, std::string_view rel_path, uint32_t start,
                                                 uint32_t end) {
  std::vector<const ImpactHunk*> out;
  auto found = index.file_hunks.find(rel_path);
  if (found == index.file_hunks.end()) return out;
  // The hunks before the first whose running end reaches `start` all end
  // above it; the walk ends once no later hunk starts at or before `end`.
  const FileHunks& file = found->second;
  const size_t first = static_cast<size_t>(
      std::lower_bound(file.max_end_to.begin(), file.max_end_to.end(), start) - file.max_end_to.begin());
  for (size_t k = first; k < file.hunks.size() && file.min_start_from[k] <= end; ++k) {
    auto [s, e] = file.hunks[k]->span();
    if (s <= end && e >= start) out.push_back(file.hunks[k]);
  }
  return out;
}

bool fragment_touches_diff(const ImpactIndex& index, const FragmentId& id) {
  const std::string rel = index.rel(id.path_str());
  if (index.hunks.empty()) return index.changed_paths.count(rel) > 0;
  // Each of the file's hunks changes its new lines; one without new lines
  // changes none (an empty range just past its start).
  auto it = index.file_hunks.find(rel);
  if (it == index.file_hunks.end()) return false;
  return std::any_of(it->second.hunks.begin(), it->second.hunks.end(), [&](const ImpactHunk* h) {
    const LineRange r = h->new_count > 0 ? LineRange{h->new_start, h->new_start + h->new_count - 1}
                                         : LineRange{h->new_start + 1, h->new_start};
    return r.second >= id.start_line && id.end_line >= r.first;
  });
}

bool fragment_in_change(const ImpactIndex& index, const FragmentId& id) {
  if (index.state.core_set.count(id) && !index.edge_touched.count(id)) return true;
  if (index.symbol_road) return false;
  return fragment_touches_diff(index, id);
}

}  // namespace quorvel
