/*
 * Condenses a project graph into totals, category counts and a ranking of the most-targeted nodes.
 * The fragment level reads the graph's edge keys directly, while the other levels first build a
 * quotient graph and rank its groups. Both paths fill the same summary, and the distinct file
 * count and density are added afterwards, because density depends on the node and edge counts they
 * set.
 */
#include "graph/summary.h"

#include <algorithm>
#include <array>
#include <memory_resource>
#include <unordered_set>

#include "types/arena_texts.h"

namespace quorvel {

namespace {

using Counts = std::array<uint64_t, kEdgeCategoryCount>;

std::vector<std::pair<EdgeCategory, uint64_t>> occurring(const Counts& counts) {
  std::vector<std::pair<EdgeCategory, uint64_t>> out;
  for (size_t i = 0; i < counts.size(); ++i)
    if (counts[i] != 0) out.emplace_back(static_cast<EdgeCategory>(i), counts[i]);
  return out;
}

void fragment_level(const ProjectGraph& project, uint64_t top_n, GraphSummary& summary) {
  const FragmentGraph& graph = project.graph;
  summary.node_count = project.node_count();
  summary.edge_count = project.edge_count();
  Counts counts{};
  std::vector<uint64_t> in_degree(graph.nodes().size(), 0);
  for (const EdgeKey& key : graph.edge_keys) {
    counts[static_cast<size_t>(key.category)] += 1;
    in_degree[key.target] += 1;
  }
  summary.edge_type_counts = occurring(counts);

  std::vector<uint32_t> targeted;
  for (uint32_t i = 0; i < in_degree.size(); ++i)
    if (in_degree[i] != 0) targeted.push_back(i);
  const std::vector<FragmentId>& nodes = graph.nodes();
  // Ties past path and start line fall to the end line, so the order is total.
  std::sort(targeted.begin(), targeted.end(), [&](uint32_t a, uint32_t b) {
    // A higher in-degree sorts first; equal ones fall back to the ascending id order.
    if (in_degree[a] != in_degree[b]) return in_degree[a] > in_degree[b];
    return nodes[a].compare(nodes[b]) < 0;
  });
  // Only ever shrinks the list. Without the test, a `top_n` of 10 with 3 targeted nodes would
  // append seven zeros, each read as node 0.
  if (targeted.size() > top_n) targeted.resize(static_cast<size_t>(top_n));
  for (uint32_t i : targeted) {
    const FragmentId& id = nodes[i];
    const Fragment* fragment = project.fragment_for(id);
    // A missing fragment, a missing label and an empty label all fall back to file name and start
    // line, such as "a.py:3".
    std::string label = fragment && fragment->label && !fragment->label->empty()
                            ? *fragment->label
                            : display_file_name(id.path_str()) + ":" + std::to_string(id.start_line);
    summary.top_in_degree.push_back({std::move(label), in_degree[i]});
  }
}

void group_level(const ProjectGraph& project, uint64_t top_n, QuotientLevel level, GraphSummary& summary) {
  const QuotientGraph q =
      build_quotient_graph(project.graph, project.fragments, level, project.root_text(), std::nullopt);
  summary.node_count = q.groups.size();
  summary.edge_count = q.edges.size();
  Counts counts{};
  std::vector<uint64_t> in_degree(q.groups.size(), 0);
  // Degrees and category counts here count the fragment edges behind a group edge, while
  // `edge_count` counts group edges. Three fragment edges from one file to another give an
  // `edge_count` of 1 but an in-degree of 3. Edges inside a group appear in neither.
  for (const QuotientEdge& edge : q.edges) {
    const uint32_t target = q.group_index.at(*edge.target);
    for (size_t c = 0; c < edge.category_counts.size(); ++c) {
      counts[c] += edge.category_counts[c];
      in_degree[target] += edge.category_counts[c];
    }
  }
  summary.edge_type_counts = occurring(counts);

  std::vector<uint32_t> targeted;
  for (uint32_t i = 0; i < in_degree.size(); ++i)
    if (in_degree[i] != 0) targeted.push_back(i);
  std::sort(targeted.begin(), targeted.end(), [&](uint32_t a, uint32_t b) {
    if (in_degree[a] != in_degree[b]) return in_degree[a] > in_degree[b];
    // Group names are unique, so this tie-break makes the order total.
    return *q.groups[a].name < *q.groups[b].name;
  });
  if (targeted.size() > top_n) targeted.resize(static_cast<size_t>(top_n));
  for (uint32_t i : targeted) summary.top_in_degree.push_back({*q.groups[i].name, in_degree[i]});
}

}  // namespace

GraphSummary summarize_graph(const ProjectGraph& project, uint64_t top_n, QuotientLevel level) {
  GraphSummary summary;
  if (level == QuotientLevel::Fragment)
    fragment_level(project, top_n, summary);
  else
    group_level(project, top_n, level, summary);

  // In an arena: a graph of a million files frees a few large blocks, not a
  // node per file.
  Arena arena;
  auto& paths = arena_table<std::pmr::unordered_set<std::string_view>>(arena);
  // The set holds views of the path texts owned by the graph, so repeated paths collapse without
  // copying their text.
  for (const FragmentId& id : project.graph.nodes()) paths.insert(id.path_str());
  summary.file_count = paths.size();
  // With zero or one node the divisor would be 0, so density keeps its default. Three nodes and
  // two edges give 2 / (3 x 2), about 0.33.
  if (summary.node_count >= 2)
    summary.density = static_cast<double>(summary.edge_count) /
                      static_cast<double>(summary.node_count * (summary.node_count - 1));
  return summary;
}

}  // namespace quorvel
