/*
 * Turns a quotient graph into mermaid flowchart text. render_mermaid ranks the groups by total
 * weight, draws the first top_n as boxes n0, n1 and so on, then writes an arrow for each edge
 * whose two ends were both drawn. Box texts go through mermaid_node_text, which escapes them, and
 * arrow weights through mermaid_weight_text. Both sorts break ties by name, so equal weights do
 * not leave the output to the order of the input.
 */
#include "analytics/mermaid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <vector>

#include "analytics/mermaid_internal.h"
#include "util/order.h"
#include "util/text.h"

namespace quorvel {

namespace {

// Quote, "#" and the brackets would end the label or start an entity; line
// breaks and other control characters would start a new diagram statement.
void append_escaped(std::string& out, std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    switch (cp) {
      case U'"': out += "#quot;"; break;
      case U'#': out += "#35;"; break;
      case U'[': out += "#91;"; break;
      case U']': out += "#93;"; break;
      default:
        if (is_control_cp(cp) || cp == 0x2028 || cp == 0x2029) {
          out += '#';
          // The code is written in decimal, so U+2028 becomes "#8232;".
          out += std::to_string(static_cast<uint32_t>(cp));
          out += ';';
        } else {
          append_utf8(out, cp);
        }
    }
  }
}

}  // namespace

std::string mermaid_node_text(const QuotientNode& node) {
  std::string_view text = node.label;
  // Declared outside the branch because text may become a view of it and is read after the branch
  // ends.
  std::string fallback;
  if (text.empty()) {
    std::string_view name = *node.name;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    fallback = name.empty() ? "root" : std::string(name);
    text = fallback;
  }
  std::string out;
  append_escaped(out, text);
  return out;
}

std::string mermaid_weight_text(double weight) {
  const double nearest = std::round(weight);
  // The largest double has 309 digits before the point, so 512 bytes hold any value in either
  // format.
  char buf[512];
  // 3.0 gives "3", while 2.04 is not whole and gives "2.0". NaN and infinities fail this
  // comparison and take the one-decimal format.
  if (std::fabs(weight - nearest) < 2.220446049250313e-16)
    std::snprintf(buf, sizeof buf, "%.0f", nearest);
  else
    std::snprintf(buf, sizeof buf, "%.1f", weight);
  return buf;
}

std::string render_mermaid(const QuotientGraph& graph, uint64_t top_n) {
  std::string out = "graph LR";
  const size_t n = graph.groups.size();
  if (n == 0) return out + "\n";

  std::vector<double> strength(n);
  for (size_t i = 0; i < n; ++i) strength[i] = graph.groups[i].internal_weight;
  for (const QuotientEdge& edge : graph.edges) {
    // An edge counts in full for both its ends, so an edge from a group to itself adds its weight
    // twice.
    strength[graph.group_index.at(*edge.source)] += edge.weight;
    strength[graph.group_index.at(*edge.target)] += edge.weight;
  }
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Strengths that do not compare (NaN) count as equal and fall to the name.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const double x = strength[a];
    const double y = strength[b];
    if (!std::isnan(x) && !std::isnan(y) && x != y) return x > y;
    // A NaN strength ranks after every number, and two NaNs go on to the name; this keeps the
    // ordering consistent, as std::sort requires.
    if (std::isnan(x) != std::isnan(y)) return std::isnan(y);
    return *graph.groups[a].name < *graph.groups[b].name;
  });
  const size_t drawn = static_cast<size_t>(std::min<uint64_t>(top_n, n));
  // Box number of each group by its index in graph.groups; -1 marks a group that is not drawn.
  std::vector<int64_t> ident(n, -1);
  for (size_t k = 0; k < drawn; ++k) {
    const QuotientNode& node = graph.groups[order[k]];
    ident[order[k]] = static_cast<int64_t>(k);
    out += "\n    n";
    out += std::to_string(k);
    out += "[\"";
    out += mermaid_node_text(node);
    out += "\"]";
  }

  std::vector<const QuotientEdge*> edges;
  edges.reserve(graph.edges.size());
  for (const QuotientEdge& edge : graph.edges) edges.push_back(&edge);
  std::sort(edges.begin(), edges.end(), [](const QuotientEdge* a, const QuotientEdge* b) {
    if (int c = total_order_cmp(a->weight, b->weight)) return c > 0;
    if (*a->source != *b->source) return *a->source < *b->source;
    return *a->target < *b->target;
  });
  for (const QuotientEdge* edge : edges) {
    const int64_t s = ident[graph.group_index.at(*edge->source)];
    const int64_t t = ident[graph.group_index.at(*edge->target)];
    if (s < 0 || t < 0) continue;
    const auto category = dominant_category(edge->category_counts);
    out += "\n    n";
    out += std::to_string(s);
    out += " -->|\"";
    if (category) out += edge_category_text(*category);
    out += ": ";
    out += mermaid_weight_text(edge->weight);
    out += "\"| n";
    out += std::to_string(t);
  }
  out += "\n";
  return out;
}

}  // namespace quorvel
