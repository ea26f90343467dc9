#pragma once
// The grammar registry: every tree-sitter grammar compiled into this build,
// by grammar key (the names of the language rows). "jsx" is the javascript
// grammar registered a second time. A grammar with an external scanner is
// registered as its copy whose scanner stops at the parse's deadline.
#include <tree_sitter/api.h>

#include <span>
#include <string_view>

namespace quorvel {

struct GrammarEntry {
  std::string_view name;  // grammar key
  const TSLanguage* language;
};

// All registered grammars, in the order of the language rows.
std::span<const GrammarEntry> language_grammars();

// The grammar of a key, or null when this build has none. The handles are
// static: they live for the whole process and need no release.
const TSLanguage* grammar_for_name(std::string_view name);

}  // namespace quorvel
