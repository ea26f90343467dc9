#pragma once
// The test seams of parsers/grammars.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include "parsers/grammars.h"

namespace quorvel {

// All registered grammars, in the order of the language rows.
std::span<const GrammarEntry> language_grammars();

}  // namespace quorvel
