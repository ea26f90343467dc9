#pragma once
// The fallback parser: fixed windows of lines for any text.
#include "parsers/fragment_parser.h"

namespace quorvel {

class GenericParser final : public Parser {
 public:
  // Takes every file.
  bool can_parse(std::string_view path, std::string_view content) const override;
  // Consecutive windows of `generic_chunk_lines` (200) lines as chunks, up to
  // the file's last line, blank windows included; nothing for a blank text.
  std::vector<Fragment> parse(const SharedText& path, std::string_view content) const override;
};

}  // namespace quorvel
