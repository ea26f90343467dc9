#pragma once
// The reference index of the edge builders (by lower-cased path, file name
// and path segment), the defined-name map, and the two reference-linking
// rules (at most 8 target files per reference, never the source itself).
// All lower-casing is full Unicode lower-casing; paths are compared component
// by component where a rule says "begins with". Lookups are safe on any
// thread.
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "edges/base.h"
#include "types/arena_texts.h"
#include "types/fragment.h"
#include "types/fragment_id.h"

namespace quorvel {

// The index points at the ids of the fragments it was built from: they
// outlive it.
struct ReferenceEntry {
  std::string_view path_key;     // root-relative path, lower-cased (in the index's arena)
  const FragmentId* fragment{};  // the file's representative fragment
  const FragmentId& id() const { return *fragment; }
};

// The path references with several segments that one index has resolved:
// reference text (lower-cased, without outer '/') -> the positions to link
// (empty for none or too many). A copy or a move starts empty; lookups are
// safe from several threads. The table and its texts live in an arena of the
// memo's own and the table is never destroyed: a build stopped on a huge
// change frees a few large blocks, not a node, a text and a list per
// reference.
class PathReferenceMemo {
 public:
  PathReferenceMemo()
      : arena_(std::make_unique<Arena>()), resolved_(&arena_table<Table>(*arena_)) {}
  PathReferenceMemo(const PathReferenceMemo&) : PathReferenceMemo() {}
  PathReferenceMemo& operator=(const PathReferenceMemo&) { return *this; }
  ~PathReferenceMemo() = default;

  // The memoised positions of `reference`, computed by `resolve` on first use.
  template <class Resolve>
  std::vector<uint32_t> get(const std::string& reference, Resolve&& resolve) const {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = resolved_->find(reference); it != resolved_->end())
        return std::vector<uint32_t>(it->second.begin(), it->second.end());
    }
    std::vector<uint32_t> positions = resolve();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!resolved_->count(reference))
      resolved_->try_emplace(keep_text(*arena_, reference), positions.begin(), positions.end());
    return positions;
  }

 private:
  using Table = std::pmr::unordered_map<std::string_view, std::pmr::vector<uint32_t>>;
  mutable std::mutex mutex_;
  // Declared before the table, which it holds; taken only under the mutex.
  std::unique_ptr<Arena> arena_;
  Table* resolved_;
};

// The tables and their texts live in the index's arena: a few large blocks,
// freed at once with the index (one block per path, name and segment made
// freeing the index of a large tree outlast a stop by a second). The two
// hash tables are never destroyed: every block of theirs is the arena's,
// and their destructors walked every node (a cache miss each) only to hand
// the arena blocks it drops anyway. An index moves, tables and arena
// together, but is not copied.
struct ReferenceIndex {
  using FileNameTable = std::pmr::unordered_map<std::string_view, std::pmr::vector<const FragmentId*>>;
  using SegmentTable = std::pmr::unordered_map<std::string_view, std::pmr::vector<uint32_t>>;

  ReferenceIndex();
  ReferenceIndex(ReferenceIndex&& other) noexcept;
  // The old tables go with their arena; the moved ones keep theirs.
  ReferenceIndex& operator=(ReferenceIndex&& other) noexcept;
  ReferenceIndex(const ReferenceIndex&) = delete;
  ReferenceIndex& operator=(const ReferenceIndex&) = delete;
  // Frees the arena, and with it both tables, without walking them.
  ~ReferenceIndex() {}

  // Declared first, so that it outlives every table below.
  std::unique_ptr<Arena> arena;
  // One entry per distinct path, in order of first occurrence.
  std::pmr::vector<ReferenceEntry> entries;
  std::optional<std::string> root;
  // (Members of an anonymous union: constructed by the index, never
  // destroyed.)
  union {
    // Lower-cased file name -> ids of every fragment of a file of that name.
    FileNameTable by_file_name;
  };
  union {
    // Lower-cased path segment -> ascending positions in `entries`, each once.
    SegmentTable by_segment;
  };
  // Every position, ordered by `path_key`, then ascending.
  std::vector<uint32_t> by_path_key;
  // The positions whose `path_key` has a non-empty last segment, ordered by
  // that segment, then ascending.
  std::vector<uint32_t> by_last_segment;
  PathReferenceMemo path_memo;

  // `text` copied into the arena.
  std::string_view keep(std::string_view text);
};

ReferenceIndex build_reference_index(std::span<const Fragment> fragments, RepoRoot root);
// The same index under the name some builders know it by.
inline ReferenceIndex build_file_name_index(std::span<const Fragment> fragments, RepoRoot root) {
  return build_reference_index(fragments, root);
}

// The ascending positions of the entries whose last path segment is `name`
// (lower-cased already), and the first position whose `path_key` is `key`.
std::span<const uint32_t> entries_named(const ReferenceIndex& index, std::string_view name);
std::optional<uint32_t> entry_with_key(const ReferenceIndex& index, std::string_view key);

// Lower-cased defined name -> the fragments that define it.
using NameMap = std::unordered_map<std::string, std::vector<FragmentId>>;
// Lists `id` under each of `names` (lower-cased) as `add_pruned_name` does:
// for an index that `drop_ambiguous_names` or `drop_crowded_names` prunes.
void index_names(NameMap& name_map, std::unordered_set<std::string> names, const FragmentId& id);

// By name: a reference with a '/' goes to `link_path_reference`; otherwise the
// files named exactly like it (any directory) are linked, unless there are more
// than 8 (then nothing, and no fallback); no such file falls back to the path
// rule.
void link_reference(const FragmentId& source, std::string_view reference, const ReferenceIndex& index,
                    EdgeMap& edges, double weight, double reverse_factor);
// By path: the reference, without leading and trailing '/', matched against
// whole path segments (the whole path, a tail, a leading or an inner
// directory run); 1 to 8 candidates are linked.
void link_path_reference(const FragmentId& source, std::string_view reference, const ReferenceIndex& index,
                         EdgeMap& edges, double weight, double reverse_factor);

}  // namespace quorvel
