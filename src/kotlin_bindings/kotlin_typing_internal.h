#pragma once
// The test seams of kotlin_bindings/kotlin_typing.h: functions that its source
// file defines for its own use, declared here for the tests and benchmarks
// that check them.
#include "kotlin_bindings/kotlin_typing.h"

namespace quorvel {

std::optional<KotlinTypeRef> kotlin_name_type(KotlinFactsCache& cache, std::string_view path, const KotlinFacts& facts,
                                              std::string_view name, uint64_t offset);

}  // namespace quorvel
