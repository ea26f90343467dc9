#pragma once
// The test seams of edges/semantic/dart.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/dart.h"

namespace quorvel {

bool is_dart_path(std::string_view path);

// The 62 keywords and core-library names that calls and type names pass
// over.
const std::unordered_set<std::string_view>& dart_keywords();

// The quoted URIs of the import, export, part and part-of directives that
// start a line, as written.
std::unordered_set<std::string> dart_directive_uris(std::string_view text);
// The class, mixin and extension names and the callable names (keywords
// left out) that a text defines at the start of a line.
std::unordered_set<std::string> dart_definitions(std::string_view text);

}  // namespace quorvel
