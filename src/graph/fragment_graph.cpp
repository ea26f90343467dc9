#include "graph/fragment_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quorvel {

namespace {

void fill_row_sums(CsrAdjacency& csr) {
  csr.row_weight_sums.assign(csr.node_count, 0.0);
  for (size_t r = 0; r < csr.node_count; ++r) {
    double sum = 0.0;
    for (uint32_t i = csr.offsets[r]; i < csr.offsets[r + 1]; ++i) sum += csr.weights[i];
    csr.row_weight_sums[r] = sum;
  }
}

// Node and entry counts must fit the 32-bit offsets and targets.
void check_fits_u32(size_t count, const char* what) {
  if (count >= std::numeric_limits<uint32_t>::max())
    throw std::length_error(std::string("graph too large: ") + what + " exceed 32-bit indexes");
}

}  // namespace

CsrAdjacency csr_from_entries(std::vector<CsrEntry> entries, std::shared_ptr<const NodeTable> table) {
  const size_t n = table->nodes.size();
  check_fits_u32(n, "nodes");
  check_fits_u32(entries.size(), "edges");
  std::stable_sort(entries.begin(), entries.end(), [](const CsrEntry& a, const CsrEntry& b) {
    return a.row != b.row ? a.row < b.row : a.column < b.column;
  });
  CsrAdjacency csr;
  csr.node_count = n;
  csr.offsets.assign(n + 1, 0);
  csr.targets.reserve(entries.size());
  csr.weights.reserve(entries.size());
  size_t last_row = 0;
  for (const CsrEntry& e : entries) {
    while (last_row < e.row) csr.offsets[++last_row] = static_cast<uint32_t>(csr.targets.size());
    csr.targets.push_back(e.column);
    csr.weights.push_back(e.weight);
  }
  while (last_row < n) csr.offsets[++last_row] = static_cast<uint32_t>(csr.targets.size());
  csr.node_table = std::move(table);
  fill_row_sums(csr);
  return csr;
}

FragmentGraph build_fragment_graph(std::span<const Fragment> fragments, EdgeStageResult result) {
  FragmentGraph graph;
  auto table = std::make_shared<NodeTable>();
  table->nodes = std::move(result.nodes);
  table->index = std::move(result.node_index);
  graph.node_table = table;

  std::vector<CsrEntry> forward;
  std::vector<CsrEntry> reverse;
  forward.reserve(result.edges.size());
  reverse.reserve(result.edges.size());
  graph.edge_keys.reserve(result.edges.size());
  for (const WeightedEdge& e : result.edges) {
    if (e.source == e.target || !std::isfinite(e.weight) || !(e.weight > 0.0)) continue;
    graph.edge_keys.push_back({e.source, e.target, e.category});
    forward.push_back({e.source, e.target, e.weight});
    reverse.push_back({e.target, e.source, e.weight});
  }
  std::vector<WeightedEdge>().swap(result.edges);
  std::stable_sort(graph.edge_keys.begin(), graph.edge_keys.end(), [](const EdgeKey& a, const EdgeKey& b) {
    return a.source != b.source ? a.source < b.source : a.target < b.target;
  });
  graph.edge_keys_sorted = true;
  graph.ready = true;

  // The statistics as the stage computed them.
  static_cast<EdgeStageStats&>(graph) = std::move(static_cast<EdgeStageStats&>(result));

  graph.adjacency = CsrPair{csr_from_entries(std::move(forward), table), csr_from_entries(std::move(reverse), table)};
  graph.fragment_ids.reserve(fragments.size());
  for (const Fragment& f : fragments) graph.fragment_ids.insert(f.id);
  return graph;
}

CsrAdjacency build_csr(const AdjacencyMap& adjacency, const std::vector<FragmentId>& nodes,
                       const FragmentIdMap<uint32_t>& node_index) {
  auto table = std::make_shared<NodeTable>();
  table->nodes = nodes;
  table->index = node_index;
  return build_csr(adjacency, std::move(table));
}

CsrAdjacency build_csr(const AdjacencyMap& adjacency, std::shared_ptr<const NodeTable> table) {
  const size_t n = table->nodes.size();
  check_fits_u32(n, "nodes");
  size_t upper = 0;
  for (const auto& [source, row] : adjacency) upper += row.size();
  check_fits_u32(upper, "edges");

  CsrAdjacency csr;
  csr.node_count = n;
  csr.offsets.assign(n + 1, 0);
  csr.targets.reserve(upper);
  csr.weights.reserve(upper);
  std::vector<std::pair<uint32_t, double>> row_entries;
  for (size_t i = 0; i < n; ++i) {
    auto it = adjacency.find(table->nodes[i]);
    if (it != adjacency.end()) {
      row_entries.clear();
      for (const auto& [target, weight] : it->second) {
        auto t = table->index.find(target);
        if (t != table->index.end()) row_entries.emplace_back(t->second, weight);
      }
      std::sort(row_entries.begin(), row_entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [target, weight] : row_entries) {
        csr.targets.push_back(target);
        csr.weights.push_back(weight);
      }
    }
    csr.offsets[i + 1] = static_cast<uint32_t>(csr.targets.size());
  }
  csr.node_table = std::move(table);
  fill_row_sums(csr);
  return csr;
}

std::optional<EdgeCategory> edge_category_between(const FragmentGraph& graph, const FragmentId& from,
                                                   const FragmentId& to) {
  const auto& index = graph.node_index();
  auto f = index.find(from);
  if (f == index.end()) return std::nullopt;
  auto t = index.find(to);
  if (t == index.end()) return std::nullopt;
  auto it = std::lower_bound(graph.edge_keys.begin(), graph.edge_keys.end(), std::make_pair(f->second, t->second),
                             [](const EdgeKey& k, const std::pair<uint32_t, uint32_t>& p) {
                               return k.source != p.first ? k.source < p.first : k.target < p.second;
                             });
  if (it == graph.edge_keys.end() || it->source != f->second || it->target != t->second) return std::nullopt;
  return it->category;
}

std::optional<double> edge_weight_between(const FragmentGraph& graph, const FragmentId& from, const FragmentId& to) {
  if (!graph.adjacency) return std::nullopt;
  const CsrAdjacency& forward = graph.adjacency->forward;
  const auto& index = forward.node_index();
  auto f = index.find(from);
  if (f == index.end()) return std::nullopt;
  auto t = index.find(to);
  if (t == index.end()) return std::nullopt;
  if (f->second >= forward.node_count) return std::nullopt;
  const auto targets = forward.row_targets(f->second);
  for (size_t i = 0; i < targets.size(); ++i)
    if (targets[i] == t->second) return forward.weights[forward.offsets[f->second] + i];
  return std::nullopt;
}

}  // namespace quorvel
