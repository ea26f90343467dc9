#pragma once
// Markdown documents: one section fragment per heading.
#include "parsers/fragment_parser.h"

namespace quorvel {

class MarkdownParser final : public Parser {
 public:
  // Paths ending in ".md", ".markdown" or ".mdx" (any case); content unread.
  bool can_parse(std::string_view path, std::string_view content) const override;
  // One Section per heading, from the heading to the line before the next
  // (the last to the file's last line); no heading, no fragments. The lines
  // above the first heading are left to the registry, which covers them.
  std::vector<Fragment> parse(const SharedText& path, std::string_view content) const override;
};

}  // namespace quorvel
