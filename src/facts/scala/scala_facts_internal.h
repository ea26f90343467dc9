#pragma once
// The test seams of facts/scala/scala_facts.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "facts/scala/scala_facts.h"

namespace quorvel {

// Entries in the calling thread's memo.
size_t scala_facts_memo_size();

}  // namespace quorvel
