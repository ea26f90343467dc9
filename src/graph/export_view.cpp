#include "graph/export_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>

#include "graph/export_view_internal.h"
#include "util/paths.h"
#include "util/rounding.h"
#include "util/text.h"

namespace quorvel {

namespace {

std::string line_range(const FragmentId& id) {
  return std::to_string(id.start_line) + "-" + std::to_string(id.end_line);
}

// What the edges of one graph node show and are ordered by, worked out once
// per node rather than once per edge end.
struct NodeTexts {
  std::string key;      // the id's own path ":" start "-" end
  std::string display;  // the relative path ":" start "-" end
  std::string symbol;   // the fragment's label, or empty
};

std::vector<NodeTexts> node_texts(const ProjectGraph& project, std::string_view root) {
  const std::vector<FragmentId>& nodes = project.graph.nodes();
  std::vector<NodeTexts> out(nodes.size());
  // Nodes come by path, so the relative path is made once per file.
  std::optional<std::string_view> last_path;
  std::string relative;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const FragmentId& id = nodes[i];
    if (!last_path || *last_path != id.path_str()) {
      relative = relative_display_path(id.path_str(), root);
      last_path = id.path_str();
    }
    const std::string lines = line_range(id);
    out[i].key = std::string(id.path_str()) + ":" + lines;
    out[i].display = relative + ":" + lines;
    const Fragment* f = project.fragment_for(id);
    if (f && f->label) out[i].symbol = *f->label;
  }
  return out;
}

// Byte order of "(" source ", " target ")" for two edges, compared without
// building the texts: a source text that is a prefix of the other's is
// followed by ", ", so the comparison runs on across the pieces.
struct EdgeKeyText {
  std::string_view source;
  std::string_view target;

  int compare(const EdgeKeyText& o) const {
    const std::array<std::string_view, 4> a{source, ", ", target, ")"};
    const std::array<std::string_view, 4> b{o.source, ", ", o.target, ")"};
    size_t ia = 0, ib = 0, pa = 0, pb = 0;
    while (ia < a.size() && ib < b.size()) {
      const size_t n = std::min(a[ia].size() - pa, b[ib].size() - pb);
      if (n) {
        const int c = std::memcmp(a[ia].data() + pa, b[ib].data() + pb, n);
        if (c) return c;
      }
      pa += n;
      pb += n;
      if (pa == a[ia].size()) ++ia, pa = 0;
      if (pb == b[ib].size()) ++ib, pb = 0;
    }
    return (ia < a.size()) - (ib < b.size());
  }
};

// The weight the forward adjacency holds from node `source` to node
// `target` (the first such entry of the row), read by node number when the
// adjacency numbers the graph's nodes; else looked up by id.
double weight_between(const FragmentGraph& graph, uint32_t source, uint32_t target) {
  const std::vector<FragmentId>& nodes = graph.nodes();
  if (!graph.adjacency || graph.adjacency->forward.node_table != graph.node_table)
    return edge_weight_between(graph, nodes[source], nodes[target]).value_or(0.0);
  const CsrAdjacency& forward = graph.adjacency->forward;
  if (source >= forward.node_count) return 0.0;
  const auto targets = forward.row_targets(source);
  for (size_t i = 0; i < targets.size(); ++i)
    if (targets[i] == target) return forward.weights[forward.offsets[source] + i];
  return 0.0;
}

GraphExportView fragment_level(const ProjectGraph& project, std::string_view root) {
  GraphExportView view;
  // Nodes: one per distinct id, by path bytes, start, end.
  // (The graph's nodes are those ids in that order.)
  std::vector<std::pair<const FragmentId*, uint32_t>> ids;
  const std::vector<FragmentId>& nodes = project.graph.nodes();
  ids.reserve(nodes.size());
  for (size_t n = 0; n < nodes.size() && n < project.fragment_of_node.size(); ++n)
    ids.emplace_back(&nodes[n], project.fragment_of_node[n]);
  view.nodes.reserve(ids.size());
  std::optional<std::string_view> last_path;
  std::string relative, file_name;
  for (const auto& [id, index] : ids) {
    const Fragment& fragment = project.fragments[index];
    if (!last_path || *last_path != id->path_str()) {
      relative = relative_display_path(id->path_str(), root);
      file_name = display_file_name(id->path_str());
      last_path = id->path_str();
    }
    ExportNode node;
    node.path = relative;
    node.lines = line_range(*id);
    node.id = node.path + ":" + node.lines;
    const std::string short_name = file_name + ":" + node.lines;
    const bool labelled = fragment.label && !fragment.label->empty();
    node.label = labelled ? *fragment.label + " (" + short_name + ")" : short_name;
    node.kind = std::string(fragment_kind_text(fragment.kind));
    node.symbol = labelled ? *fragment.label : std::string();
    node.token_count = fragment.token_count;
    view.nodes.push_back(std::move(node));
  }

  // Edges: in the graph's stored order, then stably by their text key.
  const FragmentGraph& graph = project.graph;
  const std::vector<NodeTexts> texts = node_texts(project, root);
  // Each node's place among the id texts, and whether its text begins
  // another's: two edges whose differing ends are texts that begin no other
  // compare as those places; only the others need the texts.
  std::vector<uint32_t> by_text(texts.size());
  std::iota(by_text.begin(), by_text.end(), uint32_t{0});
  std::sort(by_text.begin(), by_text.end(), [&](uint32_t a, uint32_t b) { return texts[a].key < texts[b].key; });
  std::vector<uint32_t> rank(texts.size());
  std::vector<char> begins_another(texts.size(), 0);
  for (size_t i = 0; i < by_text.size(); ++i) {
    rank[by_text[i]] = static_cast<uint32_t>(i);
    if (i + 1 < by_text.size() && texts[by_text[i + 1]].key.starts_with(texts[by_text[i]].key))
      begins_another[by_text[i]] = 1;
  }
  auto key_of = [&](const EdgeKey& key) { return EdgeKeyText{texts[key.source].key, texts[key.target].key}; };
  std::vector<uint32_t> order(graph.edge_keys.size());
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const EdgeKey& ka = graph.edge_keys[a];
    const EdgeKey& kb = graph.edge_keys[b];
    const bool same_source = ka.source == kb.source;
    if (same_source && ka.target == kb.target) return false;
    const uint32_t x = same_source ? ka.target : ka.source;
    const uint32_t y = same_source ? kb.target : kb.source;
    if (!begins_another[x] && !begins_another[y]) return rank[x] < rank[y];
    return key_of(ka).compare(key_of(kb)) < 0;
  });

  view.edges.reserve(order.size());
  for (uint32_t i : order) {
    const EdgeKey& key = graph.edge_keys[i];
    const NodeTexts& source = texts[key.source];
    const NodeTexts& target = texts[key.target];
    ExportEdge edge;
    edge.source = source.display;
    edge.source_symbol = source.symbol;
    edge.target = target.display;
    edge.target_symbol = target.symbol;
    const double weight = weight_between(graph, key.source, key.target);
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
