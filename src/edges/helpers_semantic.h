#pragma once
// What the language builders share. Their `related_files` operations: discovery
// hands them paths joined to the repository root, tests and other callers
// repository-relative ones: `RelatedPaths` accepts both, compares them by
// their repository-relative components, reads texts through the known
// contents first and the thread's source store second, and answers the
// caller's own spelling of each candidate; the path order of the answers.
// Their builds: the fragments of one language, the run polled every so many
// fragments with the edges gained reported, map look-ups, and the "text before
// a match" test of the name scanners.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"
#include "types/arena_texts.h"
#include "util/stop_poll.h"

namespace quorvel {

// One path handed to a related-files operation.
struct RelatedPath {
  const std::string* given;  // as the caller wrote it (answers repeat this)
  std::string rel;           // repository-relative, normalised ("a//b/./c" -> "a/b/c")
};

// A path of a related-files operation as the caller wrote it, and its
// relative form kept in the operation's arena.
struct RelatedEntry {
  const std::string* given;
  std::string_view rel;
};

class RelatedPaths {
 public:
  RelatedPaths(RepoRoot root, const FileTextIndex* texts) : root_(root), texts_(texts) {}

  // The repository-relative normalised form: a path under the root loses the
  // root; any other path is only normalised.
  std::string rel(std::string_view path) const;
  RelatedPath make(const std::string& path) const { return {&path, rel(path)}; }
  // `make` of each path, cut short once `stop` says so.
  std::vector<RelatedPath> make_all(std::span<const std::string> paths, RelatedFilesStop& stop) const;

  // The text of a path: the known contents (under the given or the relative
  // spelling), else `read_related_text` of the given path when it is
  // absolute or no root is known, else of the root-joined path. None when
  // absent, unreadable or not UTF-8.
  std::optional<std::string> text(const RelatedPath& path) const;
  // The same without copying a known text; null when there is none.
  SharedStr shared_text(const RelatedPath& path) const { return shared_text(*path.given, path.rel); }
  // The same for a path given as `given`, relative form `rel`.
  SharedStr shared_text(const std::string& given, std::string_view rel) const;

 private:
  RepoRoot root_;
  const FileTextIndex* texts_;
};

// read_text of a path for a related-files operation; none, and nothing
// read, once the thread's run has stopped: a stopped run discovers nothing,
// and a change of 100,000 files would otherwise read each one's text, one
// request at a time, for seconds past its deadline.
std::optional<std::string> read_related_text(std::string_view path);

// `resolve_related_files` whatever spelling the caller used: relative paths
// are joined to the root first (so that a reference matches whole segments of
// the root-relative path either way), and the answers are the caller's own
// spellings of the candidates, in candidate order. Empty once `stop` says so.
std::vector<std::string> resolve_related_among(const std::unordered_set<std::string>& references,
                                               std::span<const std::string> changed,
                                               std::span<const std::string> candidates, RepoRoot root,
                                               RelatedFilesStop& stop);

// The common shape of a references-based related-files operation: every
// changed path that `is_own` accepts is read (known contents first, then the
// store) and handed to `gather` with its text, or with null when it has none;
// the references gathered are resolved with `resolve_related_among`. Empty,
// and nothing read, when no changed path is the builder's own; empty once
// `stop` (the first form: the thread's run) says so.
using GatherReferences =
    std::function<void(const RelatedPath& path, const std::string* text, std::unordered_set<std::string>& refs)>;
std::vector<std::string> related_by_references(std::span<const std::string> changed,
                                               std::span<const std::string> candidates, RepoRoot root,
                                               const FileTextIndex* texts,
                                               const std::function<bool(std::string_view)>& is_own,
                                               const GatherReferences& gather);
std::vector<std::string> related_by_references(std::span<const std::string> changed,
                                               std::span<const std::string> candidates, RepoRoot root,
                                               const FileTextIndex* texts,
                                               const std::function<bool(std::string_view)>& is_own,
                                               const GatherReferences& gather, RelatedFilesStop& stop);

// The relative forms of the given paths, for membership tests; none once
// `stop` says so (a set cut short is never given). In an arena: a set of a
// million paths frees in a few blocks.
std::optional<ArenaTextSet> rel_set(const RelatedPaths& paths, std::span<const std::string> given,
                                    RelatedFilesStop& stop);

// Sorts paths component by component, each component by its bytes, a path
// before every longer path with the same leading components ("a/b" before
// "a-b"), and drops paths equal to an earlier one in that order.
void sort_paths_by_components(std::vector<std::string>& paths);
// The same; false, the paths left in no promised order, once `stop` says so.
bool sort_paths_by_components(std::vector<std::string>& paths, RelatedFilesStop& stop);


// A fragment's content, empty when it has none.
inline std::string_view content_of(const Fragment& f) { return f.content ? std::string_view(*f.content) : std::string_view(); }

// The fragments whose path satisfies `is_language`, in input order (each
// file's path judged once per run of its fragments).
template <class Pred>
std::vector<const Fragment*> fragments_where(std::span<const Fragment> fragments, Pred&& is_language) {
  std::vector<const Fragment*> out;
  PathVerdict judge([&](std::string_view path) -> bool { return is_language(path); });
  for (const Fragment& f : fragments)
    if (judge(f.path())) out.push_back(&f);
  return out;
}

// Asks the thread's run before every `period`-th fragment (positions 0,
// period, 2 period ...), reporting the entries the edge map gained since the
// previous ask; true once the run says stop.
class FragmentPoller {
 public:
  static constexpr uint64_t kDefaultPeriod = kStopPeriods.fragments;
  explicit FragmentPoller(uint64_t period = kDefaultPeriod) : period_(period) {}
  bool should_stop_at(size_t position, const EdgeMap& edges) { return should_stop_at(position, edges.size(), period_); }
  // The same with another period (a later loop of the same build), the
  // growth still counted from the previous poll of either loop.
  bool should_stop_at(size_t position, const EdgeMap& edges, uint64_t period) {
    return should_stop_at(position, edges.size(), period);
  }
  // The same for a builder that gathers its entries elsewhere before they
  // become an edge map: `entries` is the number the map would hold now.
  bool should_stop_at(size_t position, size_t entries, uint64_t period);

 private:
  uint64_t period_;
  size_t reported_ = 0;
};

// Links `source` to every fragment that the name index lists under the
// lower-cased `name`, except `source` itself.
void link_to_definitions(const NameMap& index, std::string_view name, const FragmentId& source, EdgeMap& edges,
                         double weight, double reverse_factor);

// The words of a text fixed in the source, split at white space.
std::unordered_set<std::string_view> word_set(std::string_view words);

// The members of a few fragments' identifier lists at a time, each list's
// in its own order.
class SetMembers {
 public:
  static constexpr size_t kSets = 8;
  // Reads the members of `set_of(k)` for k in [0, count) (count at most
  // kSets; a null list has none).
  template <class SetOf>
  void read(size_t count, SetOf&& set_of) {
    for (size_t k = 0; k < count; ++k) {
      members_[k].clear();
      if (const IdentifierList* list = set_of(k)) members_[k].assign(list->begin(), list->end());
    }
  }
  const std::vector<std::string_view>& of(size_t k) const { return members_[k]; }

 private:
  std::vector<std::string_view> members_[kSets];
};

// The mapped value of `key`, or null.
template <class Map, class Key>
const typename Map::mapped_type* find_in(const Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Whether `text[0, pos)`, without its trailing Unicode white space, ends with
// `suffix` (plain bytes: "xfunc" ends with "func").
bool text_before_ends_with(std::string_view text, size_t pos, std::string_view suffix);

}  // namespace quorvel
