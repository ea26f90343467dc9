#pragma once
// The fragmenting parsers in the order they are tried: tree-sitter strategy,
// markdown, configuration, generic. The first that accepts a file and yields
// a fragment wins.
#include <memory>
#include <string_view>
#include <vector>

#include "parsers/fragment_parser.h"
#include "types/fragment.h"
#include "types/shared_text.h"

namespace quorvel {

// Walks the registry: every parser whose `can_parse` accepts the file is asked
// in turn, and its first non-empty result, held to `cover_every_line` (every
// non-blank line in a fragment, none past the last line), is the file's
// fragment list. A parser that fails yields nothing and the walk goes on;
// when no parser yields a fragment the file has none. `over_budget`, if
// given, is set when a parser gave the file nothing because its parse needed
// more work or memory than it may take (the file then has the next parser's
// fragments, if any).
std::vector<Fragment> parse_with_registry(const SharedText& path, std::string_view content,
                                          bool* over_budget = nullptr);

}  // namespace quorvel
