#pragma once
// The test seams of edges/semantic/php.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/php.h"

namespace quorvel {

bool is_php_path(std::string_view path);

// Class, interface, trait and enum names (after any of abstract, final and
// readonly) and function names (after any visibility, static, abstract or
// final words) that a text declares at the start of a line.
std::unordered_set<std::string> php_declared_names(std::string_view text);
// The last segment of every name imported by a use statement ("" for a
// grouped use ending in a backslash).
std::unordered_set<std::string> php_use_names(std::string_view text);
// The quoted paths of require, require_once, include and include_once.
std::unordered_set<std::string> php_require_paths(std::string_view text);
// The names of every extends and implements list, without namespaces.
std::unordered_set<std::string> php_inheritance_names(std::string_view text);

}  // namespace quorvel
