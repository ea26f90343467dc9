#pragma once
// The test seams of facts/kotlin/kotlin_facts.h: functions that its source
// file defines for its own use, declared here for the tests and benchmarks
// that check them.
#include "facts/kotlin/kotlin_facts.h"

namespace quorvel {

// Number of texts in the process-wide memo.
size_t kotlin_facts_memo_size();

}  // namespace quorvel
