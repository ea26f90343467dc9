#pragma once
// The test seams of sanitize/sanitize.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "sanitize/sanitize.h"

namespace quorvel {

// The kind names of the sanitizer's rules, in rule order (the order of testing
// and of redaction).
const std::vector<std::string_view>& secret_rule_kinds();

}  // namespace quorvel
