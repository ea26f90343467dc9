#include "render/graph_json.h"

#include "util/json.h"

namespace quorvel {

namespace {

// One "key": value member at the given indentation; `last` omits the comma.
void member(std::string& out, int indent, std::string_view key, const std::string& value_text, bool last) {
  out.append(static_cast<size_t>(indent), ' ');
  append_json_string(out, key);
  out += ": ";
  out += value_text;
  if (!last) out += ',';
  out += '\n';
}

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

template <class T, class Fn>
void array_member(std::string& out, std::string_view key, const std::vector<T>& items, bool last, Fn&& write_item) {
  out += "  ";
  append_json_string(out, key);
  out += ": ";
  if (items.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < items.size(); ++i) {
      out += "    {\n";
      write_item(items[i]);
      out += i + 1 < items.size() ? "    },\n" : "    }\n";
    }
    out += "  ]";
  }
  if (!last) out += ',';
  out += '\n';
}

}  // namespace

std::string write_graph_json(const GraphExportView& view) {
  std::string out = "{\n";
  member(out, 2, "name", json_string(view.name), false);
  member(out, 2, "type", json_string(view.type), false);
  member(out, 2, "node_count", std::to_string(view.node_count), false);
  member(out, 2, "edge_count", std::to_string(view.edge_count), false);
  array_member(out, "nodes", view.nodes, false, [&](const ExportNode& n) {
    member(out, 6, "id", json_string(n.id), false);
    member(out, 6, "label", json_string(n.label), false);
    member(out, 6, "path", json_string(n.path), false);
    member(out, 6, "lines", json_string(n.lines), false);
    member(out, 6, "kind", json_string(n.kind), false);
    member(out, 6, "symbol", json_string(n.symbol), false);
    member(out, 6, "token_count", std::to_string(n.token_count), true);
  });
  array_member(out, "edges", view.edges, true, [&](const ExportEdge& e) {
    member(out, 6, "source", json_string(e.source), false);
    member(out, 6, "source_symbol", json_string(e.source_symbol), false);
    member(out, 6, "target", json_string(e.target), false);
    member(out, 6, "target_symbol", json_string(e.target_symbol), false);
    member(out, 6, "weight", format_f64(e.weight), false);
    member(out, 6, "category", json_string(e.category), true);
  });
  out += "}\n";
  return out;
}

}  // namespace quorvel
