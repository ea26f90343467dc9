#pragma once
// Constant tables of the documents: the definition patterns from which an
// unlabelled fragment's symbol is read, and the configuration-file
// extensions.
#include <span>
#include <string_view>

#include "types/fragment.h"
#include "util/regex.h"

namespace quorvel {

// The patterns of a kind, in the order they are tried; the first capture
// group of each is the defined name. Empty for kinds without patterns.
std::span<const LazyRegex* const> symbol_definition_patterns(FragmentKind kind);

// ".yaml", ".yml", ".json", ".toml", ".ini", ".cfg", ".conf", ".xml",
// ".properties" (exact comparison, leading dot included).
bool is_config_file_extension(std::string_view dotted);

}  // namespace quorvel
