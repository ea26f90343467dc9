#pragma once
// The edge stage: numbers the run's fragments as graph nodes, runs the edge
// builders on the worker pool under the run's deadline, cancellation and edge
// budget, filters the fallback builder's edges, merges all edges into distinct
// pairs with a category, then weights, damps hub edges, merges the weighted
// copies and caps the out-edges per node. The result is deterministic: the
// same fragments and builders give the same edges whatever the number of
// worker threads.
#include <array>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "edges/base.h"
#include "resource/run_state.h"
#include "types/arena_texts.h"
#include "types/fragment.h"
#include "types/fragment_id.h"
#include "types/fragment_id_index.h"

namespace quorvel {

// One edge of one builder, translated to node indices: an edge map's entry,
// so that a map on the stage's numbering hands its entries over as they are.
using IndexedEdge = EdgeMap::Entry;

// One distinct pair after merging; the category is that of the first builder
// in list order that emitted the pair.
struct EdgeKey {
  // Left unset by default, so that a list sized to be written in parallel is
  // not first zeroed on one thread.
  EdgeKey() noexcept {}
  EdgeKey(uint32_t s, uint32_t t, EdgeCategory k) noexcept : source(s), target(t), category(k) {}
  uint32_t source;
  uint32_t target;
  EdgeCategory category;
  bool operator==(const EdgeKey&) const = default;
};

struct CategoryCount {
  uint64_t emitted = 0;  // edges returned by builders of the category, duplicates included
  EdgeCategory category = EdgeCategory::Generic;
  uint64_t distinct = 0;  // distinct pairs whose key carries the category
  bool operator==(const CategoryCount&) const = default;
};

struct WeightedEdge {
  // Left unset by default, as EdgeKey.
  WeightedEdge() noexcept {}
  WeightedEdge(double w, uint32_t s, uint32_t t, EdgeCategory k, bool is_strong) noexcept
      : weight(w), source(s), target(t), category(k), strong(is_strong) {}
  double weight;
  uint32_t source;
  uint32_t target;
  EdgeCategory category;
  bool strong;
  bool operator==(const WeightedEdge&) const = default;
};

// Builder table row: what the stage keeps of a builder after it ran.
struct BuilderInfo {
  EdgeCategory category;
  double multiplier;
  bool fallback;
};

// The edge stage's statistics, carried on by the fragment graph.
struct EdgeStageStats {
  // One row per category of the builders that ran, by category text.
  std::vector<CategoryCount> category_counts;
  FragmentIdSet capped_nodes;
  uint64_t edges_before_cap = 0;
  uint64_t final_edges = 0;
  uint64_t edges_dropped_by_cap = 0;
  uint64_t nodes_capped = 0;
  uint64_t max_out_edges_per_node = 64;
};

struct EdgeStageResult : EdgeStageStats {
  // Distinct fragment ids sorted by path bytes, start line, end line; a node's
  // index is its position.
  std::vector<FragmentId> nodes;
  // Ordered by source ascending, weight descending, target ascending; at most
  // `max_out_edges_per_node` per source.
  std::vector<WeightedEdge> edges;
  FragmentIdIndex node_index;
};

// The stage's nodes as its result carries them: the distinct fragment ids,
// sorted, and each id's position.
struct NumberedNodes {
  std::vector<FragmentId> nodes;
  FragmentIdIndex node_index;
};
// Polls `run`, when given, as it goes: a run that stops leaves no nodes.
NumberedNodes number_fragment_nodes(std::span<const Fragment> fragments, RunState* run = nullptr);

// The whole stage. Never fails on input; limits show in the run's reasons and
// in missing edges. (A builder's programming error, such as a missing weight
// row, propagates as std::logic_error.)
EdgeStageResult build_graph_edges(std::vector<BuilderPair> pairs, std::span<const Fragment> fragments,
                                  RepoRoot root, const RunPtr& run);
// The same, on nodes numbered beforehand from these fragments (a caller can
// number them beside other work that does not change the fragments' ids).
EdgeStageResult build_graph_edges(std::vector<BuilderPair> pairs, std::span<const Fragment> fragments,
                                  RepoRoot root, const RunPtr& run, NumberedNodes numbered);

// ---- Pieces of the stage, exposed for their tests ----

class StrideStop;

// The sets that decide which ends of a fallback edge may keep it.
class FallbackFilter {
 public:
  // `lists` and `table` are parallel, in flat-list order. A run given is
  // polled as the sets are read; once it stops, they are left part-filled
  // (the stage then keeps no fallback edge).
  FallbackFilter(std::span<const Fragment> fragments, const std::vector<FragmentId>& nodes,
                 std::span<const std::vector<IndexedEdge>> lists, std::span<const BuilderInfo> table,
                 RunState* run = nullptr);
  bool endpoint_allowed(std::string_view path) const;
  // Keeps, in order, the edges with at least one allowed end. A run given
  // is polled as the ends are told; once it stops, `edges` are left as they
  // were.
  void filter(std::vector<IndexedEdge>& edges, const std::vector<FragmentId>& nodes,
              RunState* run = nullptr) const;

 private:
  void mark_covered_paths(const std::vector<FragmentId>& nodes, std::span<const std::vector<IndexedEdge>> lists,
                          std::span<const BuilderInfo> table, StrideStop& stop);
  void read_fragment_paths(std::span<const Fragment> fragments, StrideStop& stop);
  std::optional<std::string> key_of(std::string_view path) const;
  // The per-path sets and their copies of the paths live in two arenas (one
  // per side of the parallel reading that fills them), never destroyed: a
  // few large blocks freed at once, where a set of strings took two blocks
  // per path of a large tree, freed one at a time, after a stop as well.
  std::unique_ptr<Arena> covered_arena_;
  std::unique_ptr<Arena> fragment_arena_;
  std::pmr::unordered_set<std::string_view>* covered_paths_;                      // A
  std::pmr::unordered_map<std::string_view, std::string_view>* detected_langs_;  // M
  std::unordered_set<std::string> covered_keys_;                                  // E
  std::pmr::unordered_set<std::string_view>* structured_paths_;                   // S
};

}  // namespace quorvel
