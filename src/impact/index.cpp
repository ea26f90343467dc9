#include "impact/index.h"
#include "impact/index_internal.h"

#include <algorithm>
#include <deque>
#include <memory_resource>
#include <set>
#include <tuple>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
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
#include "util/stoppable_sort.h"
#include "util/text.h"
#include "util/stop_poll.h"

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

const WordViewSet kNoIdentifiers;

// The hunks of the diff as change runs, plus one hunk over every line of each
// untracked file (those are not in the diff text). Both passes look at the
// run as they go: a run that stops leaves them part made (and examines no
// definition).
void collect_hunks(ImpactIndex& ix) {
  const ScoredState& state = ix.state;
  std::pmr::memory_resource& arena = *ix.arena;
  // The paths with runs, views of the runs' own.
  auto& with_runs = arena_table<PathViewSet>(arena);
  for (size_t i = 0; i < state.file_classifications.size(); ++i) {
    if (ix.should_stop_at(i + 1)) return;
    const ChangeRun& run = state.file_classifications[i];
    if (run.path.empty()) continue;
    ix.hunks.push_back({run.path, run.new_start, run.new_count, HunkLines::of(run.added), HunkLines::of(run.removed),
                        &run, std::nullopt});
    with_runs.insert(run.path);
  }
  for (size_t i = 0; i < state.change_set.untracked_files.size(); ++i) {
    if (ix.should_stop_at(i + 1)) return;
    const std::string rel = relative_to_root(ix.root, state.change_set.untracked_files[i]);
    if (with_runs.count(rel)) continue;
    std::optional<std::string> bytes = read_bytes(ix.store.get(), join_root(ix.root, rel));
    if (!bytes || bytes->empty()) continue;
    std::vector<std::string> added;
    for (std::string_view line : split_lines(*bytes)) added.emplace_back(line);
    const auto count = static_cast<uint32_t>(added.size());
    ix.hunks.push_back({keep_text(arena, rel), 1, count, std::move(added), {}, nullptr, std::nullopt});
  }
}

// Each file's hunks, in hunk order, with their running bounds: one flat list
// grouped by file (files by their first hunk), and a table of views into it.
void index_file_hunks(ImpactIndex& ix) {
  auto& first_of = arena_table<PathViewMap<uint32_t>>(*ix.arena);  // file -> its number
  std::vector<uint32_t> file_of(ix.hunks.size());
  std::vector<uint32_t> offsets(1, 0);
  for (size_t i = 0; i < ix.hunks.size(); ++i) {
    auto [it, added] = first_of.try_emplace(ix.hunks[i].path, static_cast<uint32_t>(offsets.size() - 1));
    if (added) offsets.push_back(0);
    file_of[i] = it->second;
    ++offsets[it->second + 1];
  }
  for (size_t g = 1; g < offsets.size(); ++g) offsets[g] += offsets[g - 1];
  ix.hunk_list.resize(ix.hunks.size());
  {
    std::vector<uint32_t> next(offsets.begin(), offsets.end() - 1);
    for (size_t i = 0; i < ix.hunks.size(); ++i) ix.hunk_list[next[file_of[i]]++] = &ix.hunks[i];
  }
  ix.hunk_max_end.resize(ix.hunks.size());
  ix.hunk_min_start.resize(ix.hunks.size());
  ix.file_hunks.reserve(first_of.size());
  for (const auto& [path, g] : first_of) {
    const size_t begin = offsets[g], n = offsets[g + 1] - begin;
    const std::span<const ImpactHunk* const> hunks(ix.hunk_list.data() + begin, n);
    const std::span<uint32_t> max_end_to(ix.hunk_max_end.data() + begin, n);
    const std::span<uint32_t> min_start_from(ix.hunk_min_start.data() + begin, n);
    uint32_t max_end = 0;
    for (size_t k = 0; k < n; ++k) max_end_to[k] = max_end = std::max(max_end, hunks[k]->span().second);
    for (size_t k = n; k-- > 0;)
      min_start_from[k] = k + 1 < n ? std::min(min_start_from[k + 1], hunks[k]->span().first) : hunks[k]->span().first;
    ix.file_hunks.emplace(path, FileHunks{hunks, max_end_to, min_start_from});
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
      arena(std::make_unique<Arena>()),
      file_hunks(arena_table<PathViewMap<FileHunks>>(*arena)),
      changed_paths(arena_table<PathViewSet>(*arena)),
      kotlin(s.root, store),
      go(s.root, store),
      rel_owned_(arena_table<PathViewMap<std::string_view>>(*arena)),
      file_numbers_(arena_table<PathViewMap<uint32_t>>(*arena)) {}

std::optional<std::string> ImpactIndex::revision_text(std::string_view revision, std::string_view rel_path) {
  auto key = std::make_pair(std::string(revision), std::string(rel_path));
  if (auto it = revision_texts_.find(key); it != revision_texts_.end()) return it->second;
  if (!revision_reader_) revision_reader_ = std::make_unique<CatFileSession>(root);
  std::optional<std::string> text;
  if (Result<std::string> bytes = revision_reader_->read_at(revision, rel_path)) text = utf8_lossy(*bytes);
  revision_texts_.emplace(std::move(key), text);
  return text;
}

bool ImpactIndex::should_stop() const { return run != nullptr && run->should_stop(); }

bool ImpactIndex::stopped() const { return run && run_stop_requested(*run); }

bool ImpactIndex::should_stop_at(size_t step) const {
  constexpr size_t kStopCheckPeriod = kStopPeriods.fragments;
  return step_due(step, kStopCheckPeriod) && stopped();
}

void ImpactIndex::note_read_failure() const {
  if (run && !run->should_stop()) run->note_limit(LimitReason::ReadFailed);
}

std::string_view ImpactIndex::rel(const Fragment& f) const {
  const std::string_view path = f.path();
  if (const std::optional<std::string_view> rest = relative_to_root_in_place(root, path)) return *rest;
  auto it = rel_owned_.find(path);
  // Both texts are kept: the fragment asking need not outlive the index.
  if (it == rel_owned_.end())
    it = rel_owned_.emplace(keep_text(*arena, path), keep_text(*arena, relative_to_root(root, path))).first;
  return it->second;
}

std::string ImpactIndex::rel(std::string_view path) const { return relative_to_root(root, path); }

std::string ImpactIndex::absolute(std::string_view rel_path) const { return join_root(root, rel_path); }

std::span<const Fragment* const> ImpactIndex::fragments_of(std::string_view rel_path) const {
  auto it = file_numbers_.find(rel_path);
  if (it == file_numbers_.end() || it->second + 1 >= file_offsets_.size()) return {};
  const uint32_t begin = file_offsets_[it->second];
  return {file_members_.data() + begin, file_offsets_[it->second + 1] - begin};
}

const std::vector<const Fragment*>& ImpactIndex::line_holders(std::string_view rel_path) const {
  auto found = line_holders_.find(rel_path);
  if (found != line_holders_.end()) return found->second;
  // One sweep down the lines: the fragments open at a line, by span then
  // file order; those that ended above it leave once they come first.
  std::vector<std::pair<uint32_t, size_t>> starts;  // (start line, file order)
  const std::span<const Fragment* const> fragments = fragments_of(rel_path);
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
  auto it = file_numbers_.find(rel_path);
  if (it == file_numbers_.end() || it->second >= file_identifiers_.size() || !file_identifiers_[it->second])
    return kNoIdentifiers;
  return *file_identifiers_[it->second];
}

const Fragment* ImpactIndex::fragment(const FragmentId& id) const {
  auto it = by_id.find(id);
  return it == by_id.end() ? nullptr : &state.fragments[it->second];
}

namespace {

bool language_label_less(const DefinitionRecord& a, const DefinitionRecord& b) {
  return std::tie(a.language, a.label) < std::tie(b.language, b.label);
}
bool label_path_less(const DefinitionRecord& a, const DefinitionRecord& b) {
  return std::tie(a.label, a.path) < std::tie(b.label, b.path);
}
bool label_less(const DefinitionRecord& a, const DefinitionRecord& b) { return a.label < b.label; }

}  // namespace

uint64_t ImpactIndex::definition_count(std::string_view language, std::string_view label) const {
  const DefinitionRecord key{language, label, {}};
  const auto [from, to] =
      std::equal_range(definitions_by_language.begin(), definitions_by_language.end(), key, language_label_less);
  return static_cast<uint64_t>(to - from);
}

bool ImpactIndex::defines(std::string_view label, std::string_view rel_path) const {
  return std::binary_search(definitions_by_label.begin(), definitions_by_label.end(),
                            DefinitionRecord{{}, label, rel_path}, label_path_less);
}

std::span<const DefinitionRecord> ImpactIndex::definitions_named(std::string_view label) const {
  const auto [from, to] = std::equal_range(definitions_by_label.begin(), definitions_by_label.end(),
                                           DefinitionRecord{{}, label, {}}, label_less);
  return {from, to};
}

namespace {

// The definition tables from the records: sorted by (language, label), and
// by (label, path) without repeats, side by side. The sorts look at the run
// as they go: a run that stops leaves both tables empty, and examines no
// definition that would read them.
void fill_definition_tables(std::vector<DefinitionRecord> records, ImpactIndex& ix) {
  StrideStop stop(ix.run);
  const auto stopped = [&](size_t items) { return stop.should_stop(items); };
  std::vector<DefinitionRecord> by_label = records;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_invoke([&] { parallel_sort_unless_stopped(records, language_label_less, stopped); },
                         [&] {
                           if (!parallel_sort_unless_stopped(by_label, label_path_less, stopped)) return;
                           by_label.erase(std::unique(by_label.begin(), by_label.end(),
                                                      [](const DefinitionRecord& a, const DefinitionRecord& b) {
                                                        return a.label == b.label && a.path == b.path;
                                                      }),
                                          by_label.end());
                         });
  });
  if (stop.stopped()) return;
  ix.definitions_by_language = std::move(records);
  ix.definitions_by_label = std::move(by_label);
}

// The test fragments from the `from`th fragment on: all a stopped run reads
// of the fragments (whether tests are known). No table of every file is
// made.
void gather_test_fragments(ImpactIndex& ix, size_t from) {
  const std::vector<Fragment>& fragments = ix.state.fragments;
  const Text* last_path = nullptr;
  bool test_file = false;
  std::deque<std::string> owned;  // a shown path that is not a view of the fragment's
  for (size_t i = from; i < fragments.size(); ++i) {
    fetch_shared_text_ahead(fragments, i, fragment_path_of);
    const Fragment& f = fragments[i];
    if (f.id.path.get() != last_path) {
      last_path = f.id.path.get();
      test_file = is_test_path(relative_to_root_view(ix.root, f.path(), owned));
      owned.clear();
    }
    if (test_file) ix.test_fragments.push_back(&f);
  }
}

}  // namespace

std::unique_ptr<ImpactIndex> build_impact_index(const ScoredState& state, bool symbol_road) {
  auto index = std::make_unique<ImpactIndex>(state, symbol_road);
  ImpactIndex& ix = *index;
  // A run stopped already (or while the tables below are made) examines no
  // definition: only what the report's later parts read is made.
  if (ix.stopped()) {
    gather_test_fragments(ix, 0);
    return index;
  }
  collect_hunks(ix);
  if (ix.stopped()) {
    ix.hunks.clear();  // part made: left as a run stopped before leaves them
    gather_test_fragments(ix, 0);
    return index;
  }
  index_file_hunks(ix);

  // Read only while definitions are examined, which a stopped run does not.
  if (ix.hunks.empty())
    for (const std::string& p : state.change_set.changed_files) keep_in(*ix.arena, ix.changed_paths, ix.rel(p));

  // Each fragment's file, by number in first appearance. Fragments of one
  // file share their path and mostly come together: the previous fragment's
  // file is reused without a lookup.
  std::vector<DefinitionRecord> definitions;
  std::vector<uint32_t> file_of(state.fragments.size());
  const Text* last_path = nullptr;
  std::string_view rel;
  uint32_t file = 0;
  std::optional<std::string_view> language;
  bool test_file = false;
  for (size_t i = 0; i < state.fragments.size(); ++i) {
    if (ix.should_stop_at(i + 1)) {
      gather_test_fragments(ix, i);
      return index;
    }
    const Fragment& f = state.fragments[i];
    if (f.id.path.get() != last_path) {
      last_path = f.id.path.get();
      const std::string_view next = ix.rel(f);
      if (ix.file_order.empty() || next != rel) {
        rel = next;
        auto [it, inserted] = ix.file_numbers_.try_emplace(rel, static_cast<uint32_t>(ix.file_order.size()));
        if (inserted) ix.file_order.push_back(rel);
        file = it->second;
        language = language_for_path(rel);
        test_file = is_test_path(rel);
      }
    }
    file_of[i] = file;
    if (test_file) ix.test_fragments.push_back(&f);
    if (f.label && is_counted_definition_kind(f.kind)) definitions.push_back({language.value_or(""), *f.label, rel});
  }
  // File n's fragments, in fragment order.
  ix.file_offsets_.assign(ix.file_order.size() + 1, 0);
  for (uint32_t g : file_of) ++ix.file_offsets_[g + 1];
  for (size_t g = 1; g < ix.file_offsets_.size(); ++g) ix.file_offsets_[g] += ix.file_offsets_[g - 1];
  ix.file_members_.resize(state.fragments.size());
  {
    std::vector<uint32_t> next(ix.file_offsets_.begin(), ix.file_offsets_.end() - 1);
    for (size_t i = 0; i < state.fragments.size(); ++i) ix.file_members_[next[file_of[i]]++] = &state.fragments[i];
  }
  std::vector<uint32_t>().swap(file_of);

  // The tables below are read only while definitions are examined: each
  // fill stops, part done, once the run has stopped.
  // Fragment index: a signature fragment gives way to another kind.
  auto fill_by_id = [&] {
    ix.by_id.reserve(state.fragments.size());
    for (size_t i = 0; i < state.fragments.size(); ++i) {
      if (ix.should_stop_at(i + 1)) return;
      const Fragment& f = state.fragments[i];
      auto [it, inserted] = ix.by_id.emplace(f.id, static_cast<uint32_t>(i));
      if (!inserted && is_signature_kind(state.fragments[it->second].kind) && !is_signature_kind(f.kind))
        ix.by_id[f.id] = static_cast<uint32_t>(i);
    }
  };
  // Test map, one poll per test edge.
  auto fill_test_map = [&] {
    const FragmentGraph& graph = state.scored.graph;
    for (const EdgeKey& key : graph.edge_keys) {
      if (key.category != EdgeCategory::TestEdge) continue;
      if (ix.should_stop()) return;
      const std::string a = ix.rel(graph.nodes()[key.source].path_str());
      const std::string b = ix.rel(graph.nodes()[key.target].path_str());
      const bool a_test = is_test_path(a), b_test = is_test_path(b);
      if (a_test == b_test) continue;
      ix.test_map.emplace(a_test ? b : a, a_test ? a : b);
    }
  };
  // Each file's identifiers (views of its fragments'), runs of files side by
  // side, each run on one thread with an arena of its own (which holds the
  // sets too).
  auto fill_identifiers = [&] {
    std::vector<std::pair<WordViewSet*, std::span<const Fragment* const>>> to_fill;
    ix.file_identifiers_.assign(ix.file_order.size(), nullptr);
    for (size_t n = 0; n < ix.file_order.size(); ++n) {
      if (ix.should_stop_at(n + 1)) return;
      const std::span<const Fragment* const> fragments = ix.fragments_of(ix.file_order[n]);
      if (!std::any_of(fragments.begin(), fragments.end(), [](const Fragment* f) { return f->identifiers != nullptr; }))
        continue;
      if (to_fill.size() % kFilesPerWordArena == 0)
        ix.word_arenas.push_back(std::make_unique<Arena>());
      WordViewSet& words = arena_table<WordViewSet>(*ix.word_arenas.back());
      ix.file_identifiers_[n] = &words;
      to_fill.emplace_back(&words, fragments);
    }
    tbb::parallel_for(size_t{0}, ix.word_arenas.size(), [&](size_t run) {
      if (ix.stopped()) return;
      const size_t end = std::min(to_fill.size(), (run + 1) * kFilesPerWordArena);
      for (size_t i = run * kFilesPerWordArena; i < end; ++i) {
        auto [words, fragments] = to_fill[i];
        for (size_t k = 0; k < fragments.size(); ++k) {
          if (ix.should_stop_at(k + 1)) return;
          const Fragment* f = fragments[k];
          if (f->identifiers) words->insert(f->identifiers->begin(), f->identifiers->end());
        }
      }
    });
  };
  auto fill_definitions = [&] {
    if (!ix.stopped()) fill_definition_tables(std::move(definitions), ix);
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
  for (std::string_view p : ix.file_order) known.emplace(p);
  for (const std::string& p : state.change_set.deleted_files) known.insert(ix.rel(p));
  for (const auto& [from, to] : state.change_set.renamed_files) known.insert(ix.rel(from));
  for (const std::string& p : known)
    if (is_module_manifest_name(file_name_at_last_slash(p))) ix.module_roots.insert(std::string(parent_at_last_slash(p)));

  ix.binding = BindingContext::create(ix.root, ix.store, std::move(known), ix.run);
  return index;
}

void release_impact_index(std::unique_ptr<ImpactIndex> index) {
  if (!index) return;
  // The identifier sets and their words give nothing back one by one: their
  // arenas go side by side, the rest on the calling thread.
  auto& arenas = index->word_arenas;
  tbb::this_task_arena::isolate(
      [&] { tbb::parallel_for(size_t{0}, arenas.size(), [&](size_t i) { arenas[i].reset(); }); });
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
