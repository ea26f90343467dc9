#pragma once
// The test seams of kotlin_bindings/kotlin_types.h: functions that its source
// file defines for its own use, declared here for the tests and benchmarks
// that check them.
#include "kotlin_bindings/kotlin_types.h"

namespace quorvel {

// The index of declared type names, built on first use.
const std::vector<std::string>& kotlin_type_candidates(KotlinFactsCache& cache, const std::string& name);
// The declared names on one line of text (the word after class, interface,
// object or typealias), as the index reads them.
std::vector<std::string> kotlin_declared_names_in_line(std::string_view text);

}  // namespace quorvel
