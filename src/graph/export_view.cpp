#include "graph/export_view.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "graph/export_view_internal.h"
#include "util/paths.h"
#include "util/rounding.h"
#include "util/text.h"

namespace quorvel {

namespace {

std::string line_range(const FragmentId& id) {
  return std::to_string(id.start_line) + "-" + std::to_string(id.end_line);
}

// path ":" start "-" end, with the id's own path.
std::string id_text(const FragmentId& id) { return id.path_str() + ":" + line_range(id); }

GraphExportView fragment_level(const ProjectGraph& project, std::string_view root) {
  GraphExportView view;
  // Nodes: one per distinct id, by path bytes, start, end.
  std::vector<const FragmentId*> ids;
  ids.reserve(project.fragment_by_id.size());
  for (const auto& [id, index] : project.fragment_by_id) ids.push_back(&id);
  std::sort(ids.begin(), ids.end(), [](const FragmentId* a, const FragmentId* b) { return a->compare(*b) < 0; });
  view.nodes.reserve(ids.size());
  for (const FragmentId* id : ids) {
    const Fragment& fragment = *project.fragment_for(*id);
    ExportNode node;
    node.path = relative_display_path(id->path_str(), root);
    node.lines = line_range(*id);
    node.id = node.path + ":" + node.lines;
    const std::string short_name = display_file_name(id->path_str()) + ":" + node.lines;
    const bool labelled = fragment.label && !fragment.label->empty();
    node.label = labelled ? *fragment.label + " (" + short_name + ")" : short_name;
    node.kind = std::string(fragment_kind_text(fragment.kind));
    node.symbol = labelled ? *fragment.label : std::string();
    node.token_count = fragment.token_count;
    view.nodes.push_back(std::move(node));
  }

  // Edges: in the graph's stored order, then stably by their text key.
  const FragmentGraph& graph = project.graph;
  const std::vector<FragmentId>& nodes = graph.nodes();
  std::vector<std::string> keys;
  keys.reserve(graph.edge_keys.size());
  for (const EdgeKey& key : graph.edge_keys) {
    std::string text = "(";
    text += id_text(nodes[key.source]);
    text += ", ";
    text += id_text(nodes[key.target]);
    text += ')';
    keys.push_back(std::move(text));
  }
  std::vector<size_t> order(graph.edge_keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<std::string>().swap(keys);

  auto symbol_of = [&](const FragmentId& id) {
    const Fragment* f = project.fragment_for(id);
    return f && f->label ? *f->label : std::string();
  };
  view.edges.reserve(order.size());
  for (size_t i : order) {
    const EdgeKey& key = graph.edge_keys[i];
    const FragmentId& source = nodes[key.source];
    const FragmentId& target = nodes[key.target];
    ExportEdge edge;
    edge.source = relative_display_path(source.path_str(), root) + ":" + line_range(source);
    edge.source_symbol = symbol_of(source);
    edge.target = relative_display_path(target.path_str(), root) + ":" + line_range(target);
    edge.target_symbol = symbol_of(target);
    const double weight = edge_weight_between(graph, source, target).value_or(0.0);
    edge.weight = std::isfinite(weight) ? round_places(weight, 4) : weight;
    edge.category = std::string(edge_category_text(key.category));
    view.edges.push_back(std::move(edge));
  }
  view.node_count = project.node_count();
  view.edge_count = project.edge_count();
  return view;
}

GraphExportView group_level(const ProjectGraph& project, QuotientLevel level) {
  GraphExportView view;
  const QuotientGraph q =
      build_quotient_graph(project.graph, project.fragments, level, project.root_text(), std::nullopt);
  view.nodes.reserve(q.groups.size());
  for (const QuotientNode& group : q.groups) {
    ExportNode node;
    node.id = *group.name;
    node.label = group.label;
    node.path = *group.name;
    node.kind = std::string(quotient_level_text(level));
    node.token_count = static_cast<uint32_t>(
        std::min<uint64_t>(group.token_count, std::numeric_limits<uint32_t>::max()));
    view.nodes.push_back(std::move(node));
  }
  std::sort(view.nodes.begin(), view.nodes.end(),
            [](const ExportNode& a, const ExportNode& b) { return a.id < b.id; });
  view.edges.reserve(q.edges.size());
  for (const QuotientEdge& group_edge : q.edges) {
    ExportEdge edge;
    edge.source = *group_edge.source;
    edge.target = *group_edge.target;
    edge.weight = group_edge.weight;
    if (auto category = dominant_category(group_edge.category_counts))
      edge.category = std::string(edge_category_text(*category));
    view.edges.push_back(std::move(edge));
  }
  std::sort(view.edges.begin(), view.edges.end(), [](const ExportEdge& a, const ExportEdge& b) {
    return a.source != b.source ? a.source < b.source : a.target < b.target;
  });
  view.node_count = view.nodes.size();
  view.edge_count = view.edges.size();
  return view;
}

}  // namespace

std::string relative_display_path(std::string_view path, std::string_view root) {
  return relative_to_root(root, path);
}

std::string export_view_name(std::string_view root) {
  const std::string_view last = file_name_at_last_slash(without_trailing_slashes(root));
  if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last)) return "unknown";
  return std::string(last);
}

GraphExportView build_graph_export_view(const ProjectGraph& project, QuotientLevel level) {
  GraphExportView view = level == QuotientLevel::Fragment ? fragment_level(project, project.root_dir)
                                                          : group_level(project, level);
  view.name = export_view_name(project.root_dir);
  return view;
}

}  // namespace quorvel
