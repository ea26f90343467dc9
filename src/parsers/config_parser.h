#pragma once
// TOML configuration files: one chunk per table header.
#include "parsers/fragment_parser.h"

namespace quorvel {

class ConfigParser final : public Parser {
 public:
  // Paths ending in ".toml" (any case).
  bool can_parse(std::string_view path, std::string_view content) const override;
  // With at most one header line ("[" in the first column) the whole file is
  // one chunk; otherwise one chunk per header up to the next header, trailing
  // blank lines left out. The keys above the first header are left to the
  // registry, which covers them.
  std::vector<Fragment> parse(const SharedText& path, std::string_view content) const override;
};

}  // namespace quorvel
