#pragma once
// The test seams of pipeline/symbol_road.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "pipeline/symbol_road.h"

namespace quorvel {

// A malformed query is a SymbolQueryError with the malformed flag.
Result<SymbolQuery> parse_symbol_query(std::string_view query);

// The extended regular expression that finds likely definitions of `name`.
std::string definition_pattern(std::string_view name);

}  // namespace quorvel
