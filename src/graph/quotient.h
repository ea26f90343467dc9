#pragma once
// The quotient of a project's fragment graph by a level: every fragment is
// assigned to one group (its own fragment, its file or its directory), the
// fragment edges between two groups are summed into one group edge with a
// count per category, and the edges inside a group into its internal weight.
// A pure function of the fragment graph and the fragment list.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "edges/base.h"
#include "graph/fragment_graph.h"
#include "types/fragment.h"
#include "types/shared_str.h"

namespace quorvel {

enum class QuotientLevel : uint8_t { Fragment, File, Directory };

// "fragment", "file", "directory".
std::string_view quotient_level_text(QuotientLevel level);
// Exactly one of the three texts (case-sensitive, no trimming), else none.
std::optional<QuotientLevel> quotient_level_from_text(std::string_view text);

// A set of edge categories; an empty set admits no edge.
using CategorySet = std::array<bool, kEdgeCategoryCount>;
// None admits every edge.
using CategoryFilter = std::optional<CategorySet>;

inline bool category_admitted(const CategoryFilter& filter, EdgeCategory category) {
  return !filter || (*filter)[static_cast<size_t>(category)];
}

// Counts per category, indexed by the category's value.
using CategoryCounts = std::array<uint32_t, kEdgeCategoryCount>;

// The category with the largest count, ties to the one whose text sorts first
// bytewise; none when every count is 0.
std::optional<EdgeCategory> dominant_category(const CategoryCounts& counts);

struct QuotientNode {
  SharedStr name;
  std::string label;
  uint64_t token_count = 0;
  double internal_weight = 0.0;
  uint32_t member_count = 0;
};

struct QuotientEdge {
  SharedStr source;
  SharedStr target;
  CategoryCounts category_counts{};
  double weight = 0.0;
};

// Groups and group edges in the order they were first met: no order that a
// consumer may show; every consumer sorts.
struct QuotientGraph {
  std::vector<QuotientNode> groups;
  std::vector<QuotientEdge> edges;

  const QuotientNode* find_group(std::string_view name) const;
  const QuotientEdge* find_edge(std::string_view source, std::string_view target) const;

  // Builder state: group name -> position, (source, target) positions -> edge.
  std::unordered_map<std::string_view, uint32_t> group_index;
  std::unordered_map<uint64_t, uint32_t> edge_index;
};

// The path below `root` when a non-empty root is a prefix of it by whole
// components, else the path unchanged; as text (invalid UTF-8 replaced).
std::string analytics_relative_path(std::string_view path, std::optional<std::string_view> root);

// The last component of a path when it is a plain name (not "." or "..")
// and valid UTF-8, else the whole path (invalid UTF-8 replaced).
std::string display_file_name(std::string_view path);

QuotientGraph build_quotient_graph(const FragmentGraph& graph, std::span<const Fragment> fragments,
                                   QuotientLevel level, std::optional<std::string_view> root,
                                   const CategoryFilter& filter);

// Calls fn(source node, target node, weight, category) for every entry of the
// graph's forward adjacency, rows in node order, entries in stored order; the
// category is the one the graph records for the pair, generic when none.
template <class Fn>
void for_each_weighted_edge(const FragmentGraph& graph, Fn&& fn);

std::optional<EdgeCategory> stored_category_at(const FragmentGraph& graph, size_t entry, uint32_t source,
                                               uint32_t target);

template <class Fn>
void for_each_weighted_edge(const FragmentGraph& graph, Fn&& fn) {
  if (!graph.adjacency) return;
  const CsrAdjacency& forward = graph.adjacency->forward;
  for (uint32_t row = 0; row < forward.node_count; ++row) {
    for (uint32_t i = forward.offsets[row]; i < forward.offsets[row + 1]; ++i) {
      const uint32_t target = forward.targets[i];
      fn(row, target, forward.weights[i], stored_category_at(graph, i, row, target).value_or(EdgeCategory::Generic));
    }
  }
}

}  // namespace quorvel
