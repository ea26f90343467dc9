#include "render/graphml.h"

#include <charconv>
#include <cmath>

#include "render/graphml_internal.h"
#include "util/text.h"

namespace quorvel {

namespace {

bool xml_char_allowed(char32_t cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return cp != 0xFFFE && cp != 0xFFFF;
}

constexpr std::string_view kGraphmlNamespace = "http://graphml.graphdrawing.org/xmlns";
constexpr std::string_view kSchemaInstance = "http://www.w3.org/2001/XMLSchema-instance";
constexpr std::string_view kSchemaLocation = "http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd";

// An attribute value: an XML reader replaces a raw tab or line feed there by a
// space (attribute-value normalisation), which would change a node id and
// could join two nodes; written as references they read back unchanged.
std::string attribute_value(std::string_view text) {
  const std::string escaped = xml_escape(text);
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '\t')
      out += "&#x9;";
    else if (c == '\n')
      out += "&#xA;";
    else
      out += c;
  }
  return out;
}

void data_line(std::string& out, std::string_view key, std::string_view value) {
  out += "      <data key=\"";
  out += key;
  out += "\">";
  out += value;
  out += "</data>\n";
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    switch (cp) {
      case U'&': out += "&amp;"; break;
      case U'<': out += "&lt;"; break;
      case U'>': out += "&gt;"; break;
      case U'"': out += "&quot;"; break;
      case U'\'': out += "&apos;"; break;
      case U'\r': out += "&#xD;"; break;
      default:
        if (xml_char_allowed(cp)) append_utf8(out, cp);
    }
  }
  return out;
}

std::string graphml_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string write_graphml(const GraphExportView& view) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<graphml xmlns=\"";
  out += kGraphmlNamespace;
  out += "\"\n         xmlns:xsi=\"";
  out += kSchemaInstance;
  out += "\"\n         xsi:schemaLocation=\"";
  out += kGraphmlNamespace;
  out += ' ';
  out += kSchemaLocation;
  out += "\">\n";
  out +=
      "  <key id=\"d_path\" for=\"node\" attr.name=\"path\" attr.type=\"string\"/>\n"
      "  <key id=\"d_lines\" for=\"node\" attr.name=\"lines\" attr.type=\"string\"/>\n"
      "  <key id=\"d_kind\" for=\"node\" attr.name=\"kind\" attr.type=\"string\"/>\n"
      "  <key id=\"d_symbol\" for=\"node\" attr.name=\"symbol\" attr.type=\"string\"/>\n"
      "  <key id=\"d_tokens\" for=\"node\" attr.name=\"token_count\" attr.type=\"int\"/>\n"
      "  <key id=\"d_weight\" for=\"edge\" attr.name=\"weight\" attr.type=\"double\"/>\n"
      "  <key id=\"d_category\" for=\"edge\" attr.name=\"category\" attr.type=\"string\"/>\n";
  out += "  <graph id=\"" + attribute_value(view.name) + "\" edgedefault=\"directed\">\n";
  for (const ExportNode& node : view.nodes) {
    out += "    <node id=\"" + attribute_value(node.id) + "\">\n";
    data_line(out, "d_path", xml_escape(node.path));
    data_line(out, "d_lines", xml_escape(node.lines));
    data_line(out, "d_kind", xml_escape(node.kind));
    if (!node.symbol.empty()) data_line(out, "d_symbol", xml_escape(node.symbol));
    data_line(out, "d_tokens", std::to_string(node.token_count));
    out += "    </node>\n";
  }
  for (size_t i = 0; i < view.edges.size(); ++i) {
    const ExportEdge& edge = view.edges[i];
    out += "    <edge id=\"e" + std::to_string(i) + "\" source=\"" + attribute_value(edge.source) +
           "\" target=\"" + attribute_value(edge.target) + "\">\n";
    data_line(out, "d_weight", graphml_number(edge.weight));
    data_line(out, "d_category", xml_escape(edge.category));
    out += "    </edge>\n";
  }
  out += "  </graph>\n</graphml>\n";
  return out;
}

}  // namespace quorvel
