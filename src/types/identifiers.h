#pragma once
// Identifier extraction: the lower-cased identifiers of a text, as a set or
// in order, and the minimum lengths the engine reads them with.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorvel {

using IdentifierSet = std::unordered_set<std::string>;

struct IdentifierLengths {
  size_t min_identifier_length = 2;
  size_t min_term_length = 3;
};
const IdentifierLengths& identifier_lengths();

// Identifiers: `[A-Za-z_]\w*` (Unicode \w), matches of at least `min_len`
// bytes, lower-cased by full Unicode lower-casing.
IdentifierSet extract_identifiers(std::string_view text, size_t min_len);
std::vector<std::string> identifier_terms(std::string_view text, size_t min_len);

}  // namespace quorvel
