#pragma once
// Helpers of the ranking tests: fragments and hunks by path and lines, graphs
// made from fixed edges, and runs with a deadline or a cancel token.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "edges_test_support.h"
#include "git/diff.h"
#include "graph/fragment_graph.h"
#include "graph/fragment_graph_internal.h"
#include "resource/run_state.h"
#include "scoring/scored_state.h"

namespace quorvel::rank_test {

using edges_test::fid;
using edges_test::FixedEdge;
using edges_test::label;

inline Fragment frag(std::string_view path, uint32_t start, uint32_t end, FragmentKind kind = FragmentKind::Function,
                     std::string content = "x", std::optional<std::string> name = std::nullopt) {
  Fragment f = edges_test::frag(path, start, end, std::move(content), kind);
  f.label = std::move(name);
  return f;
}

inline DiffHunk hunk(std::string_view path, uint32_t new_start, uint32_t new_count, uint32_t old_start = 1,
                     uint32_t old_count = 1) {
  return DiffHunk{make_shared_str(path), new_start, new_count, old_start, old_count};
}

// A graph over the fragments' ids with exactly the given directed edges and
// weights (no weighting, dampening or caps), both adjacencies built.
inline FragmentGraph graph_of(const std::vector<Fragment>& fragments, const std::vector<FixedEdge>& edges) {
  auto table = std::make_shared<NodeTable>();
  for (const Fragment& f : fragments) table->nodes.push_back(f.id);
  std::sort(table->nodes.begin(), table->nodes.end());
  table->nodes.erase(std::unique(table->nodes.begin(), table->nodes.end()), table->nodes.end());
  for (uint32_t i = 0; i < table->nodes.size(); ++i) table->index.emplace(table->nodes[i], i);
  std::vector<CsrEntry> forward, reverse;
  FragmentGraph g;
  for (const FixedEdge& e : edges) {
    const uint32_t s = table->index.at(e.source), t = table->index.at(e.target);
    forward.push_back({s, t, e.weight});
    reverse.push_back({t, s, e.weight});
    g.edge_keys.push_back({s, t, EdgeCategory::Semantic});
  }
  std::sort(g.edge_keys.begin(), g.edge_keys.end(),
            [](const EdgeKey& a, const EdgeKey& b) { return a.source != b.source ? a.source < b.source : a.target < b.target; });
  std::shared_ptr<const NodeTable> shared = table;
  g.node_table = shared;
  for (const FragmentId& id : table->nodes) g.fragment_ids.insert(id);
  g.adjacency = CsrPair{csr_from_entries(forward, shared), csr_from_entries(reverse, shared)};
  g.ready = true;
  return g;
}

inline RunPtr unlimited_run() { return RunState::create(ResourceLimits::unlimited(), RunState::kNoBudget); }

// Sorted "path:start-end" labels of a set.
inline std::vector<std::string> labels(const FragmentIdSet& ids) {
  std::vector<std::string> out;
  for (const FragmentId& id : ids) out.push_back(label(id));
  std::sort(out.begin(), out.end());
  return out;
}

// Scores by label, ordered by label.
inline std::map<std::string, double> by_label(const ScoreMap& scores) {
  std::map<std::string, double> out;
  for (const auto& [id, s] : scores) out[label(id)] = s;
  return out;
}

}  // namespace quorvel::rank_test
