/*
 * Cuts git's output into lines without copying and checks small fields in it; the returned lines
 * are views that last only as long as the text.
 */
#include "git/git_text.h"

#include <limits>

#include "resource/env.h"
#include "util/text.h"

namespace quorvel {

bool is_hex_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::optional<std::string_view> next_line(std::string_view text, size_t& at) {
  if (at >= text.size()) return std::nullopt;
  const size_t nl = text.find('\n', at);
  const size_t stop = nl == std::string_view::npos ? text.size() : nl;
  std::string_view line = text.substr(at, stop - at);
  if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  // After an unterminated last line this is one past the size, which the check at the top accepts
  // as the end: "a\n\nb" gives "a", "", "b", then none.
  at = stop + 1;
  return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (const std::optional<std::string_view> line = next_line(text, at)) lines.push_back(*line);
  return lines;
}

std::optional<uint32_t> parse_line_number(std::string_view text) {
  std::optional<uint64_t> value = parse_unsigned_decimal(text);
  // 4294967296 is refused here, where the cast alone would turn it into 0.
  if (!value || *value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

}  // namespace quorvel
