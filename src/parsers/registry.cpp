#include "parsers/registry.h"

#include <exception>

#include "parsers/config_parser.h"
#include "parsers/generic.h"
#include "parsers/line_cover.h"
#include "parsers/markdown.h"
#include "parsers/tree_sitter_strategy.h"
#include "util/immortal.h"

namespace quorvel {

// The registry, built once on first use and shared read-only afterwards.
static const std::vector<std::unique_ptr<const Parser>>& parser_registry() {
  static const Immortal<std::vector<std::unique_ptr<const Parser>>> registry([] {
    std::vector<std::unique_ptr<const Parser>> parsers;
    parsers.push_back(std::make_unique<TreeSitterStrategy>());
    parsers.push_back(std::make_unique<MarkdownParser>());
    parsers.push_back(std::make_unique<ConfigParser>());
    parsers.push_back(std::make_unique<GenericParser>());
    return parsers;
  }());
  return *registry;
}

std::vector<Fragment> parse_with_registry(const SharedText& path, std::string_view content, bool* over_budget) {
  bool over = false;
  for (const auto& parser : parser_registry()) {
    std::vector<Fragment> fragments;
    try {
      if (!parser->can_parse(*path, content)) continue;
      fragments = parser->parse_noting_budget(path, content, over);
      if (over_budget && over) *over_budget = true;
      // Whichever parser took the file, none of its lines is lost.
      if (!fragments.empty()) cover_every_line(path, content, fragments);
    } catch (const std::exception&) {
      // One parser's failure (out of memory on a pathological file, say) must
      // not lose the file: the next parser gets it.
      fragments.clear();
    }
    if (!fragments.empty()) return fragments;
  }
  return {};
}

}  // namespace quorvel
