/*
 * Cuts a TOML file into chunks by collecting the line numbers of its headers and letting each
 * chunk run to the line before the next header.
 */
#include "parsers/config_parser.h"
#include "parsers/fragment_make.h"
#include "parsers/fragment_parser.h"
#include "parsers/line_list.h"

namespace quorvel {

bool ConfigParser::can_parse(std::string_view path, std::string_view) const {
  return lowercase_dot_suffix(path) == ".toml";
}

std::vector<Fragment> ConfigParser::parse(const SharedText& path, std::string_view content) const {
  const LineList lines = line_list(content);
  const uint32_t line_count = file_line_count(lines);
  // Table and array-of-tables headers ("^\[").
  std::vector<uint32_t> headers;
  for (uint32_t i = 0; i < line_count; ++i) {
    if (!lines[i].empty() && lines[i][0] == '[') headers.push_back(i + 1);
  }
  std::vector<Fragment> out;
  if (headers.size() <= 1) {
    std::string text = join_lines(lines, 1, line_count);
    // A blank file gives no fragment at all.
    if (!is_blank(text)) out.push_back(make_fragment(path, 1, line_count, std::move(text), FragmentKind::Chunk));
    return out;
  }
  for (size_t h = 0; h < headers.size(); ++h) {
    const uint32_t start = headers[h];
    uint32_t end = h + 1 < headers.size() ? headers[h + 1] - 1 : line_count;
    while (end > start && is_blank(lines[end - 1])) --end;
    out.push_back(make_fragment(path, start, end, join_lines(lines, start, end), FragmentKind::Chunk));
  }
  return out;
}

}  // namespace quorvel
