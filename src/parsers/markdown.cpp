/*
 * Cuts a Markdown text into sections: a first pass collects the 1-based numbers of the heading
 * lines, and a second turns each into a fragment that runs up to the next heading.
 */
#include "parsers/markdown.h"

#include "parsers/fragment_make.h"
#include "parsers/fragment_parser.h"
#include "parsers/line_list.h"
#include "util/regex.h"

namespace quorvel {
namespace {

// One line at a time, no multi-line mode; fenced code is not recognised.
const LazyRegex kHeadingRegex(R"(^(#{1,6})(?:\s(.+))?$)");

}  // namespace

bool MarkdownParser::can_parse(std::string_view path, std::string_view) const {
  const std::string suffix = lowercase_dot_suffix(path);
  return suffix == ".md" || suffix == ".markdown" || suffix == ".mdx";
}

std::vector<Fragment> MarkdownParser::parse(const SharedText& path, std::string_view content) const {
  const LineList lines = line_list(content);
  std::vector<uint32_t> headings;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The first-character test spares the regex on ordinary lines; "#x" and a run of seven "#"
    // pass it but fail the regex.
    if (!lines[i].empty() && lines[i][0] == '#' && kHeadingRegex->is_match(lines[i])) {
      headings.push_back(static_cast<uint32_t>(i + 1));
    }
  }
  std::vector<Fragment> out;
  for (size_t h = 0; h < headings.size(); ++h) {
    const uint32_t start = headings[h];
    const uint32_t end = h + 1 < headings.size() ? headings[h + 1] - 1 : file_line_count(lines);
    std::string text = join_lines(lines, start, end);
    if (is_blank(text)) continue;
    out.push_back(make_fragment(path, start, end, std::move(text), FragmentKind::Section));
  }
  return out;
}

}  // namespace quorvel
