#include "graph/fragment_graph.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "graph/by_source.h"

namespace quorvel {

namespace {

// Each row's sum in entry order; rows in parallel.
void fill_row_sums(CsrAdjacency& csr) {
  csr.row_weight_sums.assign(csr.node_count, 0.0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, csr.node_count, 1024), [&](const tbb::blocked_range<size_t>& rows) {
    for (size_t r = rows.begin(); r != rows.end(); ++r) {
      double sum = 0.0;
      for (uint32_t i = csr.offsets[r]; i < csr.offsets[r + 1]; ++i) sum += csr.weights[i];
      csr.row_weight_sums[r] = sum;
    }
  });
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

namespace {

// One kept edge: its ends and its position among the kept edges, so that a
// sort that ends on the position gives the order of a stable sort.
struct KeptEdge {
  uint32_t row;
  uint32_t column;
  uint32_t position;
};

// Sorts by row, then column, stably (rows grouped, then each row sorted by
// column and position, rows in parallel); then the adjacency over `table`'s
// nodes with the weights of the kept edges.
CsrAdjacency csr_from_kept(std::vector<KeptEdge>& kept, std::span<const double> weights,
                           std::shared_ptr<const NodeTable> table) {
  const size_t n = table->nodes.size();
  const std::vector<size_t> starts = group_by_source(kept, n, [](const KeptEdge& e) { return e.row; });
  each_source_run(starts, [&](size_t, size_t begin, size_t end) {
    std::sort(kept.begin() + static_cast<std::ptrdiff_t>(begin), kept.begin() + static_cast<std::ptrdiff_t>(end),
              [](const KeptEdge& a, const KeptEdge& b) {
                return a.column != b.column ? a.column < b.column : a.position < b.position;
              });
  });
  CsrAdjacency csr;
  csr.node_count = n;
  csr.offsets.assign(starts.begin(), starts.end());
  csr.targets.resize(kept.size());
  csr.weights.resize(kept.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, kept.size(), 4096), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      csr.targets[i] = kept[i].column;
      csr.weights[i] = weights[kept[i].position];
    }
  });
  csr.node_table = std::move(table);
  fill_row_sums(csr);
  return csr;
}

}  // namespace

FragmentGraph build_fragment_graph(std::span<const Fragment> fragments, EdgeStageResult result) {
  FragmentGraph graph;
  auto table = std::make_shared<NodeTable>();
  table->nodes = std::move(result.nodes);
  table->index = std::move(result.node_index);
  graph.node_table = table;

  // The kept edges, in their order.
  std::vector<KeptEdge> forward;
  std::vector<double> weights;
  std::vector<EdgeCategory> categories;
  forward.reserve(result.edges.size());
  weights.reserve(result.edges.size());
  categories.reserve(result.edges.size());
  for (const WeightedEdge& e : result.edges) {
    if (e.source == e.target || !std::isfinite(e.weight) || !(e.weight > 0.0)) continue;
    forward.push_back({e.source, e.target, static_cast<uint32_t>(weights.size())});
    weights.push_back(e.weight);
    categories.push_back(e.category);
  }
  std::vector<WeightedEdge>().swap(result.edges);
  check_fits_u32(table->nodes.size(), "nodes");
  check_fits_u32(weights.size(), "edges");
  std::vector<KeptEdge> reverse(forward.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, forward.size(), 4096), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) reverse[i] = {forward[i].column, forward[i].row, forward[i].position};
  });

  // The statistics as the stage computed them.
  static_cast<EdgeStageStats&>(graph) = std::move(static_cast<EdgeStageStats&>(result));

  CsrAdjacency forward_csr = csr_from_kept(forward, weights, table);
  // The keys in the forward order: by source, then target, stably.
  graph.edge_keys.resize(forward.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, forward.size(), 4096), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i)
      graph.edge_keys[i] = {forward[i].row, forward[i].column, categories[forward[i].position]};
  });
  std::vector<KeptEdge>().swap(forward);
  std::vector<EdgeCategory>().swap(categories);
  graph.edge_keys_sorted = true;
  graph.ready = true;
  CsrAdjacency reverse_csr = csr_from_kept(reverse, weights, table);
  graph.adjacency = CsrPair{std::move(forward_csr), std::move(reverse_csr)};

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
