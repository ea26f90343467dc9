#pragma once
// The test seams of languages/languages.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "languages/languages.h"

namespace quorvel {

// The 40 rows in their fixed order (lookups take the first row listing an
// extension, so ".h" is c, not cpp).
std::span<const LanguageSpec> language_specs();
// The row whose name is `name`, or null.
const LanguageSpec* language_spec_by_name(std::string_view name);

// The longest prefix of at most `max_bytes` that does not cut a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

const ExtensionSet& swift_extensions();
const ExtensionSet& other_code_extensions();

}  // namespace quorvel
