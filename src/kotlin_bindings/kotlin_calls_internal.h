#pragma once
// The test seams of kotlin_bindings/kotlin_calls.h: functions that its source
// file defines for its own use, declared here for the tests and benchmarks
// that check them.
#include "kotlin_bindings/kotlin_calls.h"

namespace quorvel {

// The target's package, scopes and name joined with ".".
std::string kotlin_qualified_name(const KotlinTarget& target);

}  // namespace quorvel
