#pragma once
// The fragment graph of one run: the nodes, the kept edges as keys sorted by
// (source, target) for category lookups, the edge stage's statistics, and two
// compressed sparse-row adjacencies (outgoing and incoming edges) for the
// iterative scorers. Built once, then read concurrently without locking.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "edges/base.h"
#include "graph/edge_stage.h"
#include "types/fragment.h"
#include "types/fragment_id.h"
#include "types/fragment_id_index.h"

namespace quorvel {

// The node list and its index, shared by a graph and its adjacencies.
struct NodeTable {
  std::vector<FragmentId> nodes;
  FragmentIdIndex index;
};

// Compressed sparse rows over n nodes and m entries: row r's entries lie at
// positions offsets[r] .. offsets[r + 1] - 1, targets ascending within a row.
struct CsrAdjacency {
  std::vector<uint32_t> offsets;  // n + 1
  std::vector<uint32_t> targets;  // m
  std::vector<double> weights;    // m
  std::vector<double> row_weight_sums;  // n, summed in entry order
  std::shared_ptr<const NodeTable> node_table = std::make_shared<const NodeTable>();
  uint64_t node_count = 0;

  const std::vector<FragmentId>& nodes() const { return node_table->nodes; }
  const FragmentIdIndex& node_index() const { return node_table->index; }
  std::span<const uint32_t> row_targets(uint32_t row) const {
    return {targets.data() + offsets[row], targets.data() + offsets[row + 1]};
  }
  std::span<const double> row_weights(uint32_t row) const {
    return {weights.data() + offsets[row], weights.data() + offsets[row + 1]};
  }
};

struct CsrPair {
  CsrAdjacency forward;  // row u: the edges u -> v
  CsrAdjacency reverse;  // row v: the edges u -> v, as (v, u)
};

using AdjacencyMap = FragmentIdMap<FlatFragmentIdMap<double>>;

// The statistics (the `EdgeStageStats` base) are the edge stage's, as it
// computed them: not recounted after the graph drops self-loops and unusable
// weights.
struct FragmentGraph : EdgeStageStats {
  std::shared_ptr<const NodeTable> node_table = std::make_shared<const NodeTable>();
  // One key per kept edge, sorted by source, then target.
  std::vector<EdgeKey> edge_keys;
  bool edge_keys_sorted = true;
  bool ready = false;

  std::optional<CsrPair> adjacency;
  // The ids of a graph given in map form; empty in a graph built by
  // `build_fragment_graph`, whose ids are its nodes.
  FragmentIdSet fragment_ids;
  // Map forms of the adjacency; empty in a graph built by
  // `build_fragment_graph`.
  AdjacencyMap forward_map;
  AdjacencyMap reverse_map;

  const std::vector<FragmentId>& nodes() const { return node_table->nodes; }
  const FragmentIdIndex& node_index() const { return node_table->index; }
};

// Which adjacencies a graph gets: the scorers walk the edges both ways and
// push along row sums; the project graph reads only the forward rows.
enum class AdjacencyRows { ForwardAndReverse, ForwardOnly };

// Keeps the edges whose ends differ and whose weight is finite and positive,
// sorts their keys, and builds the forward adjacency and, unless only the
// forward rows are asked for, the reverse one and both adjacencies' row sums
// (a forward-only graph's reverse adjacency has no rows and neither has row
// sums). A run given is polled as the rows are built; once it stops the graph
// keeps its nodes but has no edges and is not ready.
FragmentGraph build_fragment_graph(EdgeStageResult result, AdjacencyRows rows = AdjacencyRows::ForwardAndReverse,
                                   RunState* run = nullptr);

// An adjacency from a map (source -> target -> weight): rows in node order,
// targets ascending; entries whose target is not a node are left out.
CsrAdjacency build_csr(const AdjacencyMap& adjacency, const std::vector<FragmentId>& nodes,
                       const FragmentIdIndex& node_index);
CsrAdjacency build_csr(const AdjacencyMap& adjacency, std::shared_ptr<const NodeTable> table);

// An adjacency from ((row, column), weight) entries over `table`'s nodes.
struct CsrEntry {
  uint32_t row;
  uint32_t column;
  double weight;
};

// The category of the edge from -> to, if any.
std::optional<EdgeCategory> edge_category_between(const FragmentGraph& graph, const FragmentId& from,
                                                   const FragmentId& to);
// The weight of the edge from -> to, if any.
std::optional<double> edge_weight_between(const FragmentGraph& graph, const FragmentId& from,
                                          const FragmentId& to);

}  // namespace quorvel
