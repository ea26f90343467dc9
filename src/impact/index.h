#pragma once
// The working indexes of one impact analysis, built once before any changed
// definition is examined and shared by every step after: the run's fragments
// by id and by file, the identifiers of each file, the test files and fragments,
// the changed line ranges, the definition counts, the known paths, the module
// roots, and the binding contexts with their per-call caches. All paths here
// are repository-relative; fragment paths are made relative once.
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bindings/binding_context.h"
#include "git/cat_file.h"
#include "go_bindings/go_facts.h"
#include "impact/report.h"
#include "kotlin_bindings/kotlin_cache.h"
#include "scoring/scored_state.h"
#include "types/arena_texts.h"
#include "types/fragment_id_index.h"
#include "types/identifiers.h"
#include "util/word_index.h"

namespace quorvel {

// The lines of one side of a hunk: those of the diff's run, read where the
// run keeps them (a change of a million files copies none), or its own (a
// whole untracked file read here).
class HunkLines {
 public:
  HunkLines() = default;
  HunkLines(std::vector<std::string> own);  // NOLINT: implicit, as the lines it holds
  static HunkLines of(std::span<const std::string_view> lines) {
    HunkLines out;
    out.lines_ = lines;
    return out;
  }
  std::span<const std::string_view> lines() const { return lines_; }
  bool empty() const { return lines_.empty(); }
  size_t size() const { return lines_.size(); }
  auto begin() const { return lines_.begin(); }
  auto end() const { return lines_.end(); }
  std::string_view operator[](size_t i) const { return lines_[i]; }

 private:
  struct Own {
    std::vector<std::string> lines;
    std::vector<std::string_view> views;
  };
  std::span<const std::string_view> lines_;
  std::shared_ptr<const Own> own_;  // shared by copies: the views stay
};

// One hunk of the change: the new-side start and count, the lines it adds and
// the lines it removes (without the diff markers).
struct ImpactHunk {
  std::string_view path;  // repository-relative: the run's own, or kept by the index
  uint32_t new_start = 0;
  uint32_t new_count = 0;
  HunkLines added;
  HunkLines removed;
  const ChangeRun* run = nullptr;  // the diff's run; none for a whole untracked file
  // Whether the hunk only moves or re-lays code, worked out on first asking:
  // every definition a hunk overlaps asks again, and one hunk (a new file's)
  // can overlap thousands of them.
  mutable std::optional<bool> layout_only;

  // [start, end] of the new side; a hunk without new lines covers the single
  // line max(start, 1).
  std::pair<uint32_t, uint32_t> span() const;
};

using LineRange = std::pair<uint32_t, uint32_t>;

// The hunks of one file in hunk order, with the largest span end up to each
// and the smallest span start from each: a line range's hunks are found
// without walking the file's hunks that end above it or start below it.
// Views of the index's flat lists.
struct FileHunks {
  std::span<const ImpactHunk* const> hunks;
  std::span<const uint32_t> max_end_to;
  std::span<const uint32_t> min_start_from;
};

// A counted definition: its file's language, its label and its file, views
// of texts that outlive the index (the fragments' own, or the index's).
struct DefinitionRecord {
  std::string_view language, label, path;
};

// What a test search found: the test file and the caller it went through.
struct TestLink {
  std::string tested_by;
  std::optional<std::string> tested_via;
};

// Words held elsewhere (by the run's fragments), looked up by value. The
// index's sets take their blocks from its arenas.
using WordViewSet = std::pmr::unordered_set<std::string_view>;
// Tables by path whose keys view texts that outlive them; placed in the
// index's arena and never walked to be freed.
template <class V>
using PathViewMap = std::pmr::unordered_map<std::string_view, V, PathHash, std::equal_to<>>;

struct TestFileReach;
struct TestFileNames;

struct ImpactIndex {
  ImpactIndex(const ScoredState& state, bool symbol_road);
  ImpactIndex(const ImpactIndex&) = delete;
  ImpactIndex& operator=(const ImpactIndex&) = delete;

  const ScoredState& state;
  std::string root;
  RunState* run = nullptr;  // none in a state made without a run
  std::shared_ptr<SourceStore> store;
  bool symbol_road = false;

  // The tables by file below, and the texts they keep, live here: a change
  // of a million files lets go of a few large blocks, not of several per
  // file. (Declared before them: it goes last.)
  std::unique_ptr<Arena> arena;

  std::vector<ImpactHunk> hunks;
  PathViewMap<FileHunks>& file_hunks;  // the hunks above, by file
  // The flat lists that the file hunks view.
  std::vector<const ImpactHunk*> hunk_list;
  std::vector<uint32_t> hunk_max_end, hunk_min_start;
  // Fragment index (to the fragment's place in the run's list): a signature
  // fragment gives way to another kind of the same id.
  FragmentIdIndex by_id;
  PathMap<std::string> test_map;  // code file -> one test file linked by a test edge
  std::vector<const Fragment*> test_fragments;
  PathViewSet& changed_paths;  // the changed files, for a run without hunks
  std::vector<std::string_view> file_order;  // first appearance in the fragment list
  // The arenas of the identifier sets, one per run of files filled on one
  // thread: a change of a million files lets go of a few large blocks per
  // arena rather than of several small ones per file. The sets are placed
  // in them too, and never destroyed one by one.
  std::vector<std::unique_ptr<Arena>> word_arenas;
  // The counted definitions, sorted by (language, label), and without
  // repeats by (label, path); both left empty by a run that stops while they
  // are sorted.
  std::vector<DefinitionRecord> definitions_by_language;
  std::vector<DefinitionRecord> definitions_by_label;
  std::set<std::string> module_roots;
  FragmentIdSet edge_touched;  // set by the selection of changed definitions

  BindingContext binding;
  KotlinFactsCache kotlin;
  GoFactsCache go;
  FragmentIdMap<std::optional<TestLink>> test_memo;
  // Which files the test files reference, built on first use (see caller_entries).
  std::shared_ptr<TestFileReach> test_file_reach;
  // The test fragments' words, indexed once enough callers have looked for
  // a direct test (see test_links).
  std::unique_ptr<WordSubstringIndex> test_words;
  size_t test_word_scans = 0;
  // The test files by the names they can refer to a module by (see test_links).
  std::shared_ptr<TestFileNames> test_file_names;

  // A file's text at a revision (invalid UTF-8 replaced), read through one
  // batch reader and remembered; none when it cannot be read there.
  std::optional<std::string> revision_text(std::string_view revision, std::string_view rel_path);

  // The run's should_stop; false without a run.
  bool should_stop() const;
  // Whether the run has been told to stop (cancelled, past its deadline),
  // without taking from the poll countdown; false without a run.
  bool stopped() const;
  // For long loops: `stopped`, looked at on every 256th step only.
  bool should_stop_at(size_t step) const;
  // Records read_failed for a failed read, listing or search, unless the run
  // has expired or was cancelled (the poll then records that instead).
  void note_read_failure() const;
  // A fragment's (or any) path made relative to the root: a fragment's is a
  // view of its own path (valid while the fragment lives: the run's
  // fragments outlive the index), or of the index's copy where the shown
  // path differs.
  std::string_view rel(const Fragment& f) const;
  std::string rel(std::string_view path) const;
  std::string absolute(std::string_view rel_path) const;

  // A file's fragments in fragment order (none for a file without any).
  std::span<const Fragment* const> fragments_of(std::string_view rel_path) const;
  // Whether the file has a fragment.
  bool has_fragments(std::string_view rel_path) const { return !fragments_of(rel_path).empty(); }
  const WordViewSet& identifiers_of(std::string_view rel_path) const;
  const Fragment* fragment(const FragmentId& id) const;
  // The counted definitions of `label` in a language (by its name).
  uint64_t definition_count(std::string_view language, std::string_view label) const;
  // Whether a counted definition of `label` lies in the file.
  bool defines(std::string_view label, std::string_view rel_path) const;
  // The counted definitions of `label`, one per file, by path.
  std::span<const DefinitionRecord> definitions_named(std::string_view label) const;
  // Per line of the file (1-based; none past its last fragment): the
  // narrowest fragment of a kind before Excerpt that holds the line, the
  // first in file order on equal spans. Made on first asking, then kept.
  const std::vector<const Fragment*>& line_holders(std::string_view rel_path) const;

  // Answers that hold for the whole run, kept because every changed
  // definition asks them again: the parse status of a file that names a
  // definition (by path), and the module aliases of a stem in a file.
  mutable PathMap<std::optional<ImpactFileEntry>> file_status_cache;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> module_alias_cache;

 private:
  friend std::unique_ptr<ImpactIndex> build_impact_index(const ScoredState& state, bool symbol_road);

  // The shown paths of fragments whose path is not plainly below the root,
  // by the fragment's path (both kept in the arena).
  PathViewMap<std::string_view>& rel_owned_;
  // Each file's number (by file_order), its fragments at
  // file_members_[file_offsets_[n] .. file_offsets_[n + 1]], and its
  // identifiers (none for a file without any); the offsets are made once
  // every fragment is placed.
  PathViewMap<uint32_t>& file_numbers_;
  std::vector<uint32_t> file_offsets_;
  std::vector<const Fragment*> file_members_;
  std::vector<const WordViewSet*> file_identifiers_;
  mutable PathMap<std::vector<const Fragment*>> line_holders_;
  std::unique_ptr<CatFileSession> revision_reader_;
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> revision_texts_;
};

// Builds every index above before any changed definition is examined. Polls
// the run once per test edge (an expired run skips the remaining ones); a
// failed listing records read_failed and leaves only the fragment and
// inventory paths. A run that has stopped before or while the index is built
// examines no definition: the tables only the examination reads are then
// left unfilled or part filled, and the file list is not asked for.
std::unique_ptr<ImpactIndex> build_impact_index(const ScoredState& state, bool symbol_road);

// Frees an index: its per-file fragment lists and the arenas of its
// identifier sets (most of its small blocks) side by side, the rest on the
// calling thread.
void release_impact_index(std::unique_ptr<ImpactIndex> index);

// The definition kinds (every kind up to Definition except Variable).
bool is_definition_kind(FragmentKind kind);
// Class, Struct or Interface.
bool is_type_kind(FragmentKind kind);

// Same path, hash, start and end.
bool same_fragment(const Fragment& a, const Fragment& b);
// Lines from start to end, inclusive.
inline uint32_t fragment_span(const Fragment& f) { return f.end_line() - f.start_line() + 1; }
// Whether `outer`'s lines hold `inner`'s (paths not compared).
inline bool holds_lines(const Fragment& outer, const Fragment& inner) {
  return outer.start_line() <= inner.start_line() && outer.end_line() >= inner.end_line();
}

// The hunks of one file that overlap [start, end], in hunk order.
std::vector<const ImpactHunk*> overlapping_hunks(const ImpactIndex& index, std::string_view rel_path, uint32_t start,
                                                 uint32_t end);

// Whether the change itself touches a fragment: in the core set and not only
// at its edge; else, off the symbol road, when its lines overlap a changed
// range of its file (or, without any hunk, when its file changed).
bool fragment_in_change(const ImpactIndex& index, const FragmentId& id);
// The diff-road clause alone (the core-set test left out).
bool fragment_touches_diff(const ImpactIndex& index, const FragmentId& id);

}  // namespace quorvel
