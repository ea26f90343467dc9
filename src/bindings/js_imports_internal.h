#pragma once
// The test seams of bindings/js_imports.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "bindings/js_imports.h"

namespace quorvel {

// The matches of the import pattern (import clause from 'specifier') and of
// the re-export pattern (export *, * as name or { list } from 'specifier')
// in a text: those of each pattern's own search, left to right and without
// overlap, found in time linear in the text.
std::vector<RegexMatch> js_import_from_matches(std::string_view text);
std::vector<RegexMatch> js_export_from_matches(std::string_view text);

// Non-empty, every character alphanumeric (Unicode), '$' or '_', and not
// starting with an ASCII digit.
bool is_js_identifier(std::string_view text);

}  // namespace quorvel
