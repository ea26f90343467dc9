#pragma once
// The test seams of edges/semantic/ruby.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/ruby.h"

namespace quorvel {

bool is_ruby_path(std::string_view path);

// The last "::" segment of every class, module and def name.
std::unordered_set<std::string> extract_ruby_definitions(std::string_view text);
// The quoted paths of require and require_relative lines.
std::unordered_set<std::string> extract_ruby_requires(std::string_view text);

}  // namespace quorvel
