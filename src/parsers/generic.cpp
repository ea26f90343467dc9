/*
 * Cuts a text into back-to-back line windows without looking at its syntax.
 */
#include "parsers/generic.h"

#include <algorithm>

#include "parsers/extract.h"
#include "parsers/fragment_make.h"
#include "parsers/line_list.h"

namespace quorvel {

bool GenericParser::can_parse(std::string_view, std::string_view) const { return true; }

std::vector<Fragment> GenericParser::parse(const SharedText& path, std::string_view content) const {
  std::vector<Fragment> out;
  if (is_blank(content)) return out;
  const LineList lines = line_list(content);
  const uint64_t line_count = file_line_count(lines);
  // At least 1, because a window of 0 would leave `start` unmoved and the loop endless.
  const uint64_t window = std::max<uint64_t>(fragmentation_settings().generic_chunk_lines, 1);
  for (uint64_t start = 1; start <= line_count; start += window) {
    // The last window stops at the file's end: with 200-line windows, 450 lines give 1-200,
    // 201-400 and 401-450.
    const uint64_t end = std::min(start + window - 1, line_count);
    const auto s = static_cast<uint32_t>(start), e = static_cast<uint32_t>(end);
    out.push_back(make_fragment(path, s, e, join_lines(lines, s, e), FragmentKind::Chunk));
  }
  return out;
}

}  // namespace quorvel
