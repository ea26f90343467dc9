#pragma once
// The test seams of bindings/receivers.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "bindings/receivers.h"

namespace quorvel {

// The base class names of a class header matched by the class-header pattern
// (Python base lists, extends and implements clauses), in order.
std::vector<std::string> class_base_names(const RegexMatch& match, std::string_view header);
// The first match of the class-header pattern in a class's first line (a
// Python base list, or an extends and implements clause), found in time
// linear in the line.
std::optional<RegexMatch> find_class_header(std::string_view header);

// The type or constructor text bound to `variable` in the scope, or none.
std::optional<std::string> infer_receiver_type(const CallerScope& scope, std::string_view variable);

}  // namespace quorvel
