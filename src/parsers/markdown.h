#pragma once
// Markdown documents: one section fragment per heading.
#include "parsers/fragment_parser.h"

namespace quorvel {

class MarkdownParser final : public Parser {
 public:
  // Paths ending in ".md", ".markdown" or ".mdx" (any case); content unread.
  bool can_parse(std::string_view path, std::string_view content) const override;
  // One Section per heading, from the heading to the line before the next;
  // lines above the first heading belong to none; no heading, no fragments.
  std::vector<Fragment> parse(const SharedText& path, std::string_view content) const override;
};

}  // namespace quorvel
